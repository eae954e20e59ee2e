// Answers of the update server's release feed, read through the update client's own check (the
// host's "info", the request, the bounded body, the decoding and the offer's rules): each check
// answers nothing or an offer within the rules, or fails with a text made of whole characters;
// an answer that is not whole UTF-8 is never read as an offer.
//
// Input: one byte each for the platform, the running version and the status; the rest is the
// body.

#include "app/core/failure.h"
#include "app/services/update_service.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "fuzz/fuzz_support.h"
#include "protocol/update_channel.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace pellix;
using namespace pellix::app;
using namespace pellix::fuzz;

namespace {

const QUrl kOrigin(QStringLiteral("https://updates.pellix.fr"));

struct Platform {
    const char* platform;
    const char* arch;
};
const Platform kPlatforms[] = {{"windows", "x64"}, {"macos", "universal"}};
const char* const kRunningVersions[] = {"1.0.0+1", "1.4.0+12", "0.0.0+0",
                                        "65535.65535.65535+65535"};
const int kStatuses[] = {200, 200, 200, 200, 200, 200, 204, 301, 404, 503};

// The host program's side of the update channel: it answers "info" and nothing else.
class HostStub {
public:
    HostStub(engine::Messenger& toHost, engine::ValueMap info)
        : channel_(toHost, protocol::update::kChannelName)
        , info_(std::move(info)) {
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, engine::MethodResult result) {
                if (call.method == protocol::update::method::kInfo) {
                    result.success(engine::Value(info_));
                } else {
                    result.notImplemented();
                }
            });
    }

private:
    engine::MethodChannel channel_;
    engine::ValueMap info_;
};

// Well-formed UTF-8 (RFC 3629), judged byte by byte without Qt's decoder: no character cut at
// the end, no overlong form, no surrogate, nothing above U+10FFFF.
bool isWellFormedUtf8(const QByteArray& bytes) {
    qsizetype i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (bytes.size() - i < length) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// What an offer must hold to leave the client.
void checkOffer(const UpdateRelease& release, const AppVersion& running, bool macos) {
    require(release.version() > running, "an offer is newer than the running version");
    require(UpdateRelease::trustedOrigin(release.downloadUrl(), kOrigin),
            "an offer downloads from the update server");
    if (macos) {
        require(release.sha256().isEmpty() && release.byteSize() == 0,
                "a macOS offer carries no digest and no size");
        return;
    }
    static const QRegularExpression digest(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    require(digest.match(release.sha256()).hasMatch(), "an offer's digest is 64 hex digits");
    require(release.byteSize() >= 1 && release.byteSize() <= 104857600,
            "an offer's size is within the installer's bounds");
    require(!release.downloadUrl().hasQuery(), "an offer's address has no query");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader input(std::span(data, size));
    const Platform platform = kPlatforms[input.choose(std::size(kPlatforms))];
    const char* running = kRunningVersions[input.choose(std::size(kRunningVersions))];
    HttpAnswer answer;
    answer.status = kStatuses[input.choose(std::size(kStatuses))];
    answer.contentType = QByteArray("application/json");
    const std::span<const std::uint8_t> body = input.rest();
    answer.body =
        QByteArray(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));

    engine::Messenger toHost;
    engine::Messenger fromHost;
    HostStub host(toHost, engine::ValueMap{
                              {protocol::update::key::kPlatform, engine::Value(platform.platform)},
                              {protocol::update::key::kArch, engine::Value(platform.arch)},
                              {protocol::update::key::kVersion, engine::Value(running)},
                              {protocol::update::key::kLastResult, engine::Value("")}});
    UpdateServiceSettings settings;
    settings.origin = kOrigin;
    MemoryNetwork* network = nullptr;
    settings.makeClient = [&network, &answer] {
        auto made = std::make_unique<MemoryNetwork>();
        made->next = answer;
        network = made.get();
        return made;
    };
    UpdateService service(std::make_unique<NativeUpdateInstaller>(toHost, fromHost), settings);

    const bool macos = platform.platform == kPlatforms[1].platform;
    const AppVersion current = AppVersion::parse(QString::fromLatin1(running));
    std::optional<UpdateRelease> offer;
    bool failed = false;
    try {
        offer = run(service.check());
    } catch (...) {
        failed = true;
        const std::exception_ptr failure = std::current_exception();
        // Only the client's own kinds of failure, each with a whole text.
        try {
            std::rethrow_exception(failure);
        } catch (const AppError&) {
        } catch (const DataError&) {
        } catch (const FormatError&) {
        } catch (...) {
            require(false, "a failure of the client's own kinds");
        }
        require(isWholeUtf8(displayText(failure)), "a failure text of whole characters");
    }
    require(network != nullptr && network->requests == 1, "one request per check");
    if (offer) {
        checkOffer(*offer, current, macos);
    }
    if (answer.status != 200) {
        require(failed, "only status 200 is read");
    }
    // A character cut at the end, or any byte sequence that is not UTF-8, is never read.
    if (!isWellFormedUtf8(answer.body)) {
        require(failed, "an answer that is not whole UTF-8 is refused");
    }
    return 0;
}
