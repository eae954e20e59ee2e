#pragma once

#include "pellix_print/update/update_helper.h"

#include <filesystem>
#include <memory>
#include <string>

// The hand-over signals between the station and its update helper: two FIFOs of the user's
// runtime folder, "PellixPrint.Update.Ready." and "PellixPrint.Update.Go." followed by the
// session, that belong to the user alone. The ready signal is waited on together with the
// helper's pidfd.
namespace pellix::platform {

// The application's side: makes both FIFOs and holds the ready one open; they go with it.
// Raises std::filesystem::filesystem_error naming the FIFO that failed.
std::unique_ptr<update::ApplicationSignals> createFifoSignals(const std::filesystem::path& runtime,
                                                              const std::string& session);
// The helper's side: opens both while the application holds them. Raises the same.
std::unique_ptr<update::HelperSignals> openFifoSignals(const std::filesystem::path& runtime,
                                                       const std::string& session);

} // namespace pellix::platform
