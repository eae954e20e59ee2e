/*
 * Tests the manual print state against the station's real printer operations: each state call
 * travels over the messenger to a ChannelHost, which runs the platform printer operations on a
 * virtual label printer that writes job files and an attempt journal into the test's temporary
 * folder. The fixture builds the host before the state, and `test::run` drives each returned task
 * before the assertions look at the state. PickerWindow stands in for the main window, queueing
 * its work and the PDF picker's answer on the Qt event loop. A second fixture answers the printer
 * channel itself to check how a printer is chosen from listings of several printers, which the
 * virtual printer cannot produce.
 */
#include "app/providers/print_state.h"
#include "app/services/printer_service.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "pellix_print/platform/linux/printer_setup.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "pellix_print/printing/channel_host.h"
#include "protocol/printer_channel.h"
#include "tests/support/test_support.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace pellix::app {
namespace {

using test::run;
using namespace std::chrono_literals;

// Expected receipt states, written as literals with the same text as the printer channel's state
// constants.
const QString kSubmitted = QStringLiteral("submitted_to_device");
const QString kFailedBeforeSend = QStringLiteral("failed_before_send");
const QString kNeedsReview = QStringLiteral("needs_review");
// The virtual printer's device path, which the listing reports as the printer's id.
const QString kVirtualPrinter = QString::fromLatin1(platform::VirtualLabelPrinter::kDevicePath);
// The name the host gives the prepared calibration label, checked after each preparation.
const QString kCalibrationName = QStringLiteral("Étiquette de calibration · 130B-white1-win-v1");

// Shows an optional error in assertion messages, with "(none)" so an absent error still prints
// something readable.
std::string text(const std::optional<QString>& value) {
    return value ? value->toStdString() : std::string("(none)");
}

// The main window's part for the channel host, on the test's event loop; its PDF picker answers
// the path the test chose (empty: the person cancelled).
class PickerWindow : public printing::HostWindow {
public:
    // Queues the task on qApp so it runs on a later turn of the event loop, never inside the
    // caller.
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
    // `pickedPath` is copied when the picker is asked for, so changing it afterwards does not
    // alter an answer already queued; an empty path stands for a cancelled dialog.
    bool showPdfPicker(std::function<void(std::string)> chosen) override {
        QMetaObject::invokeMethod(
            qApp, [chosen = std::move(chosen), path = pickedPath] { chosen(path); },
            Qt::QueuedConnection);
        return true;
    }
    // The tests never close the window, so there is nothing to do here.
    void requestClose() override {}

    std::string pickedPath;
};

// The manual print state on the station's real printer operations, through the real channel
// host and codec, printing on the virtual printer with a journal in a folder of the test.
class PrintStateTest : public ::testing::Test {
protected:
    // The printer folder is created at once because `jobFiles` iterates it and
    // `directory_iterator` throws on a missing folder. The journal folder is left for the printer
    // operations to create, which the journal-failure case below relies on.
    PrintStateTest() {
        printerFolder = temp.path() / "printer";
        journalFolder = temp.path() / "data" / "PellixPrint" / "attempts";
        std::filesystem::create_directories(printerFolder);
        platform::PrinterSetup setup;
        setup.virtualPrinterFolder = printerFolder;
        setup.journalFolder = journalFolder;
        // Short status and chunk limits keep the USB waits of the failure cases brief.
        setup.usbLimits.status = 200ms;
        setup.usbLimits.chunk = 300ms;
        std::vector<std::unique_ptr<printing::OperationGroup>> groups;
        groups.push_back(platform::makePrinterOperations(setup));
        // The host is built before the state, so the channel host is in place before the state's
        // first call.
        host = std::make_unique<printing::ChannelHost>(messenger, window, std::move(groups));
        state = makePrintState(messenger);
        QObject::connect(state.get(), &engine::Observable::changed, [this] { ++notifications; });
    }

    // The knobs are saved into the printer folder; a default `VirtualPrinterControl` puts back a
    // ready, attached printer, which each case does before it starts.
    void control(const platform::VirtualPrinterControl& knobs) { knobs.save(printerFolder); }

    // Lists the printer, prepares the calibration label and ticks the paper, as a person would.
    void prepareAndConfirm(const QString& paper = PrintState::paper100x150()) {
        // ASSERT_TRUE in this void helper only returns from the helper, so the calling test goes
        // on after a failed preparation.
        run(state->refresh());
        state->setPaper(paper);
        run(state->prepareTest());
        ASSERT_TRUE(state->currentLabel()) << text(state->error());
        state->confirmPaper(true);
    }

    // Only files whose names start with "job-" count. Sorting makes the comparison independent of
    // directory order: "job-0001-label-1.png" sorts before "job-0001.tspl" because '-' comes
    // before '.'.
    std::vector<std::string> jobFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(printerFolder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("job-")) {
                files.push_back(name);
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Reads `<attemptId>.json` whole. A missing file yields an empty string, so a later `find`
    // returns npos and the expectation fails.
    std::string journalRecord(const QString& attemptId) const {
        std::ifstream in(journalFolder / (attemptId.toStdString() + ".json"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TempDir temp;
    std::filesystem::path printerFolder;
    std::filesystem::path journalFolder;
    engine::Messenger messenger;
    PickerWindow window;
    // Declared after the messenger and the window, so it is destroyed before both of them and
    // after the state.
    std::unique_ptr<printing::ChannelHost> host;
    std::unique_ptr<PrintState> state;
    int notifications = 0;
};

// Walks through one print from start to finish: listing, preparing on 4x6 paper, a refused print
// without the tick, one real print, then a second print with no label.
TEST_F(PrintStateTest, PrintsThePreparedCalibrationLabelOnceAndAsksAgainForTheNextCopy) {
    // Nothing is loaded at creation.
    EXPECT_TRUE(state->printers().empty());
    EXPECT_EQ(state->paper(), QStringLiteral("100x150"));

    // The one attached printer is chosen by the refresh.
    run(state->refresh());
    ASSERT_EQ(state->printers().size(), 1u);
    EXPECT_EQ(state->printerId(), kVirtualPrinter);
    ASSERT_TRUE(state->selected());
    EXPECT_TRUE(state->selected()->accessible);

    state->setPaper(PrintState::paper4x6());
    run(state->prepareTest());
    ASSERT_TRUE(state->currentLabel()) << text(state->error());
    EXPECT_EQ(state->currentLabel()->name, kCalibrationName);
    EXPECT_DOUBLE_EQ(state->currentLabel()->widthMM, 101.6);
    EXPECT_DOUBLE_EQ(state->currentLabel()->heightMM, 152.4);
    const QImage preview = QImage::fromData(state->currentLabel()->preview, "PNG");
    // 813 by 1219 pixels over 101.6 by 152.4 mm is about 8 pixels per millimetre.
    EXPECT_EQ(preview.size(), QSize(813, 1219));
    // A label without the paper confirmation cannot print.
    EXPECT_FALSE(state->canPrint());
    run(state->print());
    EXPECT_TRUE(jobFiles().empty());

    state->confirmPaper(true);
    EXPECT_TRUE(state->canPrint());
    notifications = 0;
    run(state->print());
    // One notification when the print starts (busy) and one when its answer arrives.
    EXPECT_EQ(notifications, 2); // busy, then done
    EXPECT_FALSE(state->busy());
    EXPECT_FALSE(state->error()) << text(state->error());
    ASSERT_TRUE(state->receipt());
    EXPECT_EQ(state->receipt()->state, kSubmitted);
    EXPECT_EQ(state->receipt()->error, QString());
    // 36 characters, the length of a UUID in its hyphenated text form.
    EXPECT_EQ(state->receipt()->attemptID.size(), 36);
    EXPECT_NE(journalRecord(state->receipt()->attemptID).find("\"state\":\"submitted_to_device\""),
              std::string::npos);
    // The first job writes a PNG of the label and the TSPL stream under the same job number.
    EXPECT_EQ(jobFiles(), (std::vector<std::string>{"job-0001-label-1.png", "job-0001.tspl"}));
    EXPECT_EQ(
        QImage(QString::fromStdString((printerFolder / "job-0001-label-1.png").string())).size(),
        QSize(813, 1219));

    // The label is consumed and the confirmation dropped: a second copy needs both again.
    EXPECT_FALSE(state->currentLabel());
    EXPECT_FALSE(state->paperConfirmed());
    EXPECT_FALSE(state->canPrint());
    state->confirmPaper(true);
    // The label was consumed by the first print, so this print sends nothing: the file count stays
    // at the first job's two files and the earlier receipt stays.
    run(state->print());
    EXPECT_EQ(jobFiles().size(), 2u);
    EXPECT_EQ(state->receipt()->state, kSubmitted);

    // A new preparation clears the last receipt and asks for the paper again.
    run(state->prepareTest());
    EXPECT_FALSE(state->receipt());
    EXPECT_FALSE(state->paperConfirmed());
}

TEST_F(PrintStateTest, APrinterThatIsNotReadyCannotPrint) {
    struct Case {
        const char* what;
        platform::VirtualPrinterControl knobs;
        bool accessible;
    };
    platform::VirtualPrinterControl paperOut;
    // A status byte the virtual printer reports; this printer is still accessible, yet it cannot
    // print.
    paperOut.status = 0x38;
    platform::VirtualPrinterControl heldOpen;
    heldOpen.heldOpen = true;
    const std::vector<Case> cases = {{"paper out", paperOut, true},
                                     {"held by another program", heldOpen, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control(platform::VirtualPrinterControl());
        prepareAndConfirm();
        control(c.knobs);
        // A refresh after the change reports the printer's new condition; no print has run yet.
        run(state->refresh());
        // The printer stays chosen although it cannot print; the label and the tick stay too.
        ASSERT_TRUE(state->selected());
        EXPECT_EQ(state->selected()->accessible, c.accessible);
        EXPECT_TRUE(state->currentLabel());
        EXPECT_TRUE(state->paperConfirmed());
        EXPECT_FALSE(state->canPrint());
        run(state->print());
        // No job file at all, and the label is not consumed by the refused print.
        EXPECT_TRUE(jobFiles().empty());
        EXPECT_TRUE(state->currentLabel());
    }
}

TEST_F(PrintStateTest, ReceiptsTellWhatReachedThePrinter) {
    struct Case {
        const char* what;
        platform::VirtualPrinterControl knobs;
        QString state;
        std::string errorStart;
        bool anyJob;
    };
    // Unplugged after the listing: the print fails before any byte is sent, so no job file
    // appears.
    platform::VirtualPrinterControl lost;
    lost.attached = false;
    platform::VirtualPrinterControl shortTransfer;
    // The printer accepts only part of the stream, so the outcome is unknown and needs review,
    // although a job file exists.
    shortTransfer.shortTransferBytes = 1000;
    const std::vector<Case> cases = {
        {"printer unplugged since the list", lost, kFailedBeforeSend,
         "Imprimante MUNBYN déconnectée.", false},
        {"printer took part of the stream", shortTransfer, kNeedsReview,
         "Connexion USB indisponible", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control(platform::VirtualPrinterControl());
        prepareAndConfirm();
        control(c.knobs);
        run(state->print());
        // An answered print is not a failure: its outcome is in the receipt.
        EXPECT_FALSE(state->error()) << text(state->error());
        ASSERT_TRUE(state->receipt());
        EXPECT_EQ(state->receipt()->state, c.state);
        EXPECT_TRUE(state->receipt()->error.toStdString().starts_with(c.errorStart))
            << state->receipt()->error.toStdString();
        EXPECT_NE(journalRecord(state->receipt()->attemptID)
                      .find("\"state\":\"" + c.state.toStdString() + "\""),
                  std::string::npos);
        EXPECT_EQ(!jobFiles().empty(), c.anyJob);
        // The folder is emptied so the next case's `anyJob` check sees only its own job.
        std::filesystem::remove_all(printerFolder);
        std::filesystem::create_directories(printerFolder);
    }
}

TEST_F(PrintStateTest, AFailedPrintCallLeavesTheReceiptToBeCheckedWithTheFailureText) {
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {"device list unreadable while sending",
         [this] {
             // The device list fails with EIO while the print is being sent.
             platform::VirtualPrinterControl knobs;
             knobs.listError = EIO;
             control(knobs);
         },
         "Connexion USB indisponible"},
        {"journal folder cannot be created",
         [this] {
             // A plain file named "data" takes the place of a folder, so the journal's folder
             // under it cannot be created.
             std::filesystem::remove_all(temp.path() / "data");
             std::ofstream(temp.path() / "data") << "not a folder";
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control(platform::VirtualPrinterControl());
        // Removes the previous case's file, so the preparation begins with a normal data folder.
        std::filesystem::remove_all(temp.path() / "data");
        prepareAndConfirm();
        c.breakIt();
        run(state->print());
        // The call failed: nobody knows whether the label printed.
        ASSERT_TRUE(state->receipt());
        // Without an answer the state keeps a placeholder receipt, not a submitted or failed one.
        EXPECT_EQ(*state->receipt(), PrintState::placeholderReceipt());
        ASSERT_TRUE(state->error());
        EXPECT_FALSE(state->error()->isEmpty());
        EXPECT_TRUE(state->error()->toStdString().starts_with(c.errorStart))
            << text(state->error());
        EXPECT_FALSE(state->busy());
        // The label was consumed all the same.
        EXPECT_FALSE(state->currentLabel());
        EXPECT_FALSE(state->paperConfirmed());
        EXPECT_TRUE(jobFiles().empty());
    }
}

TEST_F(PrintStateTest, ABusyNativeSideIsToldAndChangesNothing) {
    prepareAndConfirm();
    const PreparedLabel before = *state->currentLabel();

    // The relay engine's own service runs an operation at that moment.
    NativePrinterService other(messenger);
    // The other service's calibration call is left pending, so the host stays busy while the state
    // asks.
    auto otherCall = other.calibration();
    run(state->prepareTest());
    // The message shared by both channels for a busy native side.
    EXPECT_EQ(text(state->error()), "Une opération est en cours.");
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(state->currentLabel(), before);
    EXPECT_TRUE(state->paperConfirmed());
    // Finishing the other call frees the host for the refresh that follows.
    run(std::move(otherCall));

    // The next operation clears the error.
    run(state->refresh());
    EXPECT_FALSE(state->error());
}

TEST_F(PrintStateTest, ASecondOperationWhileOneRunsIsIgnored) {
    run(state->refresh());
    // The task is kept, not run, so the state stays busy while the calls below arrive.
    auto preparing = state->prepareTest();
    ASSERT_TRUE(state->busy());
    // Each of these would either change the state or be refused by the busy native side.
    run(state->refresh());
    run(state->selectPDF());
    state->setPaper(PrintState::paper4x6());
    state->selectPrinter(QStringLiteral("other"));
    state->confirmPaper(true);
    run(std::move(preparing));
    EXPECT_FALSE(state->error()) << text(state->error());
    EXPECT_EQ(state->paper(), PrintState::paper100x150());
    EXPECT_EQ(state->printerId(), kVirtualPrinter);
    EXPECT_FALSE(state->paperConfirmed());
    ASSERT_TRUE(state->currentLabel());
    // Width 100 mm matches the 100x150 paper in force when the preparation started, not the 4x6
    // asked for while busy.
    EXPECT_DOUBLE_EQ(state->currentLabel()->widthMM, 100.0);
}

TEST_F(PrintStateTest, ChangingPrinterOrPaperAsksForTheConfirmationAgain) {
    prepareAndConfirm();
    // Selecting even the printer already chosen drops the tick but keeps the label.
    state->selectPrinter(kVirtualPrinter);
    EXPECT_FALSE(state->paperConfirmed());
    EXPECT_TRUE(state->currentLabel());

    state->confirmPaper(true);
    // Changing the paper drops both the tick and the label, since the label was laid out for the
    // previous paper.
    state->setPaper(PrintState::paper4x6());
    EXPECT_FALSE(state->paperConfirmed());
    EXPECT_FALSE(state->currentLabel());
    EXPECT_EQ(state->paper(), PrintState::paper4x6());

    // A choice that is no longer listed is dropped by the refresh and chosen again from the one
    // listed printer; a listing without printers leaves no choice.
    state->selectPrinter(QStringLiteral("/virtual/usb/gone"));
    EXPECT_FALSE(state->selected());
    run(state->refresh());
    EXPECT_EQ(state->printerId(), kVirtualPrinter);
    platform::VirtualPrinterControl unplugged;
    unplugged.attached = false;
    control(unplugged);
    run(state->refresh());
    EXPECT_TRUE(state->printers().empty());
    EXPECT_FALSE(state->printerId());
}

TEST_F(PrintStateTest, AChosenPdfReplacesTheLabelAndACancelledDialogKeepsEverything) {
    prepareAndConfirm();
    run(state->print());
    ASSERT_TRUE(state->receipt());
    const PrintReceipt printed = *state->receipt();

    // Cancelled: the receipt stays, no label appears.
    window.pickedPath.clear();
    run(state->selectPDF());
    EXPECT_FALSE(state->error()) << text(state->error());
    EXPECT_EQ(state->receipt(), printed);
    EXPECT_FALSE(state->currentLabel());

    // A PDF from the test data; its label name gains the same suffix as the calibration label.
    window.pickedPath = (test::dataDir() / "labels" / "accept" / "smart-dato_labelary_label.pdf");
    run(state->selectPDF());
    ASSERT_TRUE(state->currentLabel()) << text(state->error());
    EXPECT_EQ(state->currentLabel()->name,
              QStringLiteral("smart-dato_labelary_label.pdf · 130B-white1-win-v1"));
    EXPECT_FALSE(state->receipt());

    // Cancelled again: the chosen label stays.
    const PreparedLabel chosen = *state->currentLabel();
    window.pickedPath.clear();
    run(state->selectPDF());
    EXPECT_EQ(state->currentLabel(), chosen);

    state->confirmPaper(true);
    run(state->print());
    EXPECT_EQ(state->receipt()->state, kSubmitted) << state->receipt()->error.toStdString();
}

TEST_F(PrintStateTest, NothingStartsWhileTheUpdateHoldsTheLock) {
    prepareAndConfirm();
    run(state->print());
    prepareAndConfirm();
    const auto printers = state->printers();
    const auto printerId = state->printerId();
    const auto label = state->currentLabel();
    const auto receipt = state->receipt();
    ASSERT_TRUE(state->canPrint());

    // `notify` is called by hand after the lock is set and after it is released, so the screens
    // hear of the change.
    state->setUpdateLocked(true);
    state->notify();
    EXPECT_TRUE(state->updateLocked());
    EXPECT_FALSE(state->canPrint());
    notifications = 0;
    // Every operation would change something visible here if it ran.
    platform::VirtualPrinterControl unplugged;
    unplugged.attached = false;
    control(unplugged);
    window.pickedPath = (test::dataDir() / "labels" / "accept" / "smart-dato_labelary_label.pdf");
    run(state->refresh());
    state->selectPrinter(QStringLiteral("other"));
    state->setPaper(PrintState::paper4x6());
    run(state->prepareTest());
    run(state->selectPDF());
    state->confirmPaper(false);
    run(state->print());
    bool ran = false;
    // The state's generic entry point is refused too: the coroutine never starts.
    run(state->run([&]() -> QCoro::Task<> {
        ran = true;
        co_return;
    }));

    EXPECT_FALSE(ran);
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(state->printers(), printers);
    EXPECT_EQ(state->printerId(), printerId);
    EXPECT_EQ(state->paper(), PrintState::paper100x150());
    EXPECT_EQ(state->currentLabel(), label);
    EXPECT_EQ(state->receipt(), receipt);
    EXPECT_TRUE(state->paperConfirmed());
    // Only the two files of the print made before the lock.
    EXPECT_EQ(jobFiles().size(), 2u);

    // Released: printing works again with what was prepared.
    control(platform::VirtualPrinterControl());
    state->setUpdateLocked(false);
    state->notify();
    EXPECT_TRUE(state->canPrint());
    run(state->print());
    EXPECT_EQ(state->receipt()->state, kSubmitted);
}

TEST_F(PrintStateTest, AStateThatEndsWhileWaitingIsLeftAlone) {
    run(state->refresh());
    auto preparing = state->prepareTest();
    // Disposed while the preparation is still waiting for its answer, then destroyed before that
    // answer arrives.
    state->dispose();
    const int notified = notifications;
    state.reset();
    // The answer arrives for nobody: nothing is said to the screens, and the host is free for
    // the next state at once.
    run(std::move(preparing));
    test::settle();
    EXPECT_EQ(notifications, notified);
    EXPECT_FALSE(host->running());
    state = makePrintState(messenger);
    run(state->prepareTest());
    ASSERT_TRUE(state->currentLabel());
    EXPECT_EQ(state->currentLabel()->name, kCalibrationName);
}

// The choice rule on listings the virtual printer cannot give: several printers.
class PrinterChoiceTest : public ::testing::Test {
protected:
    // The handler answers every method with the current `listed` printers; no channel host is
    // involved.
    PrinterChoiceTest() : channel(messenger, protocol::printer::channelName()) {
        channel.setMethodCallHandler([this](const engine::MethodCall&, engine::MethodResult r) {
            engine::ValueList list;
            for (const std::string& id : listed) {
                list.push_back(
                    engine::Value(engine::ValueMap{{"id", engine::Value(id)},
                                                   {"name", engine::Value("130B")},
                                                   {"accessible", engine::Value(true)}}));
            }
            r.success(engine::Value(std::move(list)));
        });
    }

    engine::Messenger messenger;
    engine::MethodChannel channel;
    std::vector<std::string> listed;
    // Declared after the channel and `listed`, so the handler is in place before the state is
    // built.
    PrintState state{std::make_unique<NativePrinterService>(messenger)};
};

TEST_F(PrinterChoiceTest, TheOnlyListedPrinterIsChosenUnlessAListedChoiceExists) {
    struct Case {
        const char* what;
        std::optional<QString> chosen;
        std::vector<std::string> listed;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"no choice, one printer", std::nullopt, {"a"}, QStringLiteral("a")},
        {"no choice, two printers", std::nullopt, {"a", "b"}, std::nullopt},
        {"listed choice among two", QStringLiteral("b"), {"a", "b"}, QStringLiteral("b")},
        {"choice gone, one printer", QStringLiteral("z"), {"a"}, QStringLiteral("a")},
        {"choice gone, two printers", QStringLiteral("z"), {"a", "b"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty listing first clears any choice left by the previous case, since a listing
        // without printers leaves none.
        listed = {};
        run(state.refresh());
        if (c.chosen) {
            state.selectPrinter(*c.chosen);
        }
        // The tick is set before the second refresh, to show that the refresh leaves it in place
        // whichever printer it chooses.
        state.confirmPaper(true);
        listed = c.listed;
        run(state.refresh());
        EXPECT_EQ(state.printerId(), c.expected);
        // The refresh never touches the confirmation.
        EXPECT_TRUE(state.paperConfirmed());
    }
}

} // namespace
} // namespace pellix::app
