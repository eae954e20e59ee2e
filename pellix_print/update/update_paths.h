#pragma once

#include <string>
#include <string_view>
#include <vector>

// Paths of the update files, compared element by element and case-sensitively: a run of
// separators counts as one, and a trailing separator is an empty last element (so a folder
// written with one does not equal the folder written without).
namespace pellix::update {

// "/" first for an absolute path, then each name; "" last when the path ends with a separator.
std::vector<std::string> pathElements(std::string_view path);

bool isAbsolutePath(std::string_view path);
// No "." or ".." element.
bool isLexicallyNormal(std::string_view path);
bool samePath(std::string_view first, std::string_view second);
// The path without its last element; "" when nothing is left.
std::string parentPath(std::string_view path);
// The last element.
std::string lastElement(std::string_view path);

} // namespace pellix::update
