/*
 * Runs one whole relay print in a single process: a simulated instance reached over TLS, the relay
 * engine keeping its state in the session's Secret Service under a fresh service name, and a
 * channel host whose printer operations write to a virtual printer folder and a journal folder
 * inside a temporary directory. The test pairs, queues a job, turns on automatic printing and runs
 * a cycle. It then checks four results: the job's status at the instance, the single PNG label,
 * the single journal file named after the attempt, and a saved state with no pending record.
 * LoopWindow gives the host the test's event loop; filesIn and readLabel gather results and load a
 * fixture PDF.
 */
#include "pellix_print/platform/linux/printer_setup.h"
#include "pellix_print/platform/linux/virtual_label_printer.h"
#include "pellix_print/printing/channel_host.h"
#include "tests/app/providers/relay_state/relay_fixtures.h"

#include <QFile>
#include <QUuid>

namespace pellix::app::testing {
namespace {

using test::run;

// The main window's part for the channel host, on the test's event loop.
class LoopWindow : public printing::HostWindow {
public:
    // A queued invocation on the application object runs the task on a later turn of the event
    // loop, never inside the caller.
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
    // Returning false shows no picker; the callback is dropped unused.
    bool showPdfPicker(std::function<void(std::string)>) override { return false; }
    void requestClose() override {}
};

// Returns bare file names, not full paths, because the expected vectors hold names only. The
// error_code overload turns a missing folder into an empty result instead of an exception. Sorting
// makes the comparison independent of directory order. The extension must include its dot, e.g.
// ".png".
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder,
                                           const std::string& extension) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == extension) {
            files.push_back(entry.path().filename());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A failed open is recorded as a non-fatal failure naming the file, and the test then carries on
// with whatever readAll returns.
QByteArray readLabel(const char* name) {
    QFile file(QString::fromStdString((test::dataDir() / "labels" / "accept" / name).string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// One process: the simulated instance, the relay engine on the session's Secret Service, and
// the real channel host running the printer operations on the virtual printer.
TEST(RelayEndToEndTest, AQueuedJobIsPrintedOnceJournalledAndReported) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "No D-Bus session: run the tests through tools/test.sh, which starts one "
                        "with an unlocked gnome-keyring-daemon.";
    }
    // A unique service name per run keeps this entry apart from any other run. The removal that
    // follows clears leftovers, and it also probes whether the Secret Service answers at all.
    const QString service =
        QStringLiteral("PellixPrintTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    KeychainEntryStorage keychain(service);
    try {
        run(keychain.removeEntry(SecureRelayStore::entryKey()));
    } catch (const SecureStorageError& e) {
        GTEST_SKIP() << "No Secret Service reachable: " << e.what();
    }

    test::TempDir temp;
    const std::filesystem::path printerFolder = temp.path() / "printer";
    const std::filesystem::path journalFolder = temp.path() / "data" / "PellixPrint" / "attempts";
    std::filesystem::create_directories(printerFolder);

    sim::Simulator::Options simulatorOptions;
    simulatorOptions.control = false;
    sim::Simulator simulator(simulatorOptions);
    simulator.start();

    engine::Messenger messenger;
    LoopWindow window;
    platform::PrinterSetup setup;
    setup.virtualPrinterFolder = printerFolder;
    setup.journalFolder = journalFolder;
    std::vector<std::unique_ptr<printing::OperationGroup>> groups;
    groups.push_back(platform::makePrinterOperations(setup));
    printing::ChannelHost host(messenger, window, std::move(groups));

    RelaySetup relaySetup;
    // The simulator signs its own certificate, so its authority has to be trusted for the TLS
    // connections to succeed.
    relaySetup.extraCaCertificates = QSslCertificate::fromData(simulator.authorityPem());
    relaySetup.secureStoreService = service;
    std::vector<std::string> steps;
    // Every step name is recorded, so the last one can be checked after the printing cycle.
    relaySetup.onStep = [&](std::string_view step) { steps.emplace_back(step); };
    const std::unique_ptr<RelayState> relay = makeRelayState(messenger, relaySetup);
    // Initialised, and its first polling cycle over.
    ASSERT_TRUE(test::waitUntil([&] { return relay->initialized() && !relay->busy(); }, 30s))
        << text(relay->error());
    // The one printer is chosen by itself.
    EXPECT_EQ(relay->printerId(), QString::fromLatin1(platform::VirtualLabelPrinter::kDevicePath));

    run(relay->pair(simulator.address(), simulator.printApi().newPairingCode()));
    ASSERT_FALSE(relay->error()) << text(relay->error());
    ASSERT_TRUE(relay->activeConnection());
    const QString jobId = simulator.printApi().addJob(
        readLabel("smart-dato_labelary_label.pdf"), QStringLiteral("colis-1.pdf"),
        QStringLiteral("CMD-1"), QStringLiteral("Colissimo"));
    // Paper readiness and a successful cycle of the connection both come before setAutomatic,
    // which refuses otherwise; the assertion's message shows which condition was missing.
    relay->setPaperReady(true);
    run(relay->refresh());
    relay->setAutomatic(true);
    ASSERT_TRUE(relay->automatic()) << text(relay->printerIssue()) << " / "
                                    << text(relay->syncError()) << " / " << relay->paperReady();

    // One cycle claims, downloads, checks, prepares, records, prints, journals and reports.
    run(relay->refresh());
    EXPECT_EQ(text(relay->message()),
              "Transmis à l’imprimante. Vérifier la sortie de l’étiquette.");
    EXPECT_FALSE(relay->error()) << text(relay->error());
    EXPECT_EQ(steps.back(), "reported");

    const sim::PrintApi::Job* job = simulator.printApi().job(jobId);
    EXPECT_EQ(job->status, QStringLiteral("submitted_to_device"));
    ASSERT_TRUE(job->attemptId);
    // Exactly one label on the virtual printer, and one final journal record of that attempt.
    EXPECT_EQ(filesIn(printerFolder, ".png"),
              std::vector<std::filesystem::path>{"job-0001-label-1.png"});
    // The journal file is named after the attempt id the instance recorded for the job.
    EXPECT_EQ(filesIn(journalFolder, ".json"),
              std::vector<std::filesystem::path>{job->attemptId->toStdString() + ".json"});
    // The saved state holds no pending record.
    const std::optional<QString> saved = run(SecureRelayStore(service).read());
    ASSERT_TRUE(saved);
    // A null pending field shows that the attempt recorded before printing was closed once the job
    // was reported.
    EXPECT_TRUE(Json::parse(saved->toStdString())["pending"].is_null());

    // Later cycles print nothing more.
    run(relay->refresh());
    EXPECT_EQ(filesIn(printerFolder, ".png").size(), 1u);

    // Disposing first stops the engine's polling, so nothing writes the entry again after it is
    // removed.
    relay->dispose();
    run(keychain.removeEntry(SecureRelayStore::entryKey()));
}

} // namespace
} // namespace pellix::app::testing
