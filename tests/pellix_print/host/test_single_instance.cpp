/*
 * Tests the single-instance pieces inside the test process: which argument a second start hands
 * over, when help is answered, the handover between a listening SingleInstance and a second one on
 * the same runtime folder, and where activation tokens come from and are put. SingleInstanceTest
 * builds a station that must take the Station role and listen, and records each activated signal
 * as a link and token pair in received. A second object on the same folder then takes SecondStart
 * and calls forward, and the test waits for received to fill. Tests that read or write the
 * environment set and restore variables through ScopedVariable.
 */
#include "pellix_print/host/single_instance.h"
#include "pellix_print/host/station_options.h"
#include "pellix_print/host/window_activation.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pellix::host {
namespace {

// Expected: the first argument whose scheme is pellixprint in any letter case, whatever comes
// before or after it; other schemes, a bare "pellixprint" or no arguments give an empty link.
TEST(HandOverLink, IsTheFirstPellixPrintArgumentWhateverElseCameWithIt) {
    const struct {
        QStringList arguments;
        QString link;
    } cases[] = {
        {{QStringLiteral("-platform"), QStringLiteral("offscreen"),
          QStringLiteral("pellixprint://connect?instance=a"),
          QStringLiteral("pellixprint://connect?instance=b")},
         QStringLiteral("pellixprint://connect?instance=a")},
        {{QStringLiteral("--no-such-option"), QStringLiteral("PellixPrint://connect?x=1")},
         QStringLiteral("PellixPrint://connect?x=1")},
        {{QStringLiteral("--virtual-printer"), QStringLiteral("/tmp/p"), QStringLiteral("other")},
         QString()},
        {{QStringLiteral("https://connect?instance=a"), QStringLiteral("pellixprint")}, QString()},
        {{}, QString()},
    };
    for (const auto& [arguments, link] : cases) {
        // A failing case prints its arguments joined by spaces.
        EXPECT_EQ(handOverLink(arguments), link) << arguments.join(QLatin1Char(' ')).toStdString();
    }
}

TEST(AnswerHelp, OnlyForTheHelpOptionsBeforeTheEndOfOptions) {
    // No help option, or a help option after "--", answers nothing; "-h" after Qt's "-platform x"
    // pair answers 0.
    EXPECT_FALSE(answerHelp({QStringLiteral("-platform"), QStringLiteral("offscreen")}));
    EXPECT_FALSE(answerHelp({QStringLiteral("--"), QStringLiteral("--help")}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(answerHelp({QStringLiteral("-platform"), QStringLiteral("x"), QStringLiteral("-h")}),
              0);
    const std::string help = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(help.find("--virtual-printer"), std::string::npos);
    // The command a person types, as installed; never the build's file name.
    EXPECT_NE(help.find("Usage: pellix-print "), std::string::npos) << help;
    EXPECT_EQ(help.find("pellix_print"), std::string::npos) << help;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // Every call gives the same temp/run path, so the station and the second start meet at one
    // lock and socket.
    QString folder() const {
        const QString path = QString::fromStdString((temp.path() / "run").string());
        QDir().mkpath(path);
        return path;
    }

    // A station listening, and what later starts handed it.
    std::unique_ptr<SingleInstance> listeningStation() {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        auto station = std::make_unique<SingleInstance>(folder());
        EXPECT_EQ(station->acquire(), SingleInstance::Role::Station);
        EXPECT_TRUE(station->listen());
        QObject::connect(station.get(), &SingleInstance::activated,
                         [this](const QString& link, const QString& token) {
                             received.emplace_back(link, token);
                         });
        return station;
    }

    test::TempDir temp;
    std::vector<std::pair<QString, QString>> received;
};

TEST_F(SingleInstanceTest, ASecondStartHandsOverItsLinkAndActivationToken) {
    const auto station = listeningStation();
    SingleInstance second(folder());
    ASSERT_EQ(second.acquire(), SingleInstance::Role::SecondStart);
    const QString link = QStringLiteral("pellixprint://connect?instance=a&pairing_token=x");
    // A link with a token, then an empty link without one; both must arrive in this order, the
    // second as two empty strings.
    ASSERT_TRUE(second.forward(link, QStringLiteral("gnome-shell/Terminal/1234-5-host_TIME42")));
    ASSERT_TRUE(second.forward(QString()));
    ASSERT_TRUE(test::waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0],
              std::make_pair(link, QStringLiteral("gnome-shell/Terminal/1234-5-host_TIME42")));
    EXPECT_EQ(received[1], std::make_pair(QString(), QString()));
}

TEST_F(SingleInstanceTest, ATokenThatCannotBeOneIsDropped) {
    const auto station = listeningStation();
    SingleInstance second(folder());
    ASSERT_EQ(second.acquire(), SingleInstance::Role::SecondStart);
    // A token with a space, and one of 1025 characters, are replaced by empty ones while their
    // links still arrive.
    ASSERT_TRUE(second.forward(QStringLiteral("pellixprint://a"), QStringLiteral("two words")));
    ASSERT_TRUE(second.forward(QStringLiteral("pellixprint://b"), QString(1025, QLatin1Char('t'))));
    ASSERT_TRUE(test::waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], std::make_pair(QStringLiteral("pellixprint://a"), QString()));
    EXPECT_EQ(received[1], std::make_pair(QStringLiteral("pellixprint://b"), QString()));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    // old_ is read before any change, and had_ is needed because qgetenv gives an empty value both
    // for an unset variable and for one set to nothing; a null value means unset.
    ScopedVariable(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)) {
        had_ = qEnvironmentVariableIsSet(name);
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    ~ScopedVariable() {
        // Puts back the exact earlier state: the old value when the variable existed, unset
        // otherwise.
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    const char* name_;
    QByteArray old_;
    bool had_ = false;
};

TEST(StartActivationToken, IsWaylandsTokenElseTheX11StartupIdentifier) {
    {
        // With both set the Wayland token wins; with XDG_ACTIVATION_TOKEN unset the X11 startup
        // identifier is used.
        const ScopedVariable wayland("XDG_ACTIVATION_TOKEN", "wl-token");
        const ScopedVariable x11("DESKTOP_STARTUP_ID", "host-1_TIME7");
        EXPECT_EQ(SingleInstance::startActivationToken(), QStringLiteral("wl-token"));
    }
    {
        const ScopedVariable wayland("XDG_ACTIVATION_TOKEN", QByteArray());
        const ScopedVariable x11("DESKTOP_STARTUP_ID", "host-1_TIME7");
        EXPECT_EQ(SingleInstance::startActivationToken(), QStringLiteral("host-1_TIME7"));
    }
}

// Qt's Wayland plug-in takes the token from the environment at the activation request.
TEST(UseActivationToken, PutsTheTokenWhereQtsWaylandPluginTakesIt) {
    // Cleared first so any value seen afterwards was set by useActivationToken.
    const ScopedVariable cleared("XDG_ACTIVATION_TOKEN", QByteArray());
    // A non-Wayland platform or an empty token answers false and leaves the variable unset;
    // "wayland-egl" counts as Wayland and sets it to the token.
    EXPECT_FALSE(useActivationToken(QStringLiteral("t1"), QStringLiteral("xcb")));
    EXPECT_FALSE(useActivationToken(QString(), QStringLiteral("wayland")));
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
    EXPECT_TRUE(useActivationToken(QStringLiteral("t1"), QStringLiteral("wayland-egl")));
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), "t1");
}

} // namespace
} // namespace pellix::host
