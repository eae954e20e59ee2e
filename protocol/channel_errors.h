#pragma once

// Answers shared by both channels.
namespace pellix::protocol {

inline constexpr const char* kBusyCode = "busy";
inline constexpr const char* kBusyMessage = "Une opération est en cours.";

} // namespace pellix::protocol
