/*
 * Parses version text of the form major.minor.patch+build into four numbers and writes them back
 * in the same form; each group must be decimal digits without a leading zero, and its value at
 * most 65535.
 */
#include "pellix_print/update/version.h"

#include "pellix_print/printing/operation.h"
#include "pellix_print/update/update_texts.h"

#include <limits>

namespace pellix::update {
namespace {

using printing::OperationError;

// One group "0|[1-9][0-9]*" ending at `end`; answers its digits or fails as invalid.
std::string_view takeGroup(std::string_view& rest, char end) {
    // With '\0' the group runs to the end of the text, so nothing may follow the build number.
    const std::size_t length = end == '\0' ? rest.size() : rest.find(end);
    if (length == std::string_view::npos || length == 0) {
        throw OperationError(text::kVersionInvalid);
    }
    const std::string_view group = rest.substr(0, length);
    for (char c : group) {
        if (c < '0' || c > '9') {
            throw OperationError(text::kVersionInvalid);
        }
    }
    // "0" passes but "07" fails, so each number has one spelling.
    if (group.size() > 1 && group.front() == '0') {
        throw OperationError(text::kVersionInvalid);
    }
    rest.remove_prefix(end == '\0' ? length : length + 1);
    return group;
}

} // namespace

VersionNumbers parseVersion(std::string_view versionText) {
    // The shape, as a whole.
    if (versionText.size() > 32) {
        throw OperationError(text::kVersionInvalid);
    }
    std::string_view rest = versionText;
    // A braced list evaluates its elements left to right, which the shared `rest` relies on;
    // "1.2.3+4" yields "1", "2", "3", "4".
    const std::array<std::string_view, 4> groups = {takeGroup(rest, '.'), takeGroup(rest, '.'),
                                                    takeGroup(rest, '+'), takeGroup(rest, '\0')};
    // Each group as an unsigned 32-bit number, then the version's own limit.
    VersionNumbers version;
    for (std::size_t index = 0; index < groups.size(); ++index) {
        std::uint64_t value = 0;
        for (char c : groups[index]) {
            value = value * 10U + static_cast<std::uint64_t>(c - '0');
            // The check runs per digit, so the 64-bit value cannot overflow on a long run of
            // digits.
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                throw OperationError(text::kVersionOutOfRange);
            }
        }
        // For example, "1.70000.0+1" fails here as out of range, not as invalid.
        if (value > 65535U) {
            throw OperationError(text::kVersionOutOfRange);
        }
        version.parts[index] = static_cast<std::uint32_t>(value);
    }
    return version;
}

std::string versionText(const VersionNumbers& version) {
    return std::to_string(version.parts[0]) + "." + std::to_string(version.parts[1]) + "." +
           std::to_string(version.parts[2]) + "+" + std::to_string(version.parts[3]);
}

} // namespace pellix::update
