/*
 * Drives the update channel's operations through a real ChannelHost and Messenger, as the station
 * would, with a data folder inside a temporary session. The fixture adds a printer operation that
 * blocks on a gate, so tests can hold the host busy. Its hand-over step verifies the installer,
 * records the request and then waits on a second gate before it returns or throws. Each call runs
 * as a coroutine that writes into a shared Outcome, and finish polls that Outcome until the call
 * is answered. The two station tests at the end use the default setup instead, and are refused
 * either because they run outside the managed installation or because the station is packaged.
 */
#include "engine/method_channel.h"
#include "pellix/build_config.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/platform/linux/update_setup.h"
#include "pellix_print/printing/channel_host.h"
#include "pellix_print/update/update_operations.h"
#include "protocol/printer_channel.h"
#include "protocol/update_channel.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

namespace pellix::update {
namespace {

using engine::Value;
using engine::ValueMap;
using namespace testing;
namespace fs = std::filesystem;
namespace key = protocol::update::key;

// Stands in for the station's window. post queues the task on the Qt application's event loop, so
// it never runs inside post itself. requestClose only counts its calls, which lets tests check
// that an accepted hand-over closes the window exactly once.
class TestWindow : public printing::HostWindow {
public:
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
    bool showPdfPicker(std::function<void(std::string)>) override { return false; }
    void requestClose() override { ++closeRequests; }
    int closeRequests = 0;
};

// A one-shot latch: once opened it stays open. The flag is set and waiters are notified under the
// lock, so a wait that starts after open returns at once and no wake-up is lost.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A printer operation that runs until the test lets it end.
class HeldPrinting : public printing::OperationGroup {
public:
    // The printers operation marks itself started and then blocks on the gate. That keeps a
    // printer call in flight, so the update operations meet a busy host, until the test or
    // TearDown opens the gate.
    void addTo(printing::OperationTable& table) override {
        table.operations[protocol::printer::method::kPrinters] = [this](const Value&) {
            started = true;
            gate.wait();
            return Value(engine::ValueList{});
        };
    }
    Gate gate;
    std::atomic_bool started = false;
};

// The observed result of one channel call. done is set last, after either value or the failure
// fields, so a poll on done sees the finished record.
struct Outcome {
    bool done = false;
    Value value;
    bool failed = false;
    bool notImplemented = false;
    std::string code;
    std::string message;
};

// Awaits the call and sorts its end into value, a ChannelError's code and message, or
// notImplemented. done is set on every one of these paths. The shared pointer keeps the record
// alive even when the call is never answered, as after an accepted installation.
QCoro::Task<void> capture(std::shared_ptr<Outcome> outcome, QCoro::Task<Value> call) {
    try {
        outcome->value = co_await std::move(call);
    } catch (const engine::ChannelError& error) {
        outcome->failed = true;
        outcome->code = error.code();
        outcome->message = error.message();
    } catch (const engine::NotImplementedError&) {
        outcome->failed = true;
        outcome->notImplemented = true;
    }
    outcome->done = true;
}

// Random source given to UpdateOperations. It reports success only when OpenSSL's RAND_bytes
// returns 1 for the whole buffer.
bool opensslRandom(std::span<std::uint8_t> buffer) {
    return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

// The update channel's operations on a channel host, as the station runs them, in a user's
// data folder of the test's own; the hand-over to the helper is the test's.
class UpdateChannelTest : public ::testing::Test {
protected:
    // Members are built in declaration order, which this list relies on. data comes from session,
    // system needs signatures, verifier needs system, and both channels need messenger. system's
    // folder lambda reads data on every call, so tests that recreate the folder are seen.
    UpdateChannelTest()
        : data(session.path() / "data")
        , signatures(SigningKit::instance().rootPem)
        , system(signatures, [this] { return data; })
        , verifier(system, "1.0.0+1", kPublisher)
        , printer(messenger, protocol::printer::channelName())
        , updates(messenger, protocol::update::kChannelName) {}

    // The raw pointer to HeldPrinting is taken before ownership moves into the host, so tests and
    // TearDown can still reach its gate. Printing is registered before the update operations.
    void SetUp() override {
        auto printing = std::make_unique<HeldPrinting>();
        held = printing.get();
        auto operations = std::make_unique<UpdateOperations>(
            UpdateServices{system, verifier, opensslRandom,
                           // The hand-over verifies the installer first, as the station's does.
                           [this](const InstallerRequest& request) {
                               // Verification comes first, so an installer that fails its checks
                               // throws before handedOver is set. An accepted request is recorded
                               // and then blocks until helperGate opens. A non-empty helperFailure
                               // becomes an OperationError whose text the channel answers.
                               verifier.verifyInstaller(request);
                               handedOver = request;
                               helperGate.wait();
                               if (!helperFailure.empty()) {
                                   throw printing::OperationError(helperFailure);
                               }
                           },
                           "linux", "x64", "1.0.0+1"});
        std::vector<std::unique_ptr<printing::OperationGroup>> groups;
        groups.push_back(std::move(printing));
        groups.push_back(std::move(operations));
        host = std::make_unique<printing::ChannelHost>(messenger, window, std::move(groups));
    }

    // Both gates open before the host is destroyed, so no operation is left blocked on a gate
    // while the host goes away.
    void TearDown() override {
        held->gate.open();
        helperGate.open();
        host.reset();
    }

    // Starts the call and returns without waiting, so a test can start further calls while this
    // one is pending.
    std::shared_ptr<Outcome> call(engine::MethodChannel& channel, const std::string& method,
                                  Value arguments = {}) {
        auto outcome = std::make_shared<Outcome>();
        capture(outcome, channel.invoke(method, std::move(arguments)));
        return outcome;
    }

    // Uses EXPECT rather than ASSERT, so a call still unanswered when waitUntil gives up fails the
    // test but still returns a copy with default fields.
    Outcome finish(const std::shared_ptr<Outcome>& outcome) {
        EXPECT_TRUE(test::waitUntil([&] { return outcome->done; }));
        return *outcome;
    }

    // Returns an empty string when the answer is not a string, which callers check with empty().
    std::string prepare() {
        const Outcome outcome = finish(call(updates, "prepare"));
        EXPECT_FALSE(outcome.failed) << outcome.message;
        return outcome.value.isString() ? outcome.value.asString() : std::string();
    }

    // Stages a signed release at a prepared path; answers the channel arguments for it.
    Value staged(const std::string& path) {
        // The program is signed by the kit's publisher as "1.0.1+2", and the arguments announce
        // version "1.0.1" with build 2. The later hand-over therefore carries "1.0.1+2". The
        // sha256 and byte size are taken from the exact bytes written.
        const std::vector<std::uint8_t> bytes =
            program(&SigningKit::instance().publisher, "1.0.1+2");
        writeBytes(path, bytes);
        return Value(ValueMap{{key::kPath, Value(path)},
                              {key::kSha256, Value(sha256Hex(bytes))},
                              {key::kByteSize, Value(static_cast<std::int64_t>(bytes.size()))},
                              {key::kVersion, Value("1.0.1")},
                              {key::kBuildNumber, Value(2)}});
    }

    // The channel's busy answer is code "busy" with this fixed French text.
    void expectBusy(const Outcome& outcome) {
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.code, "busy");
        EXPECT_EQ(outcome.message, "Une opération est en cours.");
    }

    test::TempDir session;
    fs::path data;
    platform::AppendedSignatureVerifier signatures;
    platform::LinuxVerificationSystem system;
    InstallerVerifier verifier;
    engine::Messenger messenger;
    TestWindow window;
    engine::MethodChannel printer;
    engine::MethodChannel updates;
    HeldPrinting* held = nullptr;
    Gate helperGate;
    std::string helperFailure;
    std::optional<InstallerRequest> handedOver;
    std::unique_ptr<printing::ChannelHost> host;
};

// Without a last-result file, last_result is empty. After writing one that ends in "\r\n", info
// answers the text without that line end.
TEST_F(UpdateChannelTest, InfoTellsThePlatformVersionAndLastResult) {
    Outcome info = finish(call(updates, "info"));
    EXPECT_EQ(info.value, Value(ValueMap{{"platform", Value("linux")},
                                         {"arch", Value("x64")},
                                         {"version", Value("1.0.0+1")},
                                         {"last_result", Value("")}}));
    // The folder is created first, because the ofstream below would not create it.
    fs::create_directories(data / "PellixPrint" / "updates");
    std::ofstream(data / "PellixPrint" / "updates" / "last-result.txt", std::ios::binary)
        << "failed; previous version restored: L'installateur a refuse ou echoue.\r\n";
    info = finish(call(updates, "info"));
    EXPECT_EQ(info.value.asMap().get("last_result"),
              Value("failed; previous version restored: L'installateur a refuse ou echoue."));
}

// Each prepare answers a new path of the form updates/<folder>/installer.exe, where the folder's
// name is 38 characters long. The folder already exists, but the file does not.
TEST_F(UpdateChannelTest, EachPrepareMakesItsOwnStagingFolder) {
    const std::string first = prepare();
    const std::string second = prepare();
    EXPECT_NE(first, second);
    for (const fs::path& path : {fs::path(first), fs::path(second)}) {
        EXPECT_EQ(path.filename(), "installer.exe");
        EXPECT_EQ(path.parent_path().parent_path(), data / "PellixPrint" / "updates");
        EXPECT_EQ(path.parent_path().filename().string().size(), 38U);
        EXPECT_TRUE(fs::is_directory(path.parent_path()));
        EXPECT_FALSE(fs::exists(path)); // the download makes the file
    }
}

// For each level, the parent is made as a real folder and the level itself becomes a link to
// elsewhere. prepare must refuse without creating anything through the link, so elsewhere stays
// empty.
TEST_F(UpdateChannelTest, PrepareRefusesALinkOnTheWayBeforeMakingAnything) {
    const fs::path elsewhere = session.path() / "elsewhere";
    const struct {
        const char* name;
        fs::path link;     // made a link to `elsewhere`
        fs::path existing; // made as a folder first
    } cases[] = {
        {"the update folder", data / "PellixPrint" / "updates", data / "PellixPrint"},
        {"the station's folder", data / "PellixPrint", data},
        {"the user's data folder", data, session.path()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Resets the tree before each case. When data is itself the link, remove_all removes the
        // link, not its target.
        fs::remove_all(data);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories(testCase.existing);
        fs::create_directory_symlink(elsewhere, testCase.link);
        const Outcome outcome = finish(call(updates, "prepare"));
        EXPECT_EQ(outcome.code, "update_error");
        EXPECT_EQ(outcome.message, "Lien ou chemin de mise a jour refuse.");
        // Nothing was made at the link's target.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// The table pins the order in which arguments are checked. First, arguments must be present and a
// map, and both byte_size and build_number must be present. Next, byte_size must be an integer,
// and then non-zero; "size 0 and build as a text" answers the size error, so the size's value is
// checked before the build's type. A null build counts as present but invalid. Only with every
// argument valid is the path checked against the update folder. verify and installUpdate share
// this order, and none of these cases reaches the hand-over or closes the host.
TEST_F(UpdateChannelTest, ReadsItsArgumentsInOrder) {
    const auto with = [](std::initializer_list<ValueMap::Entry> entries) {
        return Value(ValueMap(entries));
    };
    struct Case {
        const char* name;
        Value arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no arguments", Value(), "Parametres de mise a jour absents."},
        {"arguments not a map", Value("x"), "Parametres de mise a jour absents."},
        {"no build number", with({{"byte_size", Value(10)}}), "Parametres de mise a jour absents."},
        {"no size", with({{"build_number", Value(2)}}), "Parametres de mise a jour absents."},
        {"size as a text", with({{"byte_size", Value("10")}, {"build_number", Value(2)}}),
         "Nombre de mise a jour invalide."},
        {"size as a double", with({{"byte_size", Value(10.0)}, {"build_number", Value(2)}}),
         "Nombre de mise a jour invalide."},
        {"size 0", with({{"byte_size", Value(0)}, {"build_number", Value(2)}}), "Taille invalide."},
        {"size 0 and build as a text",
         with({{"byte_size", Value(0)}, {"build_number", Value("2")}}), "Taille invalide."},
        {"build as a text", with({{"byte_size", Value(10)}, {"build_number", Value("2")}}),
         "Nombre de mise a jour invalide."},
        {"null build", with({{"byte_size", Value(10)}, {"build_number", Value()}}),
         "Nombre de mise a jour invalide."},
        // every argument read: the path is checked first
        {"path outside the update folder",
         with({{"path", Value("/tmp/installer.exe")},
               {"sha256", Value(std::string(64, 'a'))},
               {"byte_size", Value(10)},
               {"version", Value("1.0.1")},
               {"build_number", Value(2)}}),
         "Emplacement de mise a jour refuse."},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const char* method : {"verify", "installUpdate"}) {
            const Outcome outcome = finish(call(updates, method, testCase.arguments));
            EXPECT_EQ(outcome.code, "update_error") << method;
            EXPECT_EQ(outcome.message, testCase.expected) << method;
        }
    }
    EXPECT_FALSE(handedOver.has_value());
    EXPECT_FALSE(host->closing());
}

TEST_F(UpdateChannelTest, VerifyAnswersNullAndLeavesTheInstallerUnlocked) {
    const std::string path = prepare();
    const Outcome outcome = finish(call(updates, "verify", staged(path)));
    EXPECT_FALSE(outcome.failed) << outcome.message;
    EXPECT_TRUE(outcome.value.isNull());
    // Opening with write access and taking an exclusive, non-blocking flock succeeds only if
    // verify kept no lock on the installer. If open failed, flock on -1 fails too and the check
    // reports it.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
    ::close(descriptor);
}

// While the held printers call is running, info and prepare still answer. verify answers busy even
// with an empty map, so the busy check comes before its arguments are read. Opening the gate then
// lets the print finish without failure.
TEST_F(UpdateChannelTest, InfoAnswersWhileAPrintRunsAndPrepareToo) {
    auto printing = call(printer, "printers");
    ASSERT_TRUE(test::waitUntil([&] { return held->started.load(); }));
    EXPECT_EQ(finish(call(updates, "info")).value.asMap().get("platform"), Value("linux"));
    EXPECT_FALSE(prepare().empty());
    expectBusy(finish(call(updates, "verify", Value(ValueMap{}))));
    held->gate.open();
    EXPECT_FALSE(finish(printing).failed);
}

// Once the hand-over has the request, the host is already closing while the helper step is still
// blocked. Only info keeps answering, and every other update or printer call answers busy.
TEST_F(UpdateChannelTest, AfterAnAcceptedInstallationOnlyInfoIsAnswered) {
    const Value arguments = staged(prepare());
    auto install = call(updates, "installUpdate", arguments);
    ASSERT_TRUE(test::waitUntil([&] { return handedOver.has_value(); }));
    EXPECT_EQ(handedOver->version, "1.0.1+2");
    EXPECT_TRUE(host->closing());

    EXPECT_EQ(finish(call(updates, "info")).value.asMap().get("version"), Value("1.0.0+1"));
    expectBusy(finish(call(updates, "installUpdate", arguments)));
    expectBusy(finish(call(updates, "prepare")));
    expectBusy(finish(call(updates, "verify", arguments)));
    expectBusy(finish(call(printer, "printers")));

    // the helper took over: the call is never answered and the window closes
    helperGate.open();
    // When the hand-over returns normally, the window is asked to close once. After settling, the
    // installUpdate call is still unanswered. Later, info still answers and prepare is still busy.
    ASSERT_TRUE(test::waitUntil([&] { return window.closeRequests == 1; }));
    test::settle();
    EXPECT_FALSE(install->done);
    EXPECT_EQ(finish(call(updates, "info")).value.asMap().get("platform"), Value("linux"));
    expectBusy(finish(call(updates, "prepare")));
}

TEST_F(UpdateChannelTest, AFailedHandOverAnswersItsTextAndTheHostIsIdleAgain) {
    // The failure text is set and the gate opened before the call, so the hand-over throws as soon
    // as verification passes. The message comes back under update_error, the host does not close,
    // and both prepare and verify with the same arguments work again.
    helperFailure = "L'assistant de mise a jour n'est pas pret.";
    helperGate.open();
    const Value arguments = staged(prepare());
    const Outcome outcome = finish(call(updates, "installUpdate", arguments));
    EXPECT_EQ(outcome.code, "update_error");
    EXPECT_EQ(outcome.message, "L'assistant de mise a jour n'est pas pret.");
    EXPECT_FALSE(host->closing());
    EXPECT_EQ(window.closeRequests, 0);
    EXPECT_FALSE(prepare().empty());
    EXPECT_FALSE(finish(call(updates, "verify", arguments)).failed);
}

// The station's own update operations, run from a program outside the managed installation.
TEST(UpdateChannelStation, RefusesToInstallOutsideTheManagedInstallation) {
    test::TempDir session;
    platform::UpdateSetup setup = platform::defaultUpdateSetup();
    setup.trustAnchorsPem = SigningKit::instance().rootPem;
    setup.folders.dataFolder = [data = session.path() / "data"] { return data; };
    std::vector<std::unique_ptr<printing::OperationGroup>> groups;
    groups.push_back(platform::makeUpdateOperations(setup));
    engine::Messenger messenger;
    TestWindow window;
    engine::MethodChannel updates(messenger, protocol::update::kChannelName);
    // The host is declared after the messenger, window and channel it works with, so it is
    // destroyed before them.
    printing::ChannelHost host(messenger, window, std::move(groups));

    auto info = std::make_shared<Outcome>();
    capture(info, updates.invoke("info"));
    ASSERT_TRUE(test::waitUntil([&] { return info->done; }));
    EXPECT_EQ(info->value.asMap().get("version"), Value(build::kAppVersion));

    auto prepared = std::make_shared<Outcome>();
    capture(prepared, updates.invoke("prepare"));
    ASSERT_TRUE(test::waitUntil([&] { return prepared->done; }));
    const std::string path = prepared->value.asString();
    // announced one build above whatever this build is
    VersionNumbers next = parseVersion(build::kAppVersion);
    // The fourth version part is raised by one and sent as build_number. The announced version is
    // the text before '+', so "1.0.0+1" would give version "1.0.0" and build 2. The program is
    // signed with the kit's build publisher, which this setup's checks accept, as the passing
    // verify shows.
    next.parts[3] += 1;
    const std::vector<std::uint8_t> bytes =
        program(&SigningKit::instance().buildPublisher, versionText(next));
    writeBytes(path, bytes);
    const std::string announced = versionText(next);
    const Value arguments(
        ValueMap{{key::kPath, Value(path)},
                 {key::kSha256, Value(sha256Hex(bytes))},
                 {key::kByteSize, Value(static_cast<std::int64_t>(bytes.size()))},
                 {key::kVersion, Value(announced.substr(0, announced.find('+')))},
                 {key::kBuildNumber, Value(static_cast<std::int64_t>(next.parts[3]))}});

    auto verified = std::make_shared<Outcome>();
    capture(verified, updates.invoke("verify", arguments));
    ASSERT_TRUE(test::waitUntil([&] { return verified->done; }));
    EXPECT_FALSE(verified->failed) << verified->message;

    auto installed = std::make_shared<Outcome>();
    capture(installed, updates.invoke("installUpdate", arguments));
    ASSERT_TRUE(test::waitUntil([&] { return installed->done; }));
    EXPECT_EQ(installed->code, "update_error");
    EXPECT_EQ(installed->message, "Installez d'abord la version signee de Pellix Print.");
    EXPECT_FALSE(host.closing());
    EXPECT_EQ(window.closeRequests, 0);
}

// A station installed by the system's package manager says so in "info" and never hands over
// to the update helper, even for an installer that passes every check.
TEST(UpdateChannelStation, APackagedStationLeavesUpdatesToThePackageManager) {
    test::TempDir session;
    platform::UpdateSetup setup = platform::defaultUpdateSetup();
    setup.trustAnchorsPem = SigningKit::instance().rootPem;
    setup.folders.dataFolder = [data = session.path() / "data"] { return data; };
    // A packaged station reports kSystemUpdates as true in info. installUpdate is refused with the
    // package-manager text even for a correctly staged and signed installer, with no close
    // request.
    setup.systemPackage = true;
    std::vector<std::unique_ptr<printing::OperationGroup>> groups;
    groups.push_back(platform::makeUpdateOperations(setup));
    engine::Messenger messenger;
    TestWindow window;
    engine::MethodChannel updates(messenger, protocol::update::kChannelName);
    printing::ChannelHost host(messenger, window, std::move(groups));

    auto info = std::make_shared<Outcome>();
    capture(info, updates.invoke("info"));
    ASSERT_TRUE(test::waitUntil([&] { return info->done; }));
    EXPECT_EQ(info->value.asMap().get(key::kSystemUpdates), Value(true));
    EXPECT_EQ(info->value.asMap().get(key::kVersion), Value(build::kAppVersion));

    auto prepared = std::make_shared<Outcome>();
    capture(prepared, updates.invoke("prepare"));
    ASSERT_TRUE(test::waitUntil([&] { return prepared->done; }));
    const std::string path = prepared->value.asString();
    VersionNumbers next = parseVersion(build::kAppVersion);
    next.parts[3] += 1;
    const std::vector<std::uint8_t> bytes =
        program(&SigningKit::instance().buildPublisher, versionText(next));
    writeBytes(path, bytes);
    const std::string announced = versionText(next);
    const Value arguments(
        ValueMap{{key::kPath, Value(path)},
                 {key::kSha256, Value(sha256Hex(bytes))},
                 {key::kByteSize, Value(static_cast<std::int64_t>(bytes.size()))},
                 {key::kVersion, Value(announced.substr(0, announced.find('+')))},
                 {key::kBuildNumber, Value(static_cast<std::int64_t>(next.parts[3]))}});

    auto installed = std::make_shared<Outcome>();
    capture(installed, updates.invoke("installUpdate", arguments));
    ASSERT_TRUE(test::waitUntil([&] { return installed->done; }));
    EXPECT_EQ(installed->code, "update_error");
    EXPECT_EQ(installed->message,
              "Les mises a jour de Pellix Print arrivent avec celles du systeme.");
    EXPECT_FALSE(host.closing());
    EXPECT_EQ(window.closeRequests, 0);
}

} // namespace
} // namespace pellix::update
