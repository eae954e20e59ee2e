// The saved relay state as the station finds it at start, with its pending and archived reports:
// any text either loads or blocks initialisation with "Initialisation impossible : ", the first
// polling cycle and the start write nothing, and whatever the station then saves (a printer
// choice, an archived result) loads again at the next start.

#include "app/core/failure.h"
#include "app/providers/relay_state.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "fuzz/fuzz_support.h"
#include "protocol/printer_channel.h"

#include <QCoreApplication>

using namespace pellix;
using namespace pellix::app;
using namespace pellix::fuzz;

namespace {

struct Saved {
    std::optional<QString> text;
    int writes = 0;
};

// The encrypted store, in memory: answers at once, keeps what is written.
class MemoryStore : public RelayStore {
public:
    explicit MemoryStore(std::shared_ptr<Saved> saved) : saved_(std::move(saved)) {}

    QCoro::Task<std::optional<QString>> read() override {
        const std::shared_ptr<Saved> saved = saved_;
        // A copy: QCoro moves from a named object given to co_return, even a member.
        co_return std::optional<QString>(saved->text);
    }
    QCoro::Task<> write(QString value) override {
        const std::shared_ptr<Saved> saved = saved_;
        saved->text = std::move(value);
        saved->writes += 1;
        co_return;
    }

private:
    std::shared_ptr<Saved> saved_;
};

// The native side of the printer channel, with one accessible printer.
class Station {
public:
    Station() : native_(messenger_, protocol::printer::channelName()) {
        native_.setMethodCallHandler(
            [](const engine::MethodCall& call, engine::MethodResult result) {
                if (call.method != protocol::printer::method::kPrinters) {
                    result.notImplemented();
                    return;
                }
                result.success(engine::Value(engine::ValueList{engine::Value(engine::ValueMap{
                    {"id", engine::Value("usb:1-2")},
                    {"name", engine::Value("MUNBYN RealWriter 130B")},
                    {"accessible", engine::Value(true)},
                    {"error", engine::Value("")},
                    {"issue", engine::Value("")},
                    {"statusNote", engine::Value("")},
                })}));
            });
    }

    // An engine on the store. Its print API client is closed: no call reaches a network.
    std::unique_ptr<RelayState> engineOn(std::shared_ptr<Saved> saved) {
        auto api = std::make_unique<RelayApi>();
        api->close();
        RelayStateOptions options;
        options.timers = [](std::chrono::milliseconds, std::function<void()>) {
            return std::make_unique<OneShotTimer>();
        };
        return std::make_unique<RelayState>(
            std::move(api), std::make_unique<MemoryStore>(std::move(saved)),
            std::make_unique<NativePrinterService>(messenger_), std::move(options));
    }

private:
    engine::Messenger messenger_;
    engine::MethodChannel native_;
};

void requireWholeTexts(const RelayState& state) {
    require(isWholeUtf8(state.errorText().toStdString()) &&
                isWholeUtf8(state.syncErrorText().toStdString()),
            "texts of whole characters");
}

// What the station saved loads again, as it was.
void requireLoadsAgain(Station& station, const RelayState& before,
                       const std::shared_ptr<Saved>& saved) {
    auto copy = std::make_shared<Saved>(Saved{saved->text, 0});
    const auto restarted = station.engineOn(copy);
    run(restarted->initialize());
    require(restarted->initialized(), "a saved state loads at the next start");
    require(restarted->connections() == before.connections() &&
                restarted->printerId() == before.printerId() &&
                restarted->pending() == before.pending() &&
                restarted->archivedReports() == before.archivedReports(),
            "a saved state loads as it was saved");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Station station;
    // An empty input stands for a first start, with no entry in the store.
    auto saved = std::make_shared<Saved>();
    if (size > 0) {
        saved->text =
            QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    }
    const std::optional<QString> original = saved->text;

    const auto state = station.engineOn(saved);
    run(state->initialize());
    requireWholeTexts(*state);
    require(saved->writes == 0 && saved->text == original, "starting writes nothing");
    if (!state->initialized()) {
        require(state->errorText().startsWith(QStringLiteral("Initialisation impossible : ")),
                "a refused state blocks initialisation with its text");
        return 0;
    }

    run(state->selectPrinter(QStringLiteral("usb:1-2")));
    require(saved->writes == 1, "choosing a printer saves");
    requireLoadsAgain(station, *state, saved);

    if (state->hasPending()) {
        run(state->archivePendingAfterVerification());
        requireWholeTexts(*state);
        require(saved->writes == 2 && !state->hasPending(), "archiving saves");
        requireLoadsAgain(station, *state, saved);
    }
    return 0;
}
