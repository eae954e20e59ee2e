#pragma once

// Test doubles of the relay engine's surroundings: an in-memory entry store with faults, timers
// fired by hand, and the native side of the printer channel answered by the test. The print API
// is the simulated instance, over HTTPS or answered in memory.

#include "app/core/failure.h"
#include "app/providers/relay_state.h"
#include "app/services/relay_store.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "protocol/printer_channel.h"
#include "tests/support/canned_network.h"
#include "tests/support/test_support.h"
#include "tools/pellix-sim/sim_simulator.h"

#include <QCoroTimer>
#include <QSslCertificate>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellix::app::testing {

using namespace std::chrono_literals;

// The contents of an in-memory store and how it misbehaves.
struct StorageState {
    std::map<QString, QString> entries;
    // Every text that reached writeEntry, in order.
    std::vector<QString> writes;
    // The next N writes fail with SecureStorageError (0: none).
    int failNextWrites = 0;
    // The write that makes `writes` this long fails (0: none).
    std::size_t failWriteNumber = 0;
    bool failReads = false;
    // Writes report success but keep nothing.
    bool dropWrites = false;
    // Writes report success but keep this text instead.
    std::optional<QString> keepInstead;
    // Each write takes this long (to see that saves never overlap).
    std::chrono::milliseconds writeDelay{0};
    int writing = 0;
    int mostAtOnce = 0;

    std::optional<QString> saved() const {
        const auto found = entries.find(SecureRelayStore::entryKey());
        return found == entries.end() ? std::nullopt : std::optional<QString>(found->second);
    }
};

class MemoryStorage : public EntryStorage {
public:
    explicit MemoryStorage(std::shared_ptr<StorageState> state) : state_(std::move(state)) {}

    QCoro::Task<std::optional<QString>> readEntry(QString key) override {
        const std::shared_ptr<StorageState> state = state_;
        co_await QCoro::sleepFor(0ms);
        if (state->failReads) {
            throw SecureStorageError(QStringLiteral("Stockage sécurisé : lecture refusée"));
        }
        const auto found = state->entries.find(key);
        co_return found == state->entries.end() ? std::nullopt
                                                : std::optional<QString>(found->second);
    }

    QCoro::Task<> writeEntry(QString key, QString value) override {
        const std::shared_ptr<StorageState> state = state_;
        state->writes.push_back(value);
        state->writing += 1;
        state->mostAtOnce = std::max(state->mostAtOnce, state->writing);
        co_await QCoro::sleepFor(state->writeDelay);
        state->writing -= 1;
        if (state->failNextWrites > 0 || state->writes.size() == state->failWriteNumber) {
            state->failNextWrites = std::max(0, state->failNextWrites - 1);
            throw SecureStorageError(QStringLiteral("Stockage sécurisé : écriture refusée"));
        }
        if (state->dropWrites) {
            state->entries.erase(key);
        } else {
            state->entries[key] = state->keepInstead.value_or(value);
        }
    }

    QCoro::Task<> removeEntry(QString key) override {
        state_->entries.erase(key);
        co_return;
    }

private:
    std::shared_ptr<StorageState> state_;
};

// Timers armed by the engine, fired by the test.
struct TimerLog {
    struct Armed {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Armed>> armed;

    // The one timer that is armed and not cancelled, if any.
    std::shared_ptr<Armed> live() const {
        std::shared_ptr<Armed> found;
        int count = 0;
        for (const auto& timer : armed) {
            if (!timer->cancelled) {
                found = timer;
                ++count;
            }
        }
        EXPECT_LE(count, 1) << "two polling timers armed at once";
        return found;
    }

    std::optional<std::chrono::milliseconds> liveDelay() const {
        const auto timer = live();
        return timer ? std::optional(timer->delay) : std::nullopt;
    }

    TimerFactory factory() {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            auto timer = std::make_shared<Armed>(Armed{delay, std::move(fire)});
            armed.push_back(timer);
            class Handle : public OneShotTimer {
            public:
                explicit Handle(std::shared_ptr<Armed> timer) : timer_(std::move(timer)) {}
                ~Handle() override { timer_->cancelled = true; }

            private:
                std::shared_ptr<Armed> timer_;
            };
            return std::unique_ptr<OneShotTimer>(new Handle(timer));
        };
    }
};

// The native side of the printer channel, answered by the test.
class PrinterStub {
public:
    explicit PrinterStub(engine::Messenger& messenger)
        : channel_(messenger, protocol::printer::channelName()) {
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, engine::MethodResult result) {
                calls.push_back(call.method);
                const auto failure = failures.find(call.method);
                if (failure != failures.end()) {
                    result.error("print_error", failure->second);
                    return;
                }
                if (call.method == "printers") {
                    result.success(printers);
                } else if (call.method == "preparePDF") {
                    preparedBytes.push_back(call.arguments.asMap().get("bytes").asBytes());
                    result.success(label());
                } else if (call.method == "print") {
                    printArguments.push_back(call.arguments);
                    result.success(receipt);
                } else {
                    result.notImplemented();
                }
            });
    }

    static engine::Value printer(std::string id, bool accessible, std::string error = {},
                                 std::string issue = {}) {
        return engine::Value(engine::ValueMap{{"id", engine::Value(id)},
                                              {"name", engine::Value("MUNBYN RealWriter 130B")},
                                              {"accessible", engine::Value(accessible)},
                                              {"error", engine::Value(error)},
                                              {"issue", engine::Value(issue)},
                                              {"statusNote", engine::Value("")}});
    }

    static engine::Value label() {
        return engine::Value(
            engine::ValueMap{{"id", engine::Value("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")},
                             {"name", engine::Value("label.pdf · 130B-white1-win-v1")},
                             {"widthMM", engine::Value(100.0)},
                             {"heightMM", engine::Value(150.0)},
                             {"preview", engine::Value(engine::Bytes{0x89, 'P', 'N', 'G'})}});
    }

    static engine::Value receiptOf(std::string state, std::string error = {}) {
        return engine::Value(
            engine::ValueMap{{"state", engine::Value(state)},
                             {"attemptID", engine::Value("A1B2C3D4-0000-4000-8000-00000000000A")},
                             {"error", engine::Value(error)},
                             {"bytes", engine::Value(std::int64_t{1234})}});
    }

    int count(const std::string& method) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), method));
    }

    engine::Value printers = engine::Value(engine::ValueList{printer("usb:1-2", true)});
    engine::Value receipt = receiptOf("submitted_to_device");
    // Methods that answer a print_error with this text.
    std::map<std::string, std::string> failures;
    std::vector<std::string> calls;
    std::vector<engine::Bytes> preparedBytes;
    std::vector<engine::Value> printArguments;

private:
    engine::MethodChannel channel_;
};

// How the engine's print API client reaches the simulated instance.
enum class InstanceLink {
    // Over HTTPS to the simulator's server: for the tests of what travels on the wire.
    https,
    // Answered in memory by the same instance, without a server, TLS or a connection: for the
    // tests of what the engine makes of the answers.
    inMemory,
};

// The instance's address when it is answered in memory; any other host is not found.
inline const QString kInMemoryInstance = QStringLiteral("https://atelier.pellix.test");

// The simulated instance's answer to a request, as the canned network gives it. An answer that
// only the wire can give (a stalled or dripping body, a reset connection, a body shorter or
// longer than declared) fails the test: such a test runs over HTTPS.
inline test::CannedReply answerInMemory(sim::PrintApi& instance, const test::CannedRequest& asked) {
    test::CannedReply reply;
    if (asked.url.scheme() + QStringLiteral("://") + asked.url.authority() != kInMemoryInstance) {
        reply.failure = QNetworkReply::HostNotFoundError;
        return reply;
    }
    sim::HttpRequest request;
    request.method = asked.method;
    request.path = asked.url.path(QUrl::FullyEncoded).toUtf8();
    request.query = asked.url.query(QUrl::FullyEncoded).toUtf8();
    request.headers = asked.headers;
    request.body = asked.body;
    request.peer = QHostAddress(QHostAddress::LocalHost);
    const sim::HttpResponse response =
        request.path.startsWith("/api/v2/print/")
            ? instance.handle(request)
            : sim::HttpResponse::json(404, R"({"error":"Adresse inconnue."})");
    if (response.stallAfter || response.dripBytes > 0 || response.reset ||
        (response.declaredLength && *response.declaredLength != response.body.size())) {
        ADD_FAILURE() << "this answer needs the wire: run the test over HTTPS";
        reply.failure = QNetworkReply::ProtocolFailure;
        return reply;
    }
    reply.status = response.status;
    reply.headers = response.headers;
    reply.body = response.body;
    reply.delay = response.headDelay;
    return reply;
}

// A relay engine on the simulated instance, the test's printer channel and an in-memory store.
class RelayEngineTest : public ::testing::Test {
public:
    RelayEngineTest() : RelayEngineTest(simulatorOptions()) {}
    explicit RelayEngineTest(InstanceLink link) : RelayEngineTest(simulatorOptions(), link) {}
    explicit RelayEngineTest(sim::Simulator::Options options,
                             InstanceLink link = InstanceLink::https)
        : simulator_(std::move(options))
        , link_(link) {
        if (link_ == InstanceLink::https) {
            simulator_.start();
        }
    }

    // The instance's address, for pairing.
    QString address() const {
        return link_ == InstanceLink::https ? simulator_.address() : kInMemoryInstance;
    }

    static sim::Simulator::Options simulatorOptions() {
        sim::Simulator::Options options;
        options.control = false;
        return options;
    }

    // 2024-03-05T14:07:09.123456Z
    static std::chrono::system_clock::time_point fixedNow() {
        return std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 14h + 7min + 9s + 123456us;
    }

    RelayApiSettings apiSettings() {
        RelayApiSettings settings;
        settings.extraCaCertificates = QSslCertificate::fromData(simulator_.authorityPem());
        settings.headTimeout = 5s;
        settings.chunkTimeout = 5s;
        if (link_ == InstanceLink::inMemory) {
            sim::PrintApi* instance = &simulator_.printApi();
            settings.makeClient = [instance] {
                return std::make_unique<test::CannedNetwork>(
                    [instance](const test::CannedRequest& asked) {
                        return answerInMemory(*instance, asked);
                    });
            };
        }
        return settings;
    }

    // A new engine on the same store, as after a restart.
    std::unique_ptr<RelayState> makeState() {
        RelayStateOptions options;
        options.timers = timers.factory();
        options.clock = [] { return fixedNow(); };
        options.onStep = [this](std::string_view step) { steps.emplace_back(step); };
        auto state = std::make_unique<RelayState>(
            std::make_unique<RelayApi>(apiSettings()),
            std::make_unique<SecureRelayStore>(std::make_unique<MemoryStorage>(storage)),
            std::make_unique<NativePrinterService>(messenger), std::move(options));
        QObject::connect(state.get(), &RelayState::changed, [this] { ++notifications; });
        return state;
    }

    RelayState& state() {
        if (!state_) {
            state_ = makeState();
        }
        return *state_;
    }

    sim::PrintApi& instance() { return simulator_.printApi(); }

    // Initialised and paired with the simulated instance; the paper confirmed.
    RelayState& pairedState() {
        test::run(state().initialize());
        test::run(state().pair(address(), instance().newPairingCode()));
        EXPECT_FALSE(state().error()) << state().error()->toStdString();
        state().setPaperReady(true);
        return state();
    }

    // Queues a job at the instance and lists it.
    RelayJob queue(QByteArray pdf = "%PDF-1.4 étiquette",
                   QString name = QStringLiteral("colis.pdf")) {
        const QString id = instance().addJob(std::move(pdf), std::move(name));
        test::run(state().refresh());
        for (const RelayJob& job : state().jobs()) {
            if (job.id() == id) {
                return job;
            }
        }
        ADD_FAILURE() << "job not listed";
        throw std::runtime_error("job not listed");
    }

    QString statusAtInstance(const QString& id) { return instance().job(id)->status; }

    int requestsTo(const QString& suffix) {
        int count = 0;
        for (const sim::HttpRequest& request : instance().requests()) {
            if (QString::fromUtf8(request.path).endsWith(suffix)) {
                ++count;
            }
        }
        return count;
    }

    // The saved document, decoded.
    Json savedDocument() const {
        const std::optional<QString> text = storage->saved();
        return text ? Json::parse(text->toStdString()) : Json();
    }

    sim::Simulator simulator_;
    InstanceLink link_;
    engine::Messenger messenger;
    PrinterStub printer{messenger};
    std::shared_ptr<StorageState> storage = std::make_shared<StorageState>();
    TimerLog timers;
    std::vector<std::string> steps;
    int notifications = 0;
    std::unique_ptr<RelayState> state_;
};

// Why the session's Secret Service cannot be used by a test, or none when it can; the test's
// entry is removed first, so every test starts without one.
inline std::optional<std::string> secretServiceUnavailable(KeychainEntryStorage& storage) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return std::string("No D-Bus session: run the tests through tools/test.sh, which starts "
                           "one with an unlocked gnome-keyring-daemon.");
    }
    try {
        test::run(storage.removeEntry(SecureRelayStore::entryKey()));
    } catch (const SecureStorageError& e) {
        return std::string("No Secret Service reachable: ") + e.what();
    }
    return std::nullopt;
}

inline std::string text(const std::optional<QString>& value) {
    return value ? value->toStdString() : std::string("<none>");
}

} // namespace pellix::app::testing
