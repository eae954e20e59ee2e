#include "pellix_print/update/update_operations.h"

#include "pellix_print/update/update_texts.h"
#include "protocol/update_channel.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace pellix::update {
namespace {

using engine::Value;
using engine::ValueMap;
using printing::OperationError;
namespace key = protocol::update::key;
namespace method = protocol::update::method;

std::string textOrEmpty(const ValueMap& arguments, const char* name) {
    const std::string* value = arguments.get(name).ifString();
    return value != nullptr ? *value : std::string();
}

} // namespace

InstallerRequest readInstallerRequest(const Value& arguments) {
    // Anything but a map reads as an empty one.
    static const ValueMap empty;
    const ValueMap& map = arguments.isMap() ? arguments.asMap() : empty;
    if (!map.contains(key::kByteSize) || !map.contains(key::kBuildNumber)) {
        throw OperationError(text::kArgumentsMissing);
    }
    const std::int64_t* byteSize = map.get(key::kByteSize).ifInt();
    if (byteSize == nullptr) {
        throw OperationError(text::kNumberInvalid);
    }
    if (*byteSize < 1) {
        throw OperationError(text::kSizeInvalid);
    }
    InstallerRequest request;
    request.path = textOrEmpty(map, key::kPath);
    request.sha256 = textOrEmpty(map, key::kSha256);
    request.byteSize = *byteSize;
    const std::int64_t* buildNumber = map.get(key::kBuildNumber).ifInt();
    if (buildNumber == nullptr) {
        throw OperationError(text::kNumberInvalid);
    }
    request.version = textOrEmpty(map, key::kVersion) + "+" + std::to_string(*buildNumber);
    return request;
}

void UpdateOperations::addTo(printing::OperationTable& table) {
    const std::string prefix = protocol::update::kOperationPrefix;
    table.updateInfo = [this] { return info(); };
    table.updatePrepare = [this](const Value&) { return prepare(); };
    table.operations[prefix + method::kVerify] = [this](const Value& arguments) {
        return verify(arguments);
    };
    table.operations[prefix + method::kInstallUpdate] = [this](const Value& arguments) {
        return installUpdate(arguments);
    };
}

Value UpdateOperations::info() {
    // Never fails: a result that cannot be read is an empty one.
    return Value(ValueMap{
        {key::kPlatform, Value(services_.platform)},
        {key::kArch, Value(services_.arch)},
        {key::kVersion, Value(services_.ownVersion)},
        {key::kLastResult,
         Value(readLastResult([this] { return services_.system.updateFolder(); }))},
    });
}

Value UpdateOperations::prepare() {
    // A new session names the staging folder.
    const std::string session = newSessionId(services_.random);
    // The update folder, below the per-user data folder.
    const std::filesystem::path staging =
        std::filesystem::path(services_.system.updateFolder()) / session;
    // The folder with every missing parent, each element opened from the root without following
    // a link, so a link placed on the way is refused before anything is made through it; the
    // system's own error for any other failure.
    try {
        ::close(openFolderBelow("/", staging, true));
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels) {
            throw OperationError(text::kLinkRefused);
        }
        throw std::filesystem::filesystem_error("create_directories", staging, error.code());
    }
    // Nothing on the way to it may be a link.
    services_.system.rejectLinks(staging.string());
    // The installer's path; the file itself comes with the download.
    return Value((staging / kInstallerFileName).string());
}

Value UpdateOperations::verify(const Value& arguments) {
    const InstallerRequest request = readInstallerRequest(arguments);
    // The opened installer closes as soon as the check has passed.
    services_.verifier.verifyInstaller(request).reset();
    return Value();
}

Value UpdateOperations::installUpdate(const Value& arguments) {
    const InstallerRequest request = readInstallerRequest(arguments);
    services_.startUpdateHelper(request);
    return Value();
}

} // namespace pellix::update
