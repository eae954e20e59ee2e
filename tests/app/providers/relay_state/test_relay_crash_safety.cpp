#include "tests/app/providers/relay_state/relay_fixtures.h"

#include <QFile>
#include <QProcess>
#include <QUuid>
#include <fstream>
#include <sstream>

namespace pellix::app::testing {
namespace {

using test::run;

// The program stopped and restarted: the station itself, built with its test hooks
// (PELLIX_TEST_STOP_AT, PELLIX_TEST_AUTOMATIC=1).
QString stationProgram() {
    return QStringLiteral(PELLIX_STATION_PROGRAM);
}

const std::vector<std::string> kSteps = {"claim",
                                         "claimed",
                                         "downloaded",
                                         "prepared",
                                         "needs_review_saved",
                                         "printing_announced",
                                         "printed",
                                         "receipt_saved",
                                         "reported"};

const std::vector<QString> kFinal = {QStringLiteral("submitted_to_device"),
                                     QStringLiteral("failed_before_send"),
                                     QStringLiteral("needs_review")};

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int labelsIn(const std::filesystem::path& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".png") {
            ++count;
        }
    }
    return count;
}

// Real station processes on a simulated instance, the session's Secret Service and the virtual
// printer, each stopped hard (SIGKILL) at one step of a job's printing and then started again.
class RelayCrashSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = secretServiceUnavailable(keychain)) {
            GTEST_SKIP() << *reason;
        }
        simulator.start();
        home = temp.path() / "home";
        printerFolder = temp.path() / "printer";
        for (const auto& folder :
             {home / ".local" / "share", home / ".config", printerFolder, temp.path() / "run"}) {
            std::filesystem::create_directories(folder);
        }
        std::filesystem::permissions(temp.path() / "run", std::filesystem::perms::owner_all);
        caFile = temp.path() / "ca.pem";
        std::ofstream(caFile) << simulator.authorityPem().toStdString();

        // Paired by the test; the station finds the pairing in its saved state.
        RelayApiSettings settings;
        settings.extraCaCertificates = QSslCertificate::fromData(simulator.authorityPem());
        RelayApi api(settings);
        connection.emplace(
            run(api.pair(simulator.address(), simulator.printApi().newPairingCode())));
        const QString document = RelayState::encodeDocument(
            {*connection}, connection, QStringLiteral("/virtual/usb/1-1:1.0"), std::nullopt, {});
        run(SecureRelayStore(service).write(document));
    }

    void TearDown() override {
        try {
            run(keychain.removeEntry(SecureRelayStore::entryKey()));
        } catch (...) {
            // The service is gone with the session; nothing left to clean.
        }
    }

    QProcessEnvironment environment(const std::string& stopAt) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"),
                   QString::fromStdString((home / ".local" / "share").string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   QString::fromStdString((home / ".config").string()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                   QString::fromStdString((temp.path() / "run").string()));
        env.insert(QStringLiteral("PELLIX_TEST_AUTOMATIC"), QStringLiteral("1"));
        if (!stopAt.empty()) {
            env.insert(QStringLiteral("PELLIX_TEST_STOP_AT"), QString::fromStdString(stopAt));
        } else {
            env.remove(QStringLiteral("PELLIX_TEST_STOP_AT"));
        }
        return env;
    }

    // Starts a station; the test's event loop keeps serving the simulated instance meanwhile.
    std::unique_ptr<QProcess> start(const std::string& stopAt) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(stopAt));
        process->start(stationProgram(),
                       {QStringLiteral("--virtual-printer"),
                        QString::fromStdString(printerFolder.string()),
                        QStringLiteral("--trust-ca"), QString::fromStdString(caFile.string()),
                        QStringLiteral("--secure-store-service"), service});
        EXPECT_TRUE(process->waitForStarted(10000)) << stationProgram().toStdString();
        return process;
    }

    void collect(QProcess& process) {
        output += process.readAllStandardOutput().toStdString();
        output += process.readAllStandardError().toStdString();
    }

    Json savedDocument() {
        const std::optional<QString> text = run(SecureRelayStore(service).read());
        return text ? Json::parse(text->toStdString()) : Json();
    }

    QString jobStatus(const QString& id) { return simulator.printApi().job(id)->status; }

    static sim::Simulator::Options simulatorOptions() {
        sim::Simulator::Options options;
        options.control = false;
        return options;
    }

    test::TempDir temp;
    std::filesystem::path home;
    std::filesystem::path printerFolder;
    std::filesystem::path caFile;
    sim::Simulator simulator{simulatorOptions()};
    QString service =
        QStringLiteral("PellixPrintTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    KeychainEntryStorage keychain{service};
    std::optional<RelayConnection> connection;
    std::string output;

    struct Outcome {
        std::string step;
        bool killed = false;
        int labels = 0;
        QString statusAfterKill;
        QString finalStatus;
        std::optional<std::string> pendingState;
    };
};

TEST_F(RelayCrashSafetyTest, AStopAtAnyStepNeverPrintsTwiceAndLosesNoSentLabel) {
    ASSERT_TRUE(QFile::exists(stationProgram())) << stationProgram().toStdString();
    std::vector<Outcome> outcomes;
    const QByteArray label = [] {
        QFile file(QString::fromStdString(
            (test::dataDir() / "labels" / "accept" / "smart-dato_labelary_label.pdf").string()));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }();

    for (const std::string& step : kSteps) {
        SCOPED_TRACE(step);
        Outcome outcome;
        outcome.step = step;
        const QString jobId =
            simulator.printApi().addJob(label, QString::fromStdString("colis-" + step + ".pdf"));
        const int labelsBefore = labelsIn(printerFolder);

        // 1. A station stopped hard at the step.
        const auto stopped = start(step);
        ASSERT_TRUE(test::waitUntil([&] { return stopped->state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)))
            << "the station did not stop at " << step;
        collect(*stopped);
        outcome.killed = stopped->exitStatus() == QProcess::CrashExit;
        outcome.statusAfterKill = jobStatus(jobId);

        // 2. Started again: it runs until the job has an outcome at the instance, or (when the
        //    stop left it claimed and unrecorded) for a few polling cycles.
        const std::size_t listingsBefore = simulator.printApi().requests().size();
        const auto restarted = start("");
        test::waitUntil(
            [&] {
                return std::find(kFinal.begin(), kFinal.end(), jobStatus(jobId)) != kFinal.end() &&
                       !savedDocument()["pending"].is_object();
            },
            std::chrono::seconds(8));
        // At least one full cycle after the restart (the listing comes after the report).
        test::waitUntil(
            [&] {
                for (std::size_t i = listingsBefore; i < simulator.printApi().requests().size();
                     ++i) {
                    if (simulator.printApi().requests()[i].path.endsWith("/jobs")) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(15));
        test::processEvents(std::chrono::milliseconds(300));
        restarted->terminate();
        test::waitUntil([&] { return restarted->state() == QProcess::NotRunning; });
        collect(*restarted);

        outcome.labels = labelsIn(printerFolder) - labelsBefore;
        outcome.finalStatus = jobStatus(jobId);
        const Json pending = savedDocument()["pending"];
        if (pending.is_object()) {
            outcome.pendingState = pending["report"]["state"].get<std::string>();
        }
        outcomes.push_back(outcome);

        EXPECT_TRUE(outcome.killed);
        EXPECT_LE(outcome.labels, 1) << "printed twice";
        // No pending record stays behind: the instance accepted every result.
        EXPECT_FALSE(outcome.pendingState);
        const auto position = std::find(kSteps.begin(), kSteps.end(), step) - kSteps.begin();
        if (step == "claim") {
            // Stopped before the claim: the restarted station printed it, once.
            EXPECT_EQ(outcome.finalStatus, QStringLiteral("submitted_to_device"));
            EXPECT_EQ(outcome.labels, 1);
        } else if (position < 4) {
            // Claimed, recorded as not sent, nothing sent: the restarted station reports it so.
            EXPECT_EQ(outcome.finalStatus, QStringLiteral("failed_before_send"));
            EXPECT_EQ(simulator.printApi().job(jobId)->error,
                      QStringLiteral("Préparation impossible avant transmission."));
            EXPECT_EQ(outcome.labels, 0);
        } else if (step == "needs_review_saved" || step == "printing_announced") {
            // Stopped before the print: the record says "possibly sent", reported as such.
            EXPECT_EQ(outcome.finalStatus, QStringLiteral("needs_review"));
            EXPECT_EQ(simulator.printApi().job(jobId)->error,
                      QStringLiteral("Interruption avant confirmation du résultat."));
            EXPECT_EQ(outcome.labels, 0);
        } else if (step == "printed") {
            // Printed, receipt not yet saved: reported for review, never printed again.
            EXPECT_EQ(outcome.finalStatus, QStringLiteral("needs_review"));
            EXPECT_EQ(simulator.printApi().job(jobId)->error,
                      QStringLiteral("Interruption avant confirmation du résultat."));
            EXPECT_EQ(outcome.labels, 1);
        } else {
            EXPECT_EQ(outcome.finalStatus, QStringLiteral("submitted_to_device"));
            EXPECT_EQ(outcome.labels, 1);
        }
    }

    // The figures of the run, for the issue note.
    int duplicates = 0;
    int unreported = 0;
    for (const Outcome& outcome : outcomes) {
        duplicates += outcome.labels > 1 ? 1 : 0;
        const bool final =
            std::find(kFinal.begin(), kFinal.end(), outcome.finalStatus) != kFinal.end();
        unreported += !final && !outcome.pendingState ? 1 : 0;
        std::printf("crash-safety step=%s killed=%d status-after-stop=%s final=%s labels=%d\n",
                    outcome.step.c_str(), outcome.killed,
                    outcome.statusAfterKill.toStdString().c_str(),
                    outcome.finalStatus.toStdString().c_str(), outcome.labels);
    }
    std::printf("crash-safety runs=%zu steps=%zu duplicates=%d claimed-unreported=%d\n",
                outcomes.size() * 2, kSteps.size(), duplicates, unreported);
    EXPECT_EQ(duplicates, 0);

    // The access token appears in no file of the user's folders (data, journal, configuration,
    // runtime), none of the printer's, and neither on standard output nor on standard error.
    const std::string token = connection->token().toStdString();
    ASSERT_FALSE(token.empty());
    // The station names the step where it stops: the output was really captured.
    EXPECT_NE(output.find("stopping hard at claim"), std::string::npos) << "no output captured";
    EXPECT_EQ(output.find(token), std::string::npos);
    int filesRead = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
        if (entry.is_regular_file()) {
            ++filesRead;
            EXPECT_EQ(readAll(entry.path()).find(token), std::string::npos) << entry.path();
        }
    }
    EXPECT_GT(filesRead, 0);
    const std::filesystem::path journal = home / ".local" / "share" / "PellixPrint" / "attempts";
    EXPECT_TRUE(std::filesystem::exists(journal)) << "the journal was not where expected";
}

} // namespace
} // namespace pellix::app::testing
