#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::update {

// Four numbers, each at most 65535, compared in the order major, minor, patch, build.
struct VersionNumbers {
    std::array<std::uint32_t, 4> parts{};
    auto operator<=>(const VersionNumbers&) const = default;
};

// Reads "major.minor.patch+build" (at most 32 characters, decimal groups without leading
// zeros). Fails with "Version invalide." or "Version hors limite.".
VersionNumbers parseVersion(std::string_view text);

// "major.minor.patch+build".
std::string versionText(const VersionNumbers& version);

} // namespace pellix::update
