// A station installed by the system's package manager: the package manager's newer version is
// offered, installed under the update locks, and a program file replaced underneath the station
// asks for a restart that also waits for idle printing.

#include "app/core/failure.h"
#include "app/widgets/update_banner_model.h"
#include "tests/app/services/update_service/workflow_fixture.h"

#include <QCoroTimer>
#include <QFile>
#include <QProcess>
#include <cstdio>

namespace pellix::app::testing {
namespace {

using test::run;

// The package manager as each test sets it up, and what the station asked of it.
struct PackageManager {
    std::optional<SystemPackageUpdate> newer;
    bool installFails = false;
    bool replaced = false;
    bool restartStarts = true;
    std::vector<QString> installed;
    int restarts = 0;
    // Called as the installation starts and as the restart is asked for.
    std::function<void()> onInstall;
    std::function<void()> onRestart;
};

class TestSystemUpdates final : public SystemPackageUpdates {
public:
    explicit TestSystemUpdates(PackageManager& manager) : manager_(manager) {}

    QCoro::Task<std::optional<SystemPackageUpdate>> newerVersion() override {
        co_await QCoro::sleepFor(1ms);
        co_return manager_.newer;
    }
    QCoro::Task<> install(SystemPackageUpdate update) override {
        if (manager_.onInstall) {
            manager_.onInstall();
        }
        co_await QCoro::sleepFor(5ms);
        if (manager_.installFails) {
            throw AppError(QStringLiteral("refused by polkit"));
        }
        manager_.installed.push_back(update.version);
        manager_.newer.reset();
        manager_.replaced = true;
    }
    bool programReplaced() const override { return manager_.replaced; }
    bool restart() override {
        ++manager_.restarts;
        if (manager_.onRestart) {
            manager_.onRestart();
        }
        return manager_.restartStarts;
    }

private:
    PackageManager& manager_;
};

const SystemPackageUpdate kNext{QStringLiteral("pellix-print;1.0.0+2;amd64;pellix"),
                                QStringLiteral("1.0.0+2")};

class SystemPackageWorkflowTest : public UpdateWorkflowTest {
public:
    UpdateState& packaged() {
        if (!packaged_) {
            host.info.set("system_updates", engine::Value(true));
            packaged_ = std::make_unique<UpdateState>(
                std::make_unique<UpdateService>(
                    std::make_unique<NativeUpdateInstaller>(messenger, fromHost),
                    serviceSettings()),
                print(), state(), std::make_unique<TestSystemUpdates>(manager));
        }
        return *packaged_;
    }

    UpdateBannerView banner() {
        return UpdateBannerView::of(UpdateBannerView::inputOf(packaged()));
    }

    bool locked() { return state().updateLocked() && print().updateLocked(); }

    PackageManager manager;
    std::unique_ptr<UpdateState> packaged_;
};

TEST_F(SystemPackageWorkflowTest, WithoutANewerVersionTheSystemsUpdatesAreAllThereIs) {
    run(packaged().check());
    EXPECT_TRUE(packaged().systemUpdates());
    EXPECT_FALSE(packaged().systemRelease());
    EXPECT_EQ(banner().text, UpdateState::systemUpdatesText());
    EXPECT_EQ(banner().action, UpdateBannerView::Action::None);
    run(packaged().start());
    EXPECT_FALSE(packaged().waiting());
    EXPECT_TRUE(manager.installed.empty());
    EXPECT_TRUE(simulator_.releaseFeed().requests().empty());
}

TEST_F(SystemPackageWorkflowTest, TheNewerVersionIsInstalledUnderTheLocksThenARestartIsAsked) {
    manager.newer = kNext;
    run(packaged().check());
    EXPECT_EQ(banner().text, QStringLiteral("Pellix Print 1.0.0+2 est disponible."));
    EXPECT_EQ(banner().action, UpdateBannerView::Action::Start);
    EXPECT_EQ(banner().actionLabel, QStringLiteral("Mettre à jour"));

    // The relay engine is not initialised yet: the installation waits, as the release's does.
    bool lockedAtInstall = false;
    QString statusAtInstall;
    manager.onInstall = [&] {
        lockedAtInstall = locked();
        statusAtInstall = banner().text;
    };
    run(packaged().start());
    EXPECT_TRUE(packaged().waiting());
    EXPECT_TRUE(banner().later);
    EXPECT_TRUE(manager.installed.empty());
    EXPECT_EQ(host.count("prepare"), 0);

    run(state().initialize());
    ASSERT_TRUE(test::waitUntil([&] { return !packaged().installing(); }));
    EXPECT_EQ(manager.installed, std::vector<QString>{kNext.version});
    EXPECT_TRUE(lockedAtInstall);
    EXPECT_EQ(statusAtInstall, UpdateState::systemInstallingText(kNext.version));
    EXPECT_FALSE(state().updateLocked());
    EXPECT_FALSE(print().updateLocked());
    EXPECT_FALSE(packaged().message());
    // Nothing of the release feed's installation ran.
    EXPECT_EQ(host.count("verify"), 0);
    EXPECT_EQ(host.count("installUpdate"), 0);

    // The program on disk is the new one: the banner asks for a restart.
    EXPECT_TRUE(packaged().restartNeeded());
    EXPECT_EQ(banner().text, QStringLiteral("Pellix Print a été mis à jour. Redémarrez-le pour "
                                            "utiliser la nouvelle version."));
    EXPECT_EQ(banner().action, UpdateBannerView::Action::Restart);
    EXPECT_EQ(banner().actionLabel, QStringLiteral("Redémarrer"));
    EXPECT_TRUE(banner().actionEnabled);

    bool lockedAtRestart = false;
    manager.onRestart = [&] { lockedAtRestart = locked(); };
    UpdateBannerModel model;
    model.setUpdateState(&packaged());
    model.activate();
    EXPECT_EQ(manager.restarts, 1);
    EXPECT_TRUE(lockedAtRestart);
    // The station is ending: nothing starts any more.
    EXPECT_TRUE(locked());
}

TEST_F(SystemPackageWorkflowTest, ARestartWaitsForIdlePrintingAndCanBePostponed) {
    // Replaced underneath the station by the system's own updates before it looked.
    manager.replaced = true;
    run(packaged().check());
    ASSERT_TRUE(packaged().restartNeeded());

    packaged().restart();
    EXPECT_TRUE(packaged().restartWaiting());
    EXPECT_EQ(banner().text, QStringLiteral("Redémarrage en attente de la fin des impressions et "
                                            "de leur synchronisation."));
    EXPECT_TRUE(banner().later);
    EXPECT_EQ(banner().action, UpdateBannerView::Action::None);
    packaged().cancelWaiting();
    EXPECT_FALSE(packaged().restartWaiting());
    EXPECT_EQ(banner().action, UpdateBannerView::Action::Restart);

    packaged().restart();
    EXPECT_EQ(manager.restarts, 0);
    run(state().initialize());
    EXPECT_EQ(manager.restarts, 1);
}

TEST_F(SystemPackageWorkflowTest, FailuresGiveThePrintingBack) {
    run(state().initialize());
    manager.newer = kNext;
    manager.installFails = true;
    run(packaged().check());
    run(packaged().start());
    ASSERT_TRUE(test::waitUntil([&] { return !packaged().installing(); }));
    EXPECT_FALSE(state().updateLocked());
    EXPECT_FALSE(print().updateLocked());
    EXPECT_EQ(packaged().message(), UpdateState::installFailedText());
    EXPECT_FALSE(packaged().restartNeeded());
    // The offer stays, to try again.
    EXPECT_EQ(banner().text, UpdateState::installFailedText());
    EXPECT_EQ(banner().action, UpdateBannerView::Action::Start);

    // A restart that cannot be arranged leaves the station running and says so.
    manager.replaced = true;
    packaged().lookForReplacedProgram();
    ASSERT_TRUE(packaged().restartNeeded());
    manager.restartStarts = false;
    packaged().restart();
    EXPECT_EQ(manager.restarts, 1);
    EXPECT_FALSE(state().updateLocked());
    EXPECT_FALSE(print().updateLocked());
    EXPECT_EQ(packaged().message(), UpdateState::restartFailedText());
}

TEST_F(SystemPackageWorkflowTest, AnUpgradeByTheSystemEndsTheOfferAndItsWait) {
    manager.newer = kNext;
    run(packaged().check());
    run(packaged().start());
    ASSERT_TRUE(packaged().waiting());

    // apt upgraded the package meanwhile.
    manager.replaced = true;
    packaged().lookForReplacedProgram();
    EXPECT_FALSE(packaged().waiting());
    EXPECT_FALSE(packaged().systemRelease());
    EXPECT_EQ(banner().action, UpdateBannerView::Action::Restart);
    run(state().initialize());
    EXPECT_TRUE(manager.installed.empty());
    EXPECT_EQ(manager.restarts, 0);
}

TEST(StationPackageUpdate, OnlyTheStationsPackage) {
    const struct {
        const char* id;
        const char* version; // nullptr: not ours
    } cases[] = {
        {"pellix-print;1.0.0+2;amd64;pellix", "1.0.0+2"},
        {"pellix-print;1.0.0+2;amd64;", "1.0.0+2"},
        {"pellix-print-dbgsym;1.0.0+2;amd64;pellix", nullptr},
        {"libc6;2.36-9;amd64;debian", nullptr},
        {"pellix-print;;amd64;pellix", nullptr},
        {"pellix-print;1.0.0+2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<SystemPackageUpdate> found =
            stationPackageUpdate(QString::fromUtf8(c.id));
        if (c.version == nullptr) {
            EXPECT_FALSE(found) << c.id;
        } else {
            ASSERT_TRUE(found) << c.id;
            EXPECT_EQ(found->version, QString::fromUtf8(c.version));
            EXPECT_EQ(found->packageId, QString::fromUtf8(c.id));
        }
    }
}

TEST(RunningProgram, TheKernelMarksAReplacedFile) {
    const RunningProgram same = RunningProgram::of(QStringLiteral("/usr/bin/pellix-print"));
    EXPECT_FALSE(same.replaced);
    EXPECT_EQ(same.path, QStringLiteral("/usr/bin/pellix-print"));
    const RunningProgram replaced =
        RunningProgram::of(QStringLiteral("/usr/bin/pellix-print (deleted)"));
    EXPECT_TRUE(replaced.replaced);
    EXPECT_EQ(replaced.path, QStringLiteral("/usr/bin/pellix-print"));
}

TEST(PackageKitUpdates, SeesItsProgramReplacedTheWayPackageManagersReplaceIt) {
    // A running program, then its file replaced as dpkg does it: a new file renamed over it.
    test::TempDir folder;
    const QString program = QString::fromStdString((folder.path() / "station").string());
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QProcess running;
    running.start(program, {QStringLiteral("60")});
    ASSERT_TRUE(running.waitForStarted());
    const QString exeLink = QStringLiteral("/proc/%1/exe").arg(running.processId());
    PackageKitUpdates updates(QDBusConnection(QStringLiteral("none")), exeLink);
    EXPECT_FALSE(updates.programReplaced());

    const QString next = program + QStringLiteral(".dpkg-new");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), next));
    ASSERT_EQ(
        std::rename(QFile::encodeName(next).constData(), QFile::encodeName(program).constData()),
        0);
    EXPECT_TRUE(updates.programReplaced());

    // Removed rather than replaced: nothing to start again.
    ASSERT_TRUE(QFile::remove(program));
    EXPECT_FALSE(updates.programReplaced());
    running.kill();
    running.waitForFinished();
}

// Against the real packagekitd on a private system bus, with the station's package installed
// from a loopback repository that holds a newer version: tools/test-repository.sh sets it up and
// runs this test with the version it published.
TEST(PackageKitOnTheSystemBus, FindsAndInstallsTheNewerVersion) {
    const QString expected = qEnvironmentVariable("PELLIX_PACKAGEKIT_NEWER_VERSION");
    if (expected.isEmpty()) {
        GTEST_SKIP() << "needs packagekitd and a repository (tools/test-repository.sh)";
    }
    PackageKitUpdates updates;
    const std::optional<SystemPackageUpdate> found = run(updates.newerVersion());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, expected);
    EXPECT_TRUE(
        found->packageId.startsWith(QStringLiteral("pellix-print;") + expected + QLatin1Char(';')));
    run(updates.install(*found));
    EXPECT_FALSE(run(updates.newerVersion()));
}

TEST(PackageKitUpdates, WithoutASystemBusNothingIsSaid) {
    // A bus address that nothing answers: the station says nothing and carries on.
    const QDBusConnection bus = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/pellix-test-bus"), QStringLiteral("pellix-none"));
    PackageKitUpdates updates(bus, QStringLiteral("/nonexistent/exe"));
    EXPECT_FALSE(run(updates.newerVersion()));
    EXPECT_FALSE(updates.programReplaced());
    EXPECT_FALSE(updates.restart());
    QDBusConnection::disconnectFromBus(QStringLiteral("pellix-none"));
}

} // namespace
} // namespace pellix::app::testing
