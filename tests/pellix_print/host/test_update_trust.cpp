#include "pellix_print/host/update_trust.h"

#include <gtest/gtest.h>

namespace pellix::host {
namespace {

// The station's main passes its build mode (a test build or not) to this decision; a test build
// cannot be a release build, so the release side is checked here, on the decision itself.
TEST(TrustedAuthorities, TheCommandLinesAuthoritiesNeverReachAReleaseBuildsUpdates) {
    const QList<QSslCertificate> given = {QSslCertificate()};
    struct Case {
        const char* what;
        QList<QSslCertificate> fromCommandLine;
        bool testBuild;
        std::optional<QList<QSslCertificate>> updates;
    };
    const std::vector<Case> cases = {
        {"release build, --trust-ca given", given, false, QList<QSslCertificate>()},
        {"release build, none given", {}, false, QList<QSslCertificate>()},
        {"test build, --trust-ca given", given, true, std::nullopt},
        {"test build, none given", {}, true, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const TrustedAuthorities trusted =
            trustedAuthorities(testCase.fromCommandLine, testCase.testBuild);
        EXPECT_EQ(trusted.relay, testCase.fromCommandLine);
        EXPECT_EQ(trusted.updates, testCase.updates);
    }
}

} // namespace
} // namespace pellix::host
