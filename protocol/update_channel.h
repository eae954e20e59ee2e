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
} // namespace method

// Operations of the update channel run under these names on the host's worker.
inline constexpr const char* kOperationPrefix = "update/";

inline constexpr const char* kErrorCode = "update_error";

} // namespace pellix::protocol::update
