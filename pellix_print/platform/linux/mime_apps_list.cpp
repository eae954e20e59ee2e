/*
 * Reads and rewrites the "[Default Applications]" group of a mimeapps.list text, line by line.
 * defaultApplication returns the value of the first line in that group that starts with "type=".
 * withDefaultApplication copies every line but drops each such line in the group. A new entry
 * takes the place of the first line it drops; with no such line, it goes after the group's last
 * non-empty line, or into a new group at the end.
 */
#include "pellix_print/platform/linux/mime_apps_list.h"

#include <cstddef>
#include <sstream>
#include <vector>

namespace pellix::platform {

std::optional<std::string> defaultApplication(const std::string& mimeApps,
                                              const std::string& mimeType) {
    std::istringstream lines(mimeApps);
    std::string line;
    bool inGroup = false;
    const std::string key = mimeType + "=";
    while (std::getline(lines, line)) {
        // Text with CRLF line ends leaves '\r' on each line, so it is cut before comparing or
        // returning.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            // Any header line ends the current group. A repeated "[Default Applications]" header
            // starts the group again.
            inGroup = line == kDefaultApplicationsGroup;
        } else if (inGroup && line.rfind(key, 0) == 0) {
            return line.substr(key.size());
        }
    }
    return std::nullopt;
}

std::string withDefaultApplication(const std::string& mimeApps, const std::string& mimeType,
                                   const std::optional<std::string>& application) {
    std::vector<std::string> lines;
    {
        std::istringstream in(mimeApps);
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
    }
    const std::string key = mimeType + "=";
    const std::optional<std::string> entry =
        application ? std::optional<std::string>(key + *application) : std::nullopt;
    bool inGroup = false;
    bool groupSeen = false;
    bool placed = false;
    std::size_t groupEnd = 0; // after the last non-empty line of the group
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        const std::string bare =
            !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        if (!bare.empty() && bare.front() == '[') {
            inGroup = bare == kDefaultApplicationsGroup;
            groupSeen = groupSeen || inGroup;
            kept.push_back(line);
            if (inGroup) {
                // Set at the header, so an empty group gets the new entry right after the header.
                groupEnd = kept.size();
            }
            continue;
        }
        if (inGroup && bare.rfind(key, 0) == 0) {
            if (entry && !placed) {
                kept.push_back(*entry); // in place
                placed = true;
                groupEnd = kept.size();
            }
            continue;
        }
        kept.push_back(line);
        // Blank lines do not move groupEnd: in "[Default Applications]", "a=1", "", "[Other]",
        // groupEnd is 2, so an added entry goes before the blank line.
        if (inGroup && !bare.empty()) {
            groupEnd = kept.size();
        }
    }
    if (entry && !placed) {
        if (groupSeen) {
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(groupEnd), *entry);
        } else {
            // Separates the new group with a blank line unless the text is empty or already ends
            // blank.
            if (!kept.empty() && !kept.back().empty()) {
                kept.emplace_back();
            }
            kept.emplace_back(kDefaultApplicationsGroup);
            kept.push_back(*entry);
        }
    }
    std::string text;
    // Each line gets '\n', so the result always ends with a newline.
    for (const std::string& line : kept) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace pellix::platform
