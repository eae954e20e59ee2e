/*
 * Drives ChannelHost through two real MethodChannels on one Messenger, with a TestOperations group
 * whose handlers record their name, arguments and thread, and a TestWindow that queues posted
 * tasks on the Qt event loop and lets the test answer the PDF picker. Each call wraps
 * channel.invoke in the capture coroutine, which fills a shared Outcome with the value, or the
 * ChannelError code and message, or a not-implemented flag, and then sets done; finish waits until
 * done. The Gate holds printers or installUpdate on its worker thread so that overlapping calls,
 * busy answers and the closing state can be checked while one operation runs. The fixture's thread
 * factory throws EAGAIN while threadsFail is set, so a worker that cannot start can be exercised.
 */
#include "engine/method_channel.h"
#include "pellix_print/printing/channel_host.h"
#include "protocol/printer_channel.h"
#include "protocol/update_channel.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <thread>

namespace pellix::printing {
namespace {

using engine::Value;
using engine::ValueMap;

// The exact text that expectBusy requires of every refused call.
constexpr const char* kBusy = "Une opération est en cours.";
// Expected for failures that carry no text of their own, such as the bad_alloc thrown by the print
// handler.
constexpr const char* kUnfinished =
    "L’opération n’a pas pu être terminée. Vérifier l’état avant de relancer.";

// A window on the test's event loop whose PDF picker is answered by the test.
class TestWindow : public HostWindow {
public:
    // Queued on qApp, the task runs on a later turn of the event loop in the main thread, never
    // inside the caller, so posted work only happens while the test waits.
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
    // Returning false makes the picker fail to open; otherwise the callback is kept so the test
    // decides when and with what path the picker answers, and the cancel test answers with an
    // empty path.
    bool showPdfPicker(std::function<void(std::string)> chosen) override {
        if (!pickerWorks) {
            return false;
        }
        ++pickerShown;
        pickerAnswer = std::move(chosen);
        return true;
    }
    // Only counted; the installation tests check whether this reached one or stayed at zero.
    void requestClose() override { ++closeRequests; }

    bool pickerWorks = true;
    int pickerShown = 0;
    std::function<void(std::string)> pickerAnswer;
    int closeRequests = 0;
};

// A gate the test opens to let a held operation end.
class Gate {
public:
    // The flag is never reset, so once open every later wait returns at once; the fixture's
    // destructor relies on this to release any held operation.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The predicate guards against spurious wakeups, so a worker leaves only after open has set
    // the flag.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Operations of the test: each records where it ran and what it received.
class TestOperations : public OperationGroup {
public:
    // Update methods are stored with an "update/" prefix; FiltersMethodsPerChannel shows that each
    // channel only reaches its own names. Info and prepare go into their own slots instead of the
    // map, and the busy test shows they are still answered while another operation runs.
    void addTo(OperationTable& table) override {
        // Records first, then holds on the gate, so the test can tell the worker is inside the
        // operation and keep it running.
        table.operations["printers"] = [this](const Value& arguments) {
            record("printers", arguments);
            gate.wait();
            return Value(engine::ValueList{Value("printer")});
        };
        // An OperationError's own text becomes the answer's message unchanged.
        table.operations["preparePDF"] = [this](const Value& arguments) {
            record("preparePDF", arguments);
            throw OperationError("PDF absent.");
            return Value();
        };
        // A system error whose number must reach the answer as a French description with that
        // number.
        table.operations["calibration"] = [this](const Value& arguments) {
            record("calibration", arguments);
            throw std::system_error(ENOENT, std::system_category());
            return Value();
        };
        // A failure with no text of its own, answered with kUnfinished.
        table.operations["print"] = [this](const Value& arguments) {
            record("print", arguments);
            throw std::bad_alloc();
            return Value();
        };
        // Echoes the path it received as "name", so a test can check that the picker's choice
        // reached the operation.
        table.operations["selectPDF"] = [this](const Value& arguments) {
            record("selectPDF", arguments);
            return Value(ValueMap{{"name", arguments.asMap().get("path")}});
        };
        table.operations["update/verify"] = [this](const Value& arguments) {
            record("update/verify", arguments);
            return Value();
        };
        // Held like printers; installFails then decides whether it fails with an OperationError or
        // returns normally.
        table.operations["update/installUpdate"] = [this](const Value& arguments) {
            record("update/installUpdate", arguments);
            gate.wait();
            if (installFails) {
                throw OperationError("Installation non demarree.");
            }
            return Value();
        };
        // Neither updateInfo nor updatePrepare calls record, so they never appear in callsSoFar.
        table.updateInfo = [] { return Value(ValueMap{{"platform", Value("linux")}}); };
        table.updatePrepare = [this](const Value&) {
            if (prepareFails) {
                throw OperationError("Dossier de mise a jour indisponible.");
            }
            return Value(ValueMap{{"directory", Value("/tmp/u")}});
        };
    }

    // Runs on the worker while the test thread reads, hence the mutex around calls and
    // lastArguments and the atomic flag; each call overwrites what the previous one left.
    void record(const std::string& name, const Value& arguments) {
        std::lock_guard lock(mutex);
        calls.push_back(name);
        lastArguments = arguments;
        ranOnMainThread = std::this_thread::get_id() == mainThread;
    }

    // Returns a copy taken under the lock, so the test never reads the vector while a worker
    // appends to it.
    std::vector<std::string> callsSoFar() {
        std::lock_guard lock(mutex);
        return calls;
    }

    Gate gate;
    std::mutex mutex;
    std::vector<std::string> calls;
    Value lastArguments;
    std::atomic_bool ranOnMainThread = false;
    // Captured when the group is built in the fixture's constructor, on the test thread that also
    // runs the event loop.
    std::thread::id mainThread = std::this_thread::get_id();
    bool installFails = false;
    bool prepareFails = false;
};

// What a call from the application side answered.
struct Outcome {
    bool done = false;
    Value value;
    bool failed = false;
    bool notImplemented = false;
    std::string code;
    std::string message;
};

// Both catches and the success path fall through to done, so finish ends on any answer; the
// Outcome is shared so it outlives the call that started it.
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

class ChannelHostTest : public ::testing::Test {
protected:
    // The group's ownership moves into the host while a raw pointer stays for the test. The thread
    // factory reads threadsFail on each call, so a test can switch failure on and off between
    // calls.
    ChannelHostTest()
        : printer(messenger, protocol::printer::channelName())
        , updates(messenger, protocol::update::kChannelName) {
        auto group = std::make_unique<TestOperations>();
        operations = group.get();
        std::vector<std::unique_ptr<OperationGroup>> groups;
        groups.push_back(std::move(group));
        host = std::make_unique<ChannelHost>(
            messenger, window, std::move(groups), [this](std::function<void()> body) {
                if (threadsFail) {
                    throw std::system_error(EAGAIN, std::system_category());
                }
                return std::thread(std::move(body));
            });
    }

    // The gate opens before the host is destroyed: the destruction test shows the host waits for a
    // running operation, so a printers call still held would block teardown. Skipped where a test
    // has already reset the host.
    ~ChannelHostTest() override {
        if (host) {
            operations->gate.open();
            host.reset();
        }
    }

    // Returns at once; the Outcome fills in later, while finish or waitUntil lets the event loop
    // run.
    std::shared_ptr<Outcome> call(engine::MethodChannel& channel, const std::string& method,
                                  Value arguments = {}) {
        auto outcome = std::make_shared<Outcome>();
        capture(outcome, channel.invoke(method, std::move(arguments)));
        return outcome;
    }

    // A timeout records a test failure without aborting and returns the Outcome as it stands.
    Outcome finish(const std::shared_ptr<Outcome>& outcome) {
        EXPECT_TRUE(test::waitUntil([&] { return outcome->done; }));
        return *outcome;
    }

    void expectBusy(const Outcome& outcome) {
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.code, "busy");
        EXPECT_EQ(outcome.message, kBusy);
    }

    engine::Messenger messenger;
    TestWindow window;
    engine::MethodChannel printer;
    engine::MethodChannel updates;
    TestOperations* operations = nullptr;
    // No worker thread can be created while this is set.
    bool threadsFail = false;
    // Declared after everything it was given, so by member order it would be destroyed before
    // them.
    std::unique_ptr<ChannelHost> host;
};

// The gate opens first, so printers returns as soon as it runs.
TEST_F(ChannelHostTest, RunsAnOperationOnAWorkerAndAnswersItsValue) {
    operations->gate.open();
    const Outcome outcome = finish(call(printer, "printers"));
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.value, Value(engine::ValueList{Value("printer")}));
    EXPECT_FALSE(operations->ranOnMainThread);
    EXPECT_TRUE(operations->lastArguments.isNull()); // a call without arguments gives null
    EXPECT_FALSE(host->running());
}

// Waiting until printers is recorded means the worker is inside the operation, so every later call
// truly overlaps it.
TEST_F(ChannelHostTest, AnswersBusyToEveryOverlappingCallButInfoAndPrepare) {
    auto first = call(printer, "printers");
    ASSERT_TRUE(test::waitUntil([&] { return !operations->callsSoFar().empty(); }));

    auto secondPrinter = call(printer, "printers");
    auto unknownMethod = call(printer, "noSuchMethod");
    auto fromUpdates = call(updates, "verify");
    auto info = call(updates, "info");
    auto prepare = call(updates, "prepare");
    expectBusy(finish(secondPrinter));
    expectBusy(finish(unknownMethod)); // busy comes before the method is looked at
    expectBusy(finish(fromUpdates));
    // Info and prepare are answered from their own slots even while printers is held.
    EXPECT_EQ(finish(info).value, Value(ValueMap{{"platform", Value("linux")}}));
    EXPECT_FALSE(finish(prepare).failed);

    operations->gate.open();
    EXPECT_FALSE(finish(first).failed);
    // Only printers was recorded: busy calls never reached the operations, and info and prepare do
    // not record.
    EXPECT_EQ(operations->callsSoFar(), std::vector<std::string>{"printers"});
    // idle again: the next call is accepted
    EXPECT_FALSE(finish(call(printer, "printers")).failed);
}

// Each case checks running() afterwards, which shows a failure leaves the host idle, so the next
// case is not answered busy.
TEST_F(ChannelHostTest, AnswersEachKindOfFailureWithItsText) {
    struct Case {
        engine::MethodChannel* channel;
        const char* method;
        const char* code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&printer, "preparePDF", "print_error", "PDF absent."},
        {&printer, "calibration", "print_error",
         "Opération système impossible : fichier ou dossier introuvable (erreur système 2)."},
        {&printer, "print", "print_error", kUnfinished},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.method);
        const Outcome outcome = finish(call(*failure.channel, failure.method));
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.code, failure.code);
        EXPECT_EQ(outcome.message, failure.message);
        EXPECT_FALSE(host->running());
    }
}

// The list mixes update names on the printer channel, printer names on the update channel, the
// stored prefixed name and a name differing only in case; none may reach an operation.
TEST_F(ChannelHostTest, FiltersMethodsPerChannel) {
    const std::vector<std::pair<engine::MethodChannel*, const char*>> unknown = {
        {&printer, "verify"},        {&printer, "info"},  {&updates, "printers"},
        {&updates, "update/verify"}, {&printer, "Print"}, {&updates, "selectPDF"},
    };
    for (const auto& [channel, method] : unknown) {
        SCOPED_TRACE(method);
        const Outcome outcome = finish(call(*channel, method));
        EXPECT_TRUE(outcome.notImplemented);
    }
    EXPECT_TRUE(operations->callsSoFar().empty());

    // verify on the update channel runs update/verify with its arguments passed unchanged.
    const Outcome verify = finish(call(updates, "verify", Value(ValueMap{{"x", Value(1)}})));
    EXPECT_FALSE(verify.failed);
    EXPECT_TRUE(verify.value.isNull()); // a successful update operation answers null
    EXPECT_EQ(operations->callsSoFar(), std::vector<std::string>{"update/verify"});
    EXPECT_EQ(operations->lastArguments, Value(ValueMap{{"x", Value(1)}}));
}

// A failing prepare is answered with the update channel's code and the OperationError's text.
TEST_F(ChannelHostTest, AnswersUpdateErrorsWithTheirCode) {
    operations->prepareFails = true;
    const Outcome prepare = finish(call(updates, "prepare"));
    EXPECT_EQ(prepare.code, "update_error");
    EXPECT_EQ(prepare.message, "Dossier de mise a jour indisponible.");
}

// The picker shows before any worker starts, yet the host already counts as running, so printers
// is refused and never recorded.
TEST_F(ChannelHostTest, ShowsThePickerBeforeTheOperationAndCountsAsRunning) {
    auto select = call(printer, "selectPDF", Value(ValueMap{{"ignored", Value(true)}}));
    ASSERT_TRUE(test::waitUntil([&] { return window.pickerShown == 1; }));
    EXPECT_TRUE(host->running());
    expectBusy(finish(call(printer, "printers")));
    EXPECT_TRUE(operations->callsSoFar().empty());

    // The operation receives only the chosen path as "path"; the "ignored" key of the call's
    // arguments does not reach it.
    window.pickerAnswer("/home/anne/Étiquettes/colis 12.pdf");
    const Outcome outcome = finish(select);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(operations->lastArguments,
              Value(ValueMap{{"path", Value("/home/anne/Étiquettes/colis 12.pdf")}}));
    EXPECT_EQ(outcome.value.asMap().get("name"), Value("/home/anne/Étiquettes/colis 12.pdf"));
}

// With an empty answer no operation runs, the call answers null and the host is idle again.
TEST_F(ChannelHostTest, ACancelledPickerAnswersNullWithoutAnOperation) {
    auto select = call(printer, "selectPDF");
    ASSERT_TRUE(test::waitUntil([&] { return window.pickerShown == 1; }));
    window.pickerAnswer("");
    const Outcome outcome = finish(select);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(outcome.value.isNull());
    EXPECT_TRUE(operations->callsSoFar().empty());
    EXPECT_FALSE(host->running());
}

// A picker that cannot open is answered with its own print_error text, and nothing runs.
TEST_F(ChannelHostTest, APickerThatCannotOpenAnswersItsText) {
    window.pickerWorks = false;
    const Outcome outcome = finish(call(printer, "selectPDF"));
    EXPECT_EQ(outcome.code, "print_error");
    EXPECT_EQ(outcome.message, "Ouverture du PDF impossible.");
    EXPECT_FALSE(host->running());
    EXPECT_TRUE(operations->callsSoFar().empty());
}

// As soon as installUpdate runs the host is closing: info is still answered, but prepare, accepted
// in the idle busy test, is now refused too.
TEST_F(ChannelHostTest, ASuccessfulInstallationIsNeverAnsweredAndClosesTheWindow) {
    auto install = call(updates, "installUpdate");
    ASSERT_TRUE(test::waitUntil([&] { return !operations->callsSoFar().empty(); }));
    EXPECT_TRUE(host->closing());
    EXPECT_FALSE(finish(call(updates, "info")).failed);
    expectBusy(finish(call(updates, "prepare")));
    expectBusy(finish(call(printer, "printers")));

    operations->gate.open();
    // Once the gate opens, the install ends and the host asks the window to close once; after
    // settling, the install call still has no answer.
    ASSERT_TRUE(test::waitUntil([&] { return window.closeRequests == 1; }));
    test::settle();
    EXPECT_FALSE(install->done);
    EXPECT_FALSE(host->running());
    // still closing: nothing else is accepted while the window closes
    expectBusy(finish(call(printer, "printers")));
}

// A failed install answers update_error, leaves closing false, requests no close, and prepare is
// accepted again.
TEST_F(ChannelHostTest, AFailedInstallationAnswersAndLeavesTheHostIdle) {
    operations->installFails = true;
    auto install = call(updates, "installUpdate");
    operations->gate.open();
    const Outcome outcome = finish(install);
    EXPECT_EQ(outcome.code, "update_error");
    EXPECT_EQ(outcome.message, "Installation non demarree.");
    EXPECT_FALSE(host->closing());
    EXPECT_EQ(window.closeRequests, 0);
    EXPECT_FALSE(finish(call(updates, "prepare")).failed);
}

// A printers call held on the gate is destroyed mid-run; a second thread opens the gate later so
// the destruction can finish.
TEST_F(ChannelHostTest, DestroyingTheHostWaitsForTheRunningOperation) {
    auto outcome = call(printer, "printers");
    ASSERT_TRUE(test::waitUntil([&] { return !operations->callsSoFar().empty(); }));
    // The gate opens while the destruction waits; nothing tells from outside that it has begun
    // waiting, so the opener gives it time to get there.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        operations->gate.open();
    });
    host.reset(); // returns only once the operation ended
    opener.join();
    test::settle();
    EXPECT_FALSE(outcome->done); // its completion went nowhere
}

// The thread factory throws EAGAIN, whose French text carries error number 11; both channels
// answer with their own code and that text and the host stays idle, even for installUpdate.
TEST_F(ChannelHostTest, AWorkerThatCannotStartAnswersThePlatformTextAndLeavesTheHostIdle) {
    threadsFail = true;
    const std::string platformText =
        "Opération système impossible : ressource momentanément indisponible (erreur système "
        "11).";
    struct Case {
        engine::MethodChannel* channel;
        const char* method;
        const char* code;
    };
    for (const Case& c : {Case{&printer, "printers", "print_error"},
                          Case{&updates, "installUpdate", "update_error"}}) {
        SCOPED_TRACE(c.method);
        const Outcome outcome = finish(call(*c.channel, c.method));
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, platformText);
        EXPECT_FALSE(host->running());
        EXPECT_FALSE(host->closing());
    }
    // A chosen file whose operation cannot start is answered the same way.
    auto select = call(printer, "selectPDF");
    ASSERT_TRUE(test::waitUntil([&] { return window.pickerShown == 1; }));
    // Answering the picker is what starts the operation here, so the worker fails only now and
    // answers with the same text.
    window.pickerAnswer("/tmp/colis.pdf");
    EXPECT_EQ(finish(select).message, platformText);
    EXPECT_EQ(window.closeRequests, 0);
    EXPECT_TRUE(operations->callsSoFar().empty());

    // Restoring threads and opening the gate shows the failures left nothing busy: the next
    // printers call succeeds.
    threadsFail = false;
    operations->gate.open();
    EXPECT_FALSE(finish(call(printer, "printers")).failed);
}

} // namespace
} // namespace pellix::printing
