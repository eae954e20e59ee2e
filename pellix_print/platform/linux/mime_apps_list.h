#pragma once

#include <optional>
#include <string>

// The "[Default Applications]" group of a mimeapps.list text: which desktop entry handles a
// MIME type (a link scheme's "x-scheme-handler/…" here).
namespace pellix::platform {

inline constexpr const char* kDefaultApplicationsGroup = "[Default Applications]";

// The value of the type's line in the group, or none.
std::optional<std::string> defaultApplication(const std::string& mimeApps,
                                              const std::string& mimeType);
// The text with that line set (in place, or added at the end of the group), or removed.
std::string withDefaultApplication(const std::string& mimeApps, const std::string& mimeType,
                                   const std::optional<std::string>& application);

} // namespace pellix::platform
