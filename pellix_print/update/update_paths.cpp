/*
 * Splits slash-separated paths into elements and answers every question here from that list alone,
 * without touching the file system: equality compares the lists, and the parent is the list
 * rebuilt without its last element.
 */
#include "pellix_print/update/update_paths.h"

namespace pellix::update {

std::vector<std::string> pathElements(std::string_view path) {
    std::vector<std::string> elements;
    std::size_t position = 0;
    // The root is its own element, so "/a" and "a" never compare equal.
    if (!path.empty() && path.front() == '/') {
        elements.emplace_back("/");
    }
    while (position < path.size()) {
        while (position < path.size() && path[position] == '/') {
            ++position;
        }
        if (position == path.size()) {
            break;
        }
        const std::size_t end = path.find('/', position);
        const std::size_t stop = end == std::string_view::npos ? path.size() : end;
        elements.emplace_back(path.substr(position, stop - position));
        position = stop;
    }
    // Example: "/a//b/" gives "/", "a", "b", ""; a path made only of separators, such as "//",
    // stays just "/".
    if (path.size() > 1 && path.back() == '/' && !(elements.size() == 1 && elements[0] == "/")) {
        elements.emplace_back();
    }
    return elements;
}

bool isAbsolutePath(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

bool isLexicallyNormal(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    for (const std::string& element : pathElements(path)) {
        if (element == "." || element == "..") {
            return false;
        }
    }
    return true;
}

bool samePath(std::string_view first, std::string_view second) {
    return pathElements(first) == pathElements(second);
}

std::string parentPath(std::string_view path) {
    std::vector<std::string> elements = pathElements(path);
    // A lone root or a single name, such as "/" or "a", has no parent here.
    if (elements.size() <= 1) {
        return {};
    }
    elements.pop_back();
    std::string parent;
    for (std::size_t index = 0; index < elements.size(); ++index) {
        // No separator follows the root element, so "/", "a", "b" is rebuilt as "/a/b"; for
        // "/a/b/" only the empty last element is dropped, giving "/a/b".
        if (index > 0 && parent != "/") {
            parent += '/';
        }
        parent += elements[index];
    }
    return parent;
}

std::string lastElement(std::string_view path) {
    std::vector<std::string> elements = pathElements(path);
    return elements.empty() ? std::string() : elements.back();
}

} // namespace pellix::update
