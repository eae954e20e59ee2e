/*
 * Gives an update two kinds of RegistrationTree whose parts are read into a name-to-content map,
 * cleared and written back. FolderTree maps every regular file below a root folder by its path
 * relative to that root and writes files back through replaceFile below a base folder, refusing
 * names that are not normal relative paths. LinkHandlerTree holds one or two parts: the handler
 * file's content under kLinkHandlerFileName and, when set, the mimeapps.list default application
 * for the link scheme under kMimeAppsEntry. Changing that default reads the current mimeapps.list,
 * changes that one value through withDefaultApplication and replaces the whole file below the
 * configuration folder.
 */
#include "pellix_print/platform/linux/installation_trees.h"

#include "pellix_print/platform/linux/installation_files.h"
#include "pellix_print/platform/linux/linux_installation.h"
#include "pellix_print/platform/linux/mime_apps_list.h"
#include "pellix_print/update/update_files.h"
#include "pellix_print/update/update_paths.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

// The part of the link registration that holds the mimeapps.list line's value.
constexpr const char* kMimeAppsEntry = "mimeapps-default";
// Read limits for readWholeFile: 16 MiB for each folder file and for mimeapps.list, 1 MiB for the
// handler file.
constexpr std::size_t kPartMaxBytes = 16U * 1024U * 1024U;
constexpr std::size_t kHandlerMaxBytes = 1024U * 1024U;

[[noreturn]] void failAt(const char* doing, const fs::path& path, int error) {
    throw fs::filesystem_error(doing, path, std::error_code(error, std::generic_category()));
}

class FolderTree : public RegistrationTree {
public:
    FolderTree(fs::path root, fs::path base) : root_(std::move(root)), base_(std::move(base)) {}

    fs::path place() const override { return root_; }
    bool exists() override { return fileExists(root_); }

    std::map<std::string, std::string> read() override {
        // symlink_status keeps a link at root from counting as a folder, so a linked root fails
        // with ENOTDIR.
        if (!fs::is_directory(fs::symlink_status(root_))) {
            failAt("read, not a folder", root_, ENOTDIR);
        }
        std::map<std::string, std::string> entries;
        // Directory links are not followed, and each entry's symlink_status makes a link, socket
        // or device below root fail the read with EINVAL instead of being skipped; folders add no
        // entry, so an empty folder reads as an empty map.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
            const fs::file_status status = entry.symlink_status();
            if (fs::is_directory(status)) {
                continue;
            }
            if (!fs::is_regular_file(status)) {
                failAt("read, neither a file nor a folder", entry.path(), EINVAL);
            }
            // Keys are relative to root, e.g. root/a/b.txt becomes "a/b.txt", the form write
            // accepts back.
            entries[fs::relative(entry.path(), root_).string()] =
                readWholeFile(entry.path(), kPartMaxBytes);
        }
        return entries;
    }

    void write(const std::map<std::string, std::string>& entries) override {
        // Makes sure root is there below base; only that check matters, so the descriptor is
        // closed at once, and a system_error comes back as filesystem_error naming root.
        try {
            ::close(update::openFolderBelow(base_, root_, true));
        } catch (const std::system_error& error) {
            throw fs::filesystem_error("make the folder", root_, error.code());
        }
        for (const auto& [name, content] : entries) {
            // A refused name raises EINVAL after the names sorted before it in the map have
            // already been written.
            if (!update::isLexicallyNormal(name) || update::isAbsolutePath(name)) {
                failAt("write, a name outside the tree", root_ / name, EINVAL);
            }
            replaceFile(base_, root_ / name, content);
        }
    }

    void clear() override {
        if (fs::is_symlink(fs::symlink_status(root_))) {
            fs::remove(root_); // the link goes, never what it points at
            return;
        }
        // Only what is inside root is removed; root itself stays for a later write, and removeSelf
        // takes it away.
        for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
            fs::remove_all(entry.path());
        }
    }

    void removeSelf() override {
        // fs::remove takes only a file or an empty folder; with the error_code, a folder that
        // still holds files is left without raising.
        std::error_code ignored;
        fs::remove(root_, ignored);
    }

private:
    fs::path root_;
    fs::path base_; // the user's data folder
};

class LinkHandlerTree : public RegistrationTree {
public:
    LinkHandlerTree(fs::path handler, fs::path mimeApps, fs::path data, fs::path config)
        : handler_(std::move(handler))
        , mimeApps_(std::move(mimeApps))
        , data_(std::move(data))
        , config_(std::move(config)) {}

    fs::path place() const override { return handler_; }
    // Present when either the handler file exists or mimeapps.list names a default for the link
    // scheme.
    bool exists() override { return fileExists(handler_) || association().has_value(); }

    std::map<std::string, std::string> read() override {
        // The handler must be a regular file, not a link; the map then holds one entry, or two
        // when an association is set.
        if (!fs::is_regular_file(fs::symlink_status(handler_))) {
            failAt("read, no link handler", handler_, ENOENT);
        }
        std::map<std::string, std::string> entries;
        entries[kLinkHandlerFileName] = readWholeFile(handler_, kHandlerMaxBytes);
        if (const std::optional<std::string> application = association()) {
            entries[kMimeAppsEntry] = *application;
        }
        return entries;
    }

    void write(const std::map<std::string, std::string>& entries) override {
        for (const auto& [name, content] : entries) {
            if (name == kLinkHandlerFileName) {
                replaceFile(data_, handler_, content);
            } else if (name == kMimeAppsEntry) {
                setAssociation(content);
            } else {
                // Only the two known names are accepted; any other raises EINVAL naming the part.
                failAt("write, an unknown part of the link registration", name, EINVAL);
            }
        }
    }

    void clear() override {
        // Without an error_code, fs::remove raises on failure but just returns false when the file
        // is already gone.
        fs::remove(handler_);
        // mimeapps.list is rewritten only when it holds an association, so clear does not create
        // or touch it otherwise.
        if (association()) {
            setAssociation(std::nullopt);
        }
    }

    // Empty because the tree has no folder of its own; clear already takes away both parts.
    void removeSelf() override {}

private:
    std::string mimeAppsText() {
        // A missing mimeapps.list reads as empty text, so association() then finds no default.
        return fileExists(mimeApps_) ? readWholeFile(mimeApps_, kPartMaxBytes) : std::string();
    }
    std::optional<std::string> association() {
        return defaultApplication(mimeAppsText(), kLinkSchemeMimeType);
    }
    // nullopt asks withDefaultApplication to drop the value; the file is replaced on every call,
    // even when the text comes back unchanged.
    void setAssociation(const std::optional<std::string>& application) {
        replaceFile(config_, mimeApps_,
                    withDefaultApplication(mimeAppsText(), kLinkSchemeMimeType, application));
    }

    fs::path handler_;
    fs::path mimeApps_;
    fs::path data_;   // the user's data folder
    fs::path config_; // and configuration folder
};

} // namespace

std::unique_ptr<RegistrationTree> folderTree(fs::path root, fs::path base) {
    return std::make_unique<FolderTree>(std::move(root), std::move(base));
}

std::unique_ptr<RegistrationTree> linkHandlerTree(fs::path handler, fs::path mimeApps,
                                                  fs::path data, fs::path config) {
    return std::make_unique<LinkHandlerTree>(std::move(handler), std::move(mimeApps),
                                             std::move(data), std::move(config));
}

} // namespace pellix::platform
