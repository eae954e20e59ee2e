/*
 * Tests the update installer check: an InstallerVerifier over a LinuxVerificationSystem whose
 * AppendedSignatureVerifier trusts only the test root, with running version 1.0.0+1 and the kit's
 * publisher. Each case stages bytes as installer.exe in one staging folder and announces them in
 * an InstallerRequest. It then expects either an InstallerFile or an exact refusal text. The cases
 * cover the request's path, size, digest and version, links and file kinds, and locks. They also
 * cover the appended signature and its signer, the ELF version note, a swap on disk after opening,
 * and starting the verified bytes under each vm.memfd_noexec setting.
 */
#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/elf_version_note.h"
#include "pellix_print/platform/linux/linux_installation.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellix::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The version the verifier treats as running; requests must announce a later one such as
// kNewVersion.
constexpr const char* kOwnVersion = "1.0.0+1";
constexpr const char* kNewVersion = "1.0.1+2";
// The shared refusal for signature and signer failures below; of the signer cases only a missing
// common name has its own text.
const std::string kSignatureRefused = "Signature KELMORAN invalide ou non verifiable.";

// A user's data folder with one staging folder, and the verification as the station runs it,
// trusting the test root.
class Verification {
public:
    // Members are built in declaration order: the session folder, the paths under it, the
    // signature checker trusting the test root, the system that finds the data folder through the
    // callback, and the verifier. The staging folder is made at once; the installer appears only
    // when stage is called.
    Verification()
        : data(session.path() / "data")
        , staging(data / "PellixPrint" / "updates" / "{0E3C1D1A-6F0B-4C39-9B7E-2F6E0D6F3A11}")
        , installer(staging / "installer.exe")
        , signatures(SigningKit::instance().rootPem)
        , system(signatures, [this] { return data; })
        , verifier(system, kOwnVersion, kPublisher) {
        fs::create_directories(staging);
    }

    // Places the bytes as the installer and answers the request that announces them.
    InstallerRequest stage(const std::vector<std::uint8_t>& bytes,
                           const std::string& version = kNewVersion) {
        // The request announces exactly the bytes written: their SHA-256 in hex, their count and
        // the given version, so any later change on disk shows as a mismatch.
        writeBytes(installer, bytes);
        return InstallerRequest{installer.string(), sha256Hex(bytes),
                                static_cast<std::int64_t>(bytes.size()), version};
    }

    // Returns the OperationError text, or "accepted" when verifyInstaller returns. The
    // InstallerFile it returns is dropped at once, releasing its hold on the file.
    std::string refusal(const InstallerRequest& request) {
        try {
            verifier.verifyInstaller(request);
        } catch (const printing::OperationError& error) {
            return error.text();
        }
        return "accepted";
    }

    test::TempDir session;
    fs::path data;
    fs::path staging;
    fs::path installer;
    platform::AppendedSignatureVerifier signatures;
    platform::LinuxVerificationSystem system;
    InstallerVerifier verifier;
};

// A release as the verifier accepts it: the ELF program with the new version note, signed by the
// trusted publisher unless another signer is given.
std::vector<std::uint8_t> release(const Signer& signer = SigningKit::instance().publisher,
                                  const std::string& version = kNewVersion) {
    return program(&signer, version);
}

// Tries an exclusive non-blocking flock through a fresh descriptor; EWOULDBLOCK means another
// descriptor holds a lock, such as the verifier's. A lock that is taken is dropped by the close.
// If the open fails, the descriptor is -1 and flock fails with another errno, so the result is
// false.
bool lockedAgainstWriters(const fs::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool refused = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return refused;
}

TEST(InstallerVerification, AcceptsASignedReleaseAndHoldsItLockedWhileOpen) {
    Verification verification;
    const InstallerRequest request = verification.stage(release());
    {
        std::unique_ptr<InstallerFile> file = verification.verifier.verifyInstaller(request);
        ASSERT_NE(file, nullptr);
        // The open InstallerFile keeps a lock that refuses an exclusive locker. A second
        // verification below still succeeds while it is held, so the lock is a shared one.
        EXPECT_TRUE(lockedAgainstWriters(verification.installer));
        // another verification reads it at the same time
        EXPECT_NE(verification.verifier.verifyInstaller(request), nullptr);
    }
    // Both InstallerFiles are destroyed at the end of the block, and with them every lock.
    EXPECT_FALSE(lockedAgainstWriters(verification.installer));
}

TEST(InstallerVerification, RefusesWhatTheRequestGetsWrongBeforeOpeningTheFile) {
    struct Case {
        const char* name;
        std::function<void(InstallerRequest&, const Verification&)> change;
        std::string expected;
    };
    // Each case starts from a valid request for a valid release and spoils one field, so the
    // refusal comes from that field alone. Paths that are relative, hold . or .. elements, differ
    // in case, sit at another depth, end in a separator, or hold a NUL or bytes that are not UTF-8
    // are refused. Size 0 and 104857601, that is 100 × 1048576 + 1, are refused, and so is a
    // digest in upper case or one digit short. Versions must carry a build part, stay in range and
    // be newer than the running one.
    const std::vector<Case> cases = {
        {"relative path",
         [](InstallerRequest& r, const Verification&) { r.path = "updates/x/installer.exe"; },
         "Emplacement de mise a jour refuse."},
        {"dot-dot element",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.staging / ".." / v.staging.filename() / "installer.exe").string();
         },
         "Emplacement de mise a jour refuse."},
        {"dot element",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.staging / "." / "installer.exe").string();
         },
         "Emplacement de mise a jour refuse."},
        {"name differs in case",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.staging / "Installer.exe").string();
         },
         "Emplacement de mise a jour refuse."},
        {"in the update folder itself",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.staging.parent_path() / "installer.exe").string();
         },
         "Emplacement de mise a jour refuse."},
        {"two levels below the update folder",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.staging / "deeper" / "installer.exe").string();
         },
         "Emplacement de mise a jour refuse."},
        {"update folder spelt in another case",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.data / "PellixPrint" / "Updates" / v.staging.filename() / "installer.exe")
                          .string();
         },
         "Emplacement de mise a jour refuse."},
        {"trailing separator",
         [](InstallerRequest& r, const Verification& v) { r.path = v.installer.string() + "/"; },
         "Emplacement de mise a jour refuse."},
        {"a NUL that would cut the path the system opens",
         [](InstallerRequest& r, const Verification& v) {
             // The NUL sits inside the std::string, so an open taking a C string would see only
             // the staging folder.
             r.path = v.staging.string() + std::string(1, '\0') + "/installer.exe";
         },
         "Emplacement de mise a jour refuse."},
        {"a path that is not UTF-8",
         [](InstallerRequest& r, const Verification& v) {
             r.path = (v.staging.parent_path() / "\xC0\xAF" / "installer.exe").string();
         },
         "Emplacement de mise a jour refuse."},
        {"size 0", [](InstallerRequest& r, const Verification&) { r.byteSize = 0; },
         "Empreinte ou taille invalide."},
        {"size above 100 MiB",
         [](InstallerRequest& r, const Verification&) { r.byteSize = 104857601; },
         "Empreinte ou taille invalide."},
        {"digest in upper case",
         [](InstallerRequest& r, const Verification&) {
             for (char& c : r.sha256) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
         },
         "Empreinte ou taille invalide."},
        {"digest one digit short",
         [](InstallerRequest& r, const Verification&) { r.sha256.pop_back(); },
         "Empreinte ou taille invalide."},
        {"the running version again",
         [](InstallerRequest& r, const Verification&) { r.version = kOwnVersion; },
         "Retour de version refuse."},
        {"an older version",
         [](InstallerRequest& r, const Verification&) { r.version = "0.9.9+99"; },
         "Retour de version refuse."},
        {"a version without build",
         [](InstallerRequest& r, const Verification&) { r.version = "1.0.1"; },
         "Version invalide."},
        {"a version out of range",
         [](InstallerRequest& r, const Verification&) { r.version = "1.0.65536+0"; },
         "Version hors limite."},
    };
    // A fresh Verification per case, so one case's changes never reach the next.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Verification verification;
        InstallerRequest request = verification.stage(release());
        testCase.change(request, verification);
        EXPECT_EQ(verification.refusal(request), testCase.expected);
    }
}

TEST(InstallerVerification, RefusesALinkInEachPositionOfThePath) {
    // Each case moves one element of the path aside and puts a link to it in its place.
    struct Case {
        const char* name;
        std::function<fs::path(const Verification&)> element;
    };
    const std::vector<Case> cases = {
        {"the data folder", [](const Verification& v) { return v.data; }},
        {"PellixPrint", [](const Verification& v) { return v.data / "PellixPrint"; }},
        {"the update folder", [](const Verification& v) { return v.staging.parent_path(); }},
        {"the staging folder", [](const Verification& v) { return v.staging; }},
        {"the installer", [](const Verification& v) { return v.installer; }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Verification verification;
        const InstallerRequest request = verification.stage(release());
        const fs::path element = testCase.element(verification);
        // The element is renamed to moved-aside and a symbolic link to it takes its place, so the
        // path still reaches the same file through the link. Each case has its own session, so the
        // name is always free.
        const fs::path moved = verification.session.path() / "moved-aside";
        fs::rename(element, moved);
        fs::create_symlink(moved, element);
        EXPECT_EQ(verification.refusal(request), "Lien ou chemin de mise a jour refuse.");
    }
}

TEST(InstallerVerification, RefusesWhatIsNoReadableRegularFile) {
    Verification verification;
    InstallerRequest request = verification.stage(release());
    fs::remove(verification.installer);
    // A missing installer gets the link-or-path refusal, not the inaccessible one.
    EXPECT_EQ(verification.refusal(request), "Lien ou chemin de mise a jour refuse.");

    fs::create_directory(verification.installer);
    // A directory at the installer's name is refused as inaccessible.
    EXPECT_EQ(verification.refusal(request), "Fichier de mise a jour inaccessible.");
    fs::remove(verification.installer);

    ASSERT_EQ(::mkfifo(verification.installer.c_str(), 0600), 0);
    // A FIFO is refused too, and the check returns rather than waiting for a writer to appear.
    EXPECT_EQ(verification.refusal(request), "Fichier de mise a jour inaccessible.");
    fs::remove(verification.installer);

    // held exclusively by someone writing it
    request = verification.stage(release());
    // The file is re-staged after the removals, then opened read-write and locked exclusively, as
    // a writer would hold it. Verification refuses while the lock is held and accepts once the
    // descriptor closes.
    const int writer = ::open(verification.installer.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    EXPECT_EQ(verification.refusal(request), "Fichier de mise a jour inaccessible.");
    ::close(writer);
    EXPECT_EQ(verification.refusal(request), "accepted");
}

TEST(InstallerVerification, RefusesFilesThatAreNotTheAnnouncedSignedRelease) {
    const SigningKit& kit = SigningKit::instance();
    struct Case {
        const char* name;
        std::function<InstallerRequest(Verification&)> stage;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one byte short",
         [](Verification& v) {
             // The request announces the full release, then the file on disk loses its last byte.
             // Size and digest both differ, and the size refusal shows that size is compared
             // first.
             std::vector<std::uint8_t> bytes = release();
             const InstallerRequest request = v.stage(bytes);
             bytes.pop_back();
             writeBytes(v.installer, bytes);
             return request;
         },
         "Taille incorrecte."},
        {"one byte changed",
         [](Verification& v) {
             std::vector<std::uint8_t> bytes = release();
             const InstallerRequest request = v.stage(bytes);
             // The size is unchanged and one bit in the middle is flipped, so only the digest
             // differs.
             bytes[bytes.size() / 2] ^= 0x01U;
             writeBytes(v.installer, bytes);
             return request;
         },
         "Empreinte SHA256 incorrecte."},
        {"unsigned", [](Verification& v) { return v.stage(program(nullptr, kNewVersion)); },
         kSignatureRefused},
        {"signed by another publisher",
         [&kit](Verification& v) { return v.stage(release(kit.otherPublisher)); },
         kSignatureRefused},
        {"organisation differs from the common name",
         [&kit](Verification& v) { return v.stage(release(kit.organisationDiffers)); },
         kSignatureRefused},
        {"certificate without a common name",
         [&kit](Verification& v) { return v.stage(release(kit.noCommonName)); }, "Editeur absent."},
        {"certificate not made for code signing",
         [&kit](Verification& v) { return v.stage(release(kit.noCodeSigning)); },
         kSignatureRefused},
        {"certificate from a root nobody trusts",
         [&kit](Verification& v) { return v.stage(release(kit.untrusted)); }, kSignatureRefused},
        {"bytes appended after the signature",
         [](Verification& v) {
             // The appended byte is part of what is announced, so size and digest match and only
             // the signature check can refuse.
             std::vector<std::uint8_t> bytes = release();
             bytes.push_back('x');
             return v.stage(bytes);
         },
         kSignatureRefused},
        {"a signed byte changed, announced as it is now",
         [](Verification& v) {
             std::vector<std::uint8_t> bytes = release();
             // Byte 100 lies in the signed program. The request announces the changed bytes, so
             // only the signature check can catch the change.
             bytes[100] ^= 0x01U;
             return v.stage(bytes);
         },
         kSignatureRefused},
        {"the signature cut short",
         [](Verification& v) {
             std::vector<std::uint8_t> bytes = release();
             // signedContentLength gives where the signed content ends; one byte ten bytes into
             // the signature is removed, and the request again announces the result.
             const std::size_t content = *platform::signedContentLength(bytes);
             bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(content) + 10,
                         bytes.begin() + static_cast<std::ptrdiff_t>(content) + 11);
             return v.stage(bytes);
         },
         kSignatureRefused},
        {"a version note that disagrees",
         [](Verification& v) {
             // The note says 1.0.1+1 while the request announces 1.0.1+2; a valid signature does
             // not make up for the mismatch.
             return v.stage(release(SigningKit::instance().publisher, "1.0.1+1"), kNewVersion);
         },
         "Le fichier ne correspond pas a la version annoncee."},
        {"no version note",
         [&kit](Verification& v) { return v.stage(program(&kit.publisher, std::nullopt)); },
         "Version de fichier absente."},
        {"no ELF program at all",
         [&kit](Verification& v) {
             // A signed shell script has no ELF note to read, so it gets the missing-version
             // refusal, not a signature one.
             const std::string script = "#!/bin/sh\nexit 0\n";
             return v.stage(
                 platform::appendSignature(std::vector<std::uint8_t>(script.begin(), script.end()),
                                           kit.publisher.keyPem, kit.publisher.certificatePem, {}));
         },
         "Version de fichier absente."},
        {"a version note of another name",
         [&kit](Verification& v) {
             // Built unsigned so the note can be edited, then signed afterwards, so signature,
             // size and digest are all valid and only the note's name differs.
             std::vector<std::uint8_t> bytes = program(nullptr, kNewVersion);
             // the note was added at the end: rename it to "Pellax"
             const std::string name = "Pellix";
             // find_end gives the last occurrence of the name, which is the note's since the note
             // was added at the end; found[4] is its fifth letter.
             auto found = std::find_end(bytes.begin(), bytes.end(), name.begin(), name.end());
             found[4] = 'a';
             return v.stage(platform::appendSignature(bytes, kit.publisher.keyPem,
                                                      kit.publisher.certificatePem, {}));
         },
         "Version de fichier invalide."},
    };
    // Each case stages into its own Verification and compares the refusal text.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Verification verification;
        const InstallerRequest request = testCase.stage(verification);
        EXPECT_EQ(verification.refusal(request), testCase.expected);
    }
}

// Swaps the installer on disk right after the verification opened it, as someone who can
// write in the user's update folder could.
class SwappingSystem : public platform::LinuxVerificationSystem {
public:
    using LinuxVerificationSystem::LinuxVerificationSystem;

    // Opens through the base class, then replaces the file on disk before returning it to the
    // verifier. In place rewrites the same file. Otherwise a second file is written and renamed
    // over the path.
    std::unique_ptr<InstallerFile> openInstaller(const std::string& path,
                                                 std::int64_t limit) override {
        std::unique_ptr<InstallerFile> file = LinuxVerificationSystem::openInstaller(path, limit);
        if (inPlace) {
            writeBytes(path, replacement); // the shared lock binds nobody
        } else {
            writeBytes(path + ".swap", replacement);
            fs::rename(path + ".swap", path);
        }
        return file;
    }

    // Bytes written in the installer's place; inPlace picks overwriting or renaming over.
    std::vector<std::uint8_t> replacement;
    bool inPlace = false;
};

TEST(InstallerVerification, ASwapAfterTheOpeningChangesNeitherWhatIsCheckedNorWhatStarts) {
    const SigningKit& kit = SigningKit::instance();
    // Signed by the publisher too, but another program (it fails) and another version.
    std::vector<std::uint8_t> other = readBytes("/bin/false");
    platform::setVersionNote(other, parseVersion("9.9.9+9"));
    other =
        platform::appendSignature(other, kit.publisher.keyPem, kit.publisher.certificatePem, {});
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place" : "renamed over");
        Verification verification;
        // The swapping system sees the same data folder and trusts the same root as the fixture's,
        // and a new verifier is built over it.
        SwappingSystem system(verification.signatures, [&] { return verification.data; });
        system.replacement = other;
        system.inPlace = inPlace;
        InstallerVerifier verifier(system, kOwnVersion, kPublisher);
        const std::vector<std::uint8_t> original = release(); // /bin/true, succeeds
        const InstallerRequest request = verification.stage(original);

        const std::unique_ptr<InstallerFile> file = verifier.verifyInstaller(request);
        ASSERT_NE(file, nullptr);
        // Verification succeeds although the disk now holds the replacement, so the check used the
        // bytes as they were at opening.
        EXPECT_EQ(readBytes(verification.installer), other);

        platform::LinuxInstallation installation{platform::InstallationFolders{}};
        const std::unique_ptr<Process> started =
            installation.launchVerified(*file, true, request.path, {"/S"});
        ASSERT_EQ(started->waitForEnd(std::chrono::seconds(30)), Process::Wait::ended);
        // Exit 0 from /bin/true, not 1 from /bin/false: what starts is what was checked, in both
        // swap modes.
        EXPECT_EQ(started->exitCode(), 0);
    }
}

// The side of the next test that runs in a PID namespace of its own, where it raised the
// kernel's vm.memfd_noexec: verifies a release and starts it as the helper does, and tells the
// outcome on standard output. Skipped unless the next test started it.
TEST(ExecutableMemory, VerifiesAndStartsUnderTheNamespacesSetting) {
    // Only the parent test sets PELLIX_TEST_MEMFD_NOEXEC; run on its own, this test does nothing.
    if (qEnvironmentVariableIsEmpty("PELLIX_TEST_MEMFD_NOEXEC")) {
        GTEST_SKIP() << "started by ExecutableMemory.ASealedInstallerStartsWhereverTheSystemAllows";
    }
    Verification verification;
    const InstallerRequest request = verification.stage(release());
    std::string outcome;
    try {
        const std::unique_ptr<InstallerFile> file = verification.verifier.verifyInstaller(request);
        platform::LinuxInstallation installation{platform::InstallationFolders{}};
        const std::unique_ptr<Process> started =
            installation.launchVerified(*file, true, request.path, {"/S"});
        // A start that has not ended within 30 s prints running; an ended process without an exit
        // code prints exit -1.
        outcome = started->waitForEnd(std::chrono::seconds(30)) == Process::Wait::ended
                      ? "exit " + std::to_string(started->exitCode().value_or(-1))
                      : "running";
    } catch (const std::exception& error) {
        // A failure in either verification or start prints the operation failure text, which the
        // parent compares.
        outcome = printing::operationFailureText(std::current_exception());
    }
    // The parent picks this line out of the child's output by its "outcome: " prefix.
    std::cout << "outcome: " << outcome << std::endl;
}

// vm.memfd_noexec 1 makes memory files unexecutable unless a program asks otherwise; 2 forbids
// asking. A namespace may only raise it, so each value is tried in a PID namespace of its own.
TEST(ExecutableMemory, ASealedInstallerStartsWhereverTheSystemAllows) {
    // The zeroed buffer and the size minus one keep the path NUL-terminated, since readlink adds
    // no terminator.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // With 1 the release must still start and exit 0; with 2 the start must fail with the refusal
    // text shown.
    const struct {
        const char* setting;
        std::string outcome;
    } cases[] = {
        {"1", "outcome: exit 0"},
        {"2", "outcome: Execution en memoire interdite par le systeme."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.setting);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PELLIX_TEST_MEMFD_NOEXEC"),
                           QString::fromLatin1(testCase.setting));
        // The child shell writes the setting to vm.memfd_noexec inside its new PID namespace. It
        // then replaces itself with this test program, filtered to the child test. $0 is the
        // program path and $1 the setting.
        child.setProcessEnvironment(environment);
        // 77: the kernel has no such setting, or this user may not make a namespace.
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("sh"),
                     QStringLiteral("-c"),
                     QStringLiteral("echo \"$1\" > /proc/sys/vm/memfd_noexec 2>/dev/null || exit "
                                    "77; exec \"$0\" "
                                    "--gtest_filter=ExecutableMemory."
                                    "VerifiesAndStartsUnderTheNamespacesSetting"),
                     QString::fromLocal8Bit(self), QString::fromLatin1(testCase.setting)});
        // Waits up to 120 s for the child to verify and start a release.
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
        // A failing exit without an outcome line means the namespace or the setting was
        // unavailable, so the test skips instead of failing. A failing exit after an outcome line
        // is still compared.
        if (child.exitCode() != 0 && !output.contains(QStringLiteral("outcome: "))) {
            GTEST_SKIP() << "no PID namespace with vm.memfd_noexec here (exit " << child.exitCode()
                         << ")";
        }
        // MultilineOption lets ^ and $ match at each line, so the outcome line is found among the
        // child's test output.
        const QRegularExpression line(QStringLiteral("^outcome: .*$"),
                                      QRegularExpression::MultilineOption);
        EXPECT_EQ(line.match(output).captured(0).toStdString(), testCase.outcome)
            << output.toStdString();
    }
}

TEST(InstallerVerification, ReadsTheVersionNoteThatEveryStationBuildCarries) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The test program is no station; the station program is built beside it.
    const fs::path station = fs::path(PELLIX_STATION_PATH);
    EXPECT_EQ(versionText(platform::readVersionNote(station.string())), PELLIX_APP_VERSION);
    // The test program carries no version note, so reading one from it throws.
    EXPECT_THROW(platform::readVersionNote(std::string(self)), printing::OperationError);
}

TEST(InstallerVerification, SettingTheVersionNoteTwiceRewritesItInPlace) {
    std::vector<std::uint8_t> bytes = program(nullptr, "1.2.3+4");
    const std::size_t size = bytes.size();
    // Setting the note again keeps the byte count, so the note is rewritten where it is rather
    // than added a second time.
    platform::setVersionNote(bytes, parseVersion("5.6.7+8"));
    EXPECT_EQ(bytes.size(), size);
    // Reading back gives the new version, not the first one.
    EXPECT_EQ(versionText(platform::readVersionNote(bytes)), "5.6.7+8");
}

} // namespace
} // namespace pellix::update
