#pragma once

// The update channel: its name, methods and keys, shared by the application module and the host
// program.
namespace pellix::protocol::update {

inline constexpr const char* kChannelName = "pellix_print/updates";

namespace method {
inline constexpr const char* kInfo = "info";
inline constexpr const char* kPrepare = "prepare";
inline constexpr const char* kVerify = "verify";
inline constexpr const char* kInstallUpdate = "installUpdate";
// From the host program to the application module (the host never sends it today).
inline constexpr const char* kUpdateStatus = "updateStatus";
} // namespace method

namespace key {
// "info" answer
inline constexpr const char* kPlatform = "platform";
inline constexpr const char* kArch = "arch";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kLastResult = "last_result";
// true when the system's package manager installed the running program and brings its updates
// (absent otherwise)
inline constexpr const char* kSystemUpdates = "system_updates";
// "verify" and "installUpdate" arguments ("version" is major.minor.patch, without the build)
inline constexpr const char* kPath = "path";
inline constexpr const char* kSha256 = "sha256";
inline constexpr const char* kByteSize = "byte_size";
inline constexpr const char* kBuildNumber = "build_number";
} // namespace key

// Operations of the update channel run under these names on the host's worker.
inline constexpr const char* kOperationPrefix = "update/";

inline constexpr const char* kErrorCode = "update_error";

} // namespace pellix::protocol::update
