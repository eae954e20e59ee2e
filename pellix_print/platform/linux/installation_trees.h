#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

// The registrations an update saves and puts back, each as a set of named parts (file contents
// or values) that can be read, written, cleared and removed. Failures raise
// std::filesystem::filesystem_error naming the path.
namespace pellix::platform {

class RegistrationTree {
public:
    virtual ~RegistrationTree() = default;
    // Where it is stored (its folder, or the link handler's file), for the log.
    virtual std::filesystem::path place() const = 0;
    virtual bool exists() = 0;
    virtual std::map<std::string, std::string> read() = 0;
    virtual void write(const std::map<std::string, std::string>& entries) = 0;
    virtual void clear() = 0;
    virtual void removeSelf() = 0;
};

// A folder's files, by their path inside it, written without following a link below the user's
// `base` folder.
std::unique_ptr<RegistrationTree> folderTree(std::filesystem::path root,
                                             std::filesystem::path base);

// The link handler's desktop entry (below the user's data folder) and its line in mimeapps.list
// (below the configuration folder).
std::unique_ptr<RegistrationTree> linkHandlerTree(std::filesystem::path handler,
                                                  std::filesystem::path mimeApps,
                                                  std::filesystem::path data,
                                                  std::filesystem::path config);

} // namespace pellix::platform
