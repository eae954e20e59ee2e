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
// From the host program to the application module: a status text shown while installing.
inline constexpr const char* kUpdateStatus = "updateStatus";
} // namespace method

// Keys of the "info" answer and of the arguments of "verify" and "installUpdate".
namespace key {
inline constexpr const char* kPlatform = "platform";
inline constexpr const char* kArch = "arch";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kLastResult = "last_result";
inline constexpr const char* kPath = "path";
inline constexpr const char* kSha256 = "sha256";
inline constexpr const char* kByteSize = "byte_size";
inline constexpr const char* kBuildNumber = "build_number";
} // namespace key

// Operations of the update channel run under these names on the host's worker.
inline constexpr const char* kOperationPrefix = "update/";

inline constexpr const char* kErrorCode = "update_error";

} // namespace pellix::protocol::update
