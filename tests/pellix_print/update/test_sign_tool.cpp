/*
 * Checks the release signing tool end to end by running it as a child process on a test program in
 * a temporary folder. The sign and verify commands take their key, certificate and anchor files
 * from SigningKit, and each check reads the exit code and the exact first output line. The steps
 * run in order on the same file: unsigned, signed, checked against a wrong version, re-signed by
 * another publisher, re-signed by the publisher, run, reached through a symlink.
 */
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace pellix::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// An exit code of -1 with empty output is what runTool returns when the tool does not finish in
// time, so any expected code then fails.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Starts the binary at the path baked in as PELLIX_SIGN_TOOL, waits up to 60 seconds, and keeps
// only standard output.
ToolRun runTool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(PELLIX_SIGN_TOOL), arguments);
    if (!tool.waitForFinished(60000)) {
        return {};
    }
    return {tool.exitCode(), tool.readAllStandardOutput().toStdString()};
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

TEST(SignTool, SignsAReleaseThatTheVerifyCommandJudgesAsTheStationDoes) {
    const SigningKit& kit = SigningKit::instance();
    test::TempDir folder;
    const fs::path file = folder.path() / "pellix_print";
    writeBytes(file, program(nullptr, std::nullopt), true);

    // Signs `file` in place with the signer's key and certificate, recording `version`.
    const auto sign = [&](const Signer& signer, const char* version) {
        return runTool({QStringLiteral("sign"), QStringLiteral("--key"), q(signer.keyFile),
                        QStringLiteral("--cert"), q(signer.certificateFile),
                        QStringLiteral("--version"), QString::fromLatin1(version), q(file)});
    };
    // Extra options in `more` go before the path, so the file stays the last argument.
    const auto verify = [&](const fs::path& path, QStringList more = {}) {
        QStringList arguments = {QStringLiteral("verify"), QStringLiteral("--anchors"),
                                 q(kit.rootFile), QStringLiteral("--publisher"),
                                 QStringLiteral("KELMORAN")};
        arguments += more;
        arguments.append(q(path));
        return runTool(arguments);
    };

    // unsigned
    ToolRun run = verify(file);
    // Exit code 1 means the file was refused.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Signature KELMORAN invalide ou non verifiable.\n");

    ASSERT_EQ(sign(kit.publisher, "1.0.1+2").exitCode, 0);
    // Signing keeps the owner's execute bit, which the run further down needs.
    EXPECT_TRUE((fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none);
    run = verify(file);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "accepted: signed by KELMORAN, version 1.0.1+2\n");
    // The file was signed as 1.0.1+2, so asking for 1.0.1+3 must be refused.
    run = verify(file, {QStringLiteral("--version"), QStringLiteral("1.0.1+3")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Le fichier ne correspond pas a la version annoncee.\n");

    // signing again replaces the signature and the version
    const auto size = fs::file_size(file);
    ASSERT_EQ(sign(kit.otherPublisher, "1.0.1+3").exitCode, 0);
    // The size stays within 64 bytes of the first signed size, so the second sign replaces the old
    // signature rather than adding another after it.
    EXPECT_NEAR(static_cast<double>(fs::file_size(file)), static_cast<double>(size), 64.0);
    run = verify(file);
    // A valid signature from a different publisher gets the same refusal as no signature.
    EXPECT_EQ(run.output, "Signature KELMORAN invalide ou non verifiable.\n");
    ASSERT_EQ(sign(kit.publisher, "1.0.1+3").exitCode, 0);
    EXPECT_EQ(verify(file).output, "accepted: signed by KELMORAN, version 1.0.1+3\n");

    // the signed program still runs
    QProcess signedProgram;
    // Exit 0 shows that the bytes appended after the program do not stop it from running.
    signedProgram.start(q(file), {});
    ASSERT_TRUE(signedProgram.waitForFinished(10000));
    EXPECT_EQ(signedProgram.exitCode(), 0);

    // a link on the way
    fs::create_symlink(file, folder.path() / "link");
    // The link leads to a validly signed file, yet the path is refused because it passes through a
    // link.
    EXPECT_EQ(verify(folder.path() / "link").output, "Lien ou chemin de mise a jour refuse.\n");

    // usage errors
    EXPECT_EQ(runTool({QStringLiteral("sign"), q(file)}).exitCode, 2);
    EXPECT_EQ(runTool({QStringLiteral("nothing")}).exitCode, 2);
}

} // namespace
} // namespace pellix::update
