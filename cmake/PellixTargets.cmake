# Settings shared by every target of our own: warnings are errors, sanitizers when asked.
function(pellix_target_defaults target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
        -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
    target_compile_definitions(${target} PRIVATE
        QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
    if(PELLIX_SANITIZE)
        list(JOIN PELLIX_SANITIZE "," sanitizers)
        target_compile_options(${target} PRIVATE -fsanitize=${sanitizers} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
        target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
        if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND "undefined" IN_LIST PELLIX_SANITIZE)
            # clang 14 cannot place the function-type check's data beside a coroutine that it
            # splits into parts ("Cannot represent a difference across sections").
            target_compile_options(${target} PRIVATE -fno-sanitize=function)
        endif()
    endif()
endfunction()

# A library made of every source below the given folders (a folder is one layer; each feature's
# files sit together inside it).
function(pellix_glob_sources out)
    set(files)
    foreach(dir IN LISTS ARGN)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
        list(APPEND files ${found})
    endforeach()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# One GoogleTest program per test folder, every test_*.cpp inside it, with the shared Qt-aware main.
# EXCLUDE names files of the folder left out of this build (tests that cannot run in it).
function(pellix_add_test_program name)
    cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;EXCLUDE" ${ARGN})
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
                                             "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    foreach(excluded IN LISTS ARG_EXCLUDE)
        list(REMOVE_ITEM test_sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
    endforeach()
    add_executable(${name} ${test_sources} ${ARG_SOURCES})
    pellix_target_defaults(${name})
    target_link_libraries(${name} PRIVATE pellix_test_support ${ARG_LIBS})
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PELLIX_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()

# A layer's library: every source below its folder. A layer without sources yet is an interface
# library, so the tree builds while a layer is being filled.
function(pellix_add_layer_library name dir)
    pellix_glob_sources(sources "${dir}")
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(sources)
        pellix_glob_sources(all_files "${dir}")
        add_library(${name} STATIC ${all_files})
        pellix_target_defaults(${name})
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} "${PROJECT_SOURCE_DIR}")
    set(PELLIX_LAYER_SCOPE ${scope} PARENT_SCOPE)
endfunction()
