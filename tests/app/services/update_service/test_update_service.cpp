// The release check and the installer download against the simulated update server over TLS.

#include "tests/app/services/update_service/update_fixtures.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <filesystem>
#include <fstream>

namespace pellix::app::testing {
namespace {

// These are the expected display texts. The last three are prefixes only: the text after them
// varies, so rows compare only a prefix.
const std::string kFeedUnavailable = "Exception: Recherche de mise à jour indisponible.";
const std::string kTooLarge = "Exception: Réponse trop volumineuse.";
const std::string kRefused = "Exception: Téléchargement refusé ou incomplet.";
const std::string kOutOfBounds = "Exception: Téléchargement hors limite.";
const std::string kIntegrity = "Exception: Intégrité de la mise à jour incorrecte.";
const std::string kTimeout = "Délai dépassé : ";
const std::string kClient = "Erreur de connexion : ";
const std::string kData = "Données invalides : ";

// A sim::Fault is built from JSON text, so each row states its fault the way the simulator reads
// it.
sim::Fault fault(const char* json) {
    return sim::Fault::fromJson(sim::Json::parse(json));
}

// Runs check() to completion. The result is "offer " plus the version, "none" when nothing is
// newer, or the display text of any failure.
std::string outcomeOf(UpdateService& service) {
    try {
        const std::optional<UpdateRelease> release = test::run(service.check());
        return release ? "offer " + release->version().toString().toStdString() : "none";
    } catch (...) {
        return displayText(std::current_exception());
    }
}

// A feed answer of exactly `size` bytes: the offer followed by spaces.
QByteArray paddedOffer(const sim::Json& offer, qsizetype size) {
    // JSON allows trailing whitespace, so the padded body still parses as the same offer while its
    // byte length is exactly the one asked for. The rows ask for 65536 and 65537, both above the
    // offer's own length.
    QByteArray body = QByteArray::fromStdString(offer.dump());
    body.append(QByteArray(size - body.size(), ' '));
    return body;
}

// A check sends one GET with the platform, arch, running version and channel in its query. The '+'
// of 1.0.0+1 is sent as %2B. The offer's address, size and digest must match the installer the
// simulator serves: the digest is the lower-case hex SHA-256 of those bytes.
TEST_F(UpdateServiceTest, CheckAsksTheFeedWithTheRunningVersion) {
    EXPECT_EQ(outcomeOf(service()), "offer 1.4.0+12");
    ASSERT_EQ(feed().requests().size(), 1u);
    const sim::HttpRequest& request = feed().requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/releases/latest");
    EXPECT_EQ(request.query, "platform=windows&arch=x64&current_version=1.0.0%2B1&channel=stable");
    EXPECT_EQ(service().platform(), QStringLiteral("windows"));
    EXPECT_FALSE(service().lastUpdateFailed());

    const UpdateRelease release = offeredRelease();
    EXPECT_EQ(release.downloadUrl().toString(QUrl::FullyEncoded),
              simulator_.address() +
                  QStringLiteral("/downloads/stable/PellixPrint-1.4.0%2B12.exe"));
    EXPECT_EQ(release.byteSize(), feed().release().installer.size());
    EXPECT_EQ(release.sha256(),
              QString::fromLatin1(
                  QCryptographicHash::hash(feed().release().installer, QCryptographicHash::Sha256)
                      .toHex()));

    // An up-to-date station is offered nothing.
    host.info.set("version", engine::Value("1.4.0+12"));
    // Once the running version equals the offered 1.4.0+12, the same answer is no longer newer,
    // and the check returns an empty optional instead of failing.
    EXPECT_EQ(outcomeOf(service()), "none");
}

// Each row sets a fault on the "release" route, compares only the start of the outcome, then
// clears the fault. A body of 65536 bytes is accepted and 65537 refused. The refusal holds even
// without a declared length, so the received bytes are counted. 600 nested brackets exceed the
// JSON reader's depth of 512.
TEST_F(UpdateServiceTest, CheckFailureRows) {
    const sim::Json offer = feed().offer();
    const struct {
        const char* name;
        sim::Fault fault;
        std::string outcome; // the display text, or its beginning
    } cases[] = {
        {"status 503", fault(R"({"status": 503, "error": "maintenance"})"), kFeedUnavailable},
        {"status 404", fault(R"({"status": 404, "body": ""})"), kFeedUnavailable},
        {"status 204", fault(R"({"status": 204, "body": ""})"), kFeedUnavailable},
        {"redirect", fault(R"({"redirect": "https://127.0.0.1/api/v1/releases/latest"})"),
         kFeedUnavailable},
        {"permanent redirect", fault(R"({"redirect": "/elsewhere", "status": 301})"),
         kFeedUnavailable},
        {"slow head", fault(R"({"head_delay_ms": 3000})"), kTimeout},
        {"stalled body", fault(R"({"stall_after_bytes": 10})"), kTimeout},
        {"stalled before the body", fault(R"({"stall_after_bytes": 0})"), kTimeout},
        {"body of 65536 bytes",
         fault(("{\"status\": 200, \"body\": " +
                sim::Json(paddedOffer(offer, 65536).toStdString()).dump() + "}")
                   .c_str()),
         "offer 1.4.0+12"},
        {"body of 65537 bytes",
         fault(("{\"status\": 200, \"body\": " +
                sim::Json(paddedOffer(offer, 65537).toStdString()).dump() + "}")
                   .c_str()),
         kTooLarge},
        {"oversized without a declared length",
         fault(R"({"body_size": 200000, "declared_length": -1})"), kTooLarge},
        // Each piece comes well within the gap limit, but the body outlasts its time.
        {"body still arriving", fault(R"({"drip_bytes": 10, "drip_interval_ms": 250})"), kTooLarge},
        {"not JSON", fault(R"({"status": 200, "body": "<html>"})"), kData},
        {"JSON array", fault(R"({"status": 200, "body": "[1, 2]"})"), kData},
        {"nested too deep",
         fault(("{\"status\": 200, \"body\": \"" + std::string(600, '[') + std::string(600, ']') +
                "\"}")
                   .c_str()),
         kData + "JSON imbriqué sur plus de 512 niveaux"},
        {"not an offer", fault(R"({"status": 200, "body": "{}"})"),
         "Exception: Réponse de mise à jour invalide."},
    };
    for (const auto& c : cases) {
        feed().setFault(QStringLiteral("release"), c.fault);
        const std::string outcome = outcomeOf(service());
        // The full outcome is streamed so a mismatch shows what came back, not only the prefix.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << outcome;
        feed().clearFaults();
    }
    // The service stays usable after every failure.
    EXPECT_EQ(outcomeOf(service()), "offer 1.4.0+12");
}

// Byte 0xE9 on its own is not valid UTF-8, so the Latin-1 "é" is refused with the encoding text
// rather than being read as some other character.
TEST_F(UpdateServiceTest, BodyMustBeUtf8) {
    sim::Fault latin1;
    latin1.status = 200;
    latin1.body = QByteArray("{\"notes\": \"caf\xe9\"}");
    feed().setFault(QStringLiteral("release"), latin1);
    EXPECT_EQ(outcomeOf(service()), kData + "réponse de mise à jour mal encodée.");

    // A whole offer followed by the first byte of a two-byte character: the answer ends inside
    // a character.
    sim::Fault cut;
    cut.status = 200;
    // 0xC3 starts a two-byte UTF-8 sequence with no byte after it. The text is the same as for the
    // Latin-1 byte, so the check sees a character cut short even after a complete offer.
    cut.body = QByteArray::fromStdString(feed().offer().dump()) + QByteArray("\xC3");
    feed().setFault(QStringLiteral("release"), cut);
    EXPECT_EQ(outcomeOf(service()), kData + "réponse de mise à jour mal encodée.");
}

// The body is truncated JSON that contains a key name. The parse failure's text must not quote any
// of it.
TEST_F(UpdateServiceTest, FailureTextsCarryNothingOfTheAnswer) {
    feed().setFault(QStringLiteral("release"),
                    fault(R"({"status": 200, "body": "{\"secret-token\": "})"));
    const std::string outcome = outcomeOf(service());
    EXPECT_EQ(outcome.find("secret"), std::string::npos) << outcome;
}

// Linux, Windows on arm64, macOS on x64 and an empty platform are not served, so check returns
// "none" without any request. The host's "last_result" is still read on each pass, and a value
// starting "failed;" sets lastUpdateFailed.
TEST_F(UpdateServiceTest, CheckOfAPlatformTheFeedDoesNotServeMakesNoRequest) {
    const struct {
        const char* platform;
        const char* arch;
    } cases[] = {{"linux", "x64"}, {"windows", "arm64"}, {"macos", "x64"}, {"", ""}};
    for (const auto& c : cases) {
        host.info.set("platform", engine::Value(c.platform));
        host.info.set("arch", engine::Value(c.arch));
        host.info.set("last_result", engine::Value("failed;0x80070005"));
        EXPECT_EQ(outcomeOf(service()), "none") << c.platform << "/" << c.arch;
        // Recorded although no request follows.
        EXPECT_TRUE(service().lastUpdateFailed());
        EXPECT_EQ(service().platform(), QString::fromUtf8(c.platform));
    }
    EXPECT_TRUE(feed().requests().empty());

    // Without a platform at all, and with a result that is no failure.
    host.info.erase("platform");
    host.info.set("last_result", engine::Value("ok;1.4.0+12"));
    EXPECT_EQ(outcomeOf(service()), "none");
    EXPECT_FALSE(service().platform());
    EXPECT_FALSE(service().lastUpdateFailed());
    EXPECT_TRUE(feed().requests().empty());
}

// An error from the host's "info" call surfaces as a channel error. Parse failures of the host's
// version pass through unchanged, and a version that is not text gives a data error. Each row
// restores the info map and clears the failures, so no row sees another's setup.
TEST_F(UpdateServiceTest, CheckFailsOnTheHostsAnswer) {
    const struct {
        const char* name;
        std::function<void(UpdateHostStub&)> setUp;
        std::string outcome;
    } cases[] = {
        {"info fails", [](UpdateHostStub& h) { h.failures["info"] = "indisponible"; },
         "Erreur du canal : indisponible"},
        {"invalid version", [](UpdateHostStub& h) { h.info.set("version", engine::Value("1.0")); },
         "Format invalide : Version invalide."},
        {"version out of range",
         [](UpdateHostStub& h) { h.info.set("version", engine::Value("1.0.0+70000")); },
         "Format invalide : Version hors limite."},
        {"version not a text",
         [](UpdateHostStub& h) { h.info.set("version", engine::Value(std::int64_t{1})); },
         kData + "réponse « info » : version attendue."},
    };
    for (const auto& c : cases) {
        UpdateHostStub& stub = host;
        const engine::ValueMap saved = stub.info;
        c.setUp(stub);
        EXPECT_EQ(outcomeOf(service()), c.outcome) << c.name;
        stub.info = saved;
        stub.failures.clear();
    }
    // "last_result" is recorded before the version is read.
    host.info.set("version", engine::Value("garbage"));
    host.info.set("last_result", engine::Value("failed;rollback"));
    // The version "garbage" makes the check fail, yet the failed result is recorded, and no
    // request reaches the feed because the version is needed to build the query.
    EXPECT_NE(outcomeOf(service()), "none");
    EXPECT_TRUE(service().lastUpdateFailed());
    EXPECT_TRUE(feed().requests().empty());
}

// With the extra CA certificates removed, TLS rejects the simulator's certificate. The second
// service gets a port from a listener that is closed again at once, so nothing answers there. Both
// cases give the connection-error prefix.
TEST_F(UpdateServiceTest, CheckFailsWithoutTheServersTrustOrConnection) {
    // The simulator's CA is not trusted: TLS refuses the server.
    UpdateServiceSettings untrusted = settings();
    untrusted.extraCaCertificates.clear();
    auto strict = makeService(untrusted);
    const std::string refused = outcomeOf(*strict);
    EXPECT_EQ(refused.substr(0, kClient.size()), kClient) << refused;

    // Nobody listens.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    UpdateServiceSettings nobody = settings();
    nobody.origin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    auto unreachable = makeService(nobody);
    const std::string outcome = outcomeOf(*unreachable);
    EXPECT_EQ(outcome.substr(0, kClient.size()), kClient) << outcome;
}

// The download asks the host to prepare a staging path, then writes the installer there and
// returns that same path. A second download gets a new path while the first file stays, which
// makes two staged files.
TEST_F(UpdateServiceTest, DownloadStoresTheInstallerWhereTheHostSays) {
    const UpdateRelease release = offeredRelease();
    const QString path = test::run(service().download(release));
    ASSERT_EQ(host.preparedPaths.size(), 1u);
    EXPECT_EQ(path.toStdString(), host.preparedPaths.front());
    QFile stored(path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), feed().release().installer);
    EXPECT_EQ(feed().requests().back().path, feed().downloadPath());

    // A second download goes into a new staging folder; the first stays.
    const QString second = test::run(service().download(release));
    EXPECT_NE(second, path);
    EXPECT_EQ(stagedFiles().size(), 2u);
}

// A declared length must equal byteSize exactly, though none is also accepted. More bytes than
// byteSize fail as out of bounds even without a declared length. Fewer or altered bytes fail the
// digest. Each row calls the host's prepare once, and no staged file remains afterwards, whatever
// the outcome.
TEST_F(UpdateServiceTest, DownloadFailureRows) {
    const UpdateRelease release = offeredRelease();
    const qint64 size = release.byteSize();
    // Formats a fault whose number comes from the release size, through QString::arg into %1.
    const auto sized = [](const char* format, qint64 value) {
        return sim::Fault::fromJson(
            sim::Json::parse(QString::fromUtf8(format).arg(value).toStdString()));
    };
    const struct {
        const char* name;
        sim::Fault fault;
        std::string outcome; // the display text, or its beginning
    } cases[] = {
        {"no declared length", fault(R"({"declared_length": -1})"), "success"},
        {"declared one byte more", sized(R"({"declared_length": %1})", size + 1), kRefused},
        {"declared one byte less", sized(R"({"declared_length": %1})", size - 1), kRefused},
        {"status 404", fault(R"({"status": 404, "error": "absent"})"), kRefused},
        {"status 500", fault(R"({"status": 500, "body": ""})"), kRefused},
        {"redirect", fault(R"({"redirect": "https://127.0.0.1/downloads/stable/a.exe"})"),
         kRefused},
        {"one byte longer", fault(R"({"extra_bytes": 1, "declared_length": -1})"), kOutOfBounds},
        {"much longer", fault(R"({"extra_bytes": 500000, "declared_length": -1})"), kOutOfBounds},
        {"one byte shorter", fault(R"({"missing_bytes": 1, "declared_length": -1})"), kIntegrity},
        {"shorter than declared", sized(R"({"missing_bytes": 1, "declared_length": %1})", size),
         kIntegrity},
        {"empty body", sized(R"({"missing_bytes": %1, "declared_length": -1})", size), kIntegrity},
        {"first byte changed", fault(R"({"change_byte_at": 0})"), kIntegrity},
        {"last byte changed", sized(R"({"change_byte_at": %1})", size - 1), kIntegrity},
        {"slow head", fault(R"({"head_delay_ms": 3000})"), kTimeout},
        {"stalled body", fault(R"({"stall_after_bytes": 1000})"), kTimeout},
        // Each piece comes well within the gap limit, but the whole takes too long.
        {"still downloading", fault(R"({"drip_bytes": 20000, "drip_interval_ms": 400})"),
         kOutOfBounds},
    };
    for (const auto& c : cases) {
        feed().setFault(QStringLiteral("download"), c.fault);
        const std::size_t before = host.preparedPaths.size();
        std::string outcome;
        try {
            const QString path = test::run(service().download(release));
            outcome = "success";
            // Only the "no declared length" row succeeds, and its file is removed here so the
            // empty staged-files check below holds for it too.
            QFile::remove(path);
        } catch (...) {
            outcome = displayText(std::current_exception());
        }
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << outcome;
        EXPECT_EQ(host.preparedPaths.size(), before + 1) << c.name;
        // Nothing stays behind, whatever went wrong.
        EXPECT_TRUE(stagedFiles().empty()) << c.name;
        feed().clearFaults();
    }
}

// host.afterPrepare plants a link after the staging path is prepared but before the download
// writes. The download must fail, and both files in the other folder keep their contents: nothing
// is written through the link and nothing is removed through it.
TEST_F(UpdateServiceTest, DownloadNeverWritesNorRemovesThroughALinkOnItsPath) {
    namespace fs = std::filesystem;
    const UpdateRelease release = offeredRelease();
    test::TempDir elsewhere;
    const auto keep = [](const fs::path& file) {
        std::ofstream(file, std::ios::binary) << "a file of the user's";
    };
    const auto kept = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {}) == "a file of the user's";
    };
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"the installer's name is a link to a file",
         [&](const fs::path& installer) {
             fs::create_symlink(elsewhere.path() / "notes.txt", installer);
         }},
        {"the staging folder is a link to a folder",
         [&](const fs::path& installer) {
             // The prepared folder is removed first because create_directory_symlink fails when
             // its target name already exists.
             fs::remove(installer.parent_path());
             fs::create_directory_symlink(elsewhere.path(), installer.parent_path());
         }},
    };
    for (const auto& c : cases) {
        keep(elsewhere.path() / "notes.txt");
        keep(elsewhere.path() / "installer.exe");
        host.afterPrepare = c.plant;
        EXPECT_NE(failureOf(service().download(release)), "success") << c.name;
        EXPECT_TRUE(kept(elsewhere.path() / "notes.txt")) << c.name;
        EXPECT_TRUE(kept(elsewhere.path() / "installer.exe")) << c.name;
    }
}

// Same version, address and size, but a digest of 64 zeros, so the downloaded bytes cannot match
// it. The text is the integrity one, and the file is removed.
TEST_F(UpdateServiceTest, DownloadWithAnotherDigestIsRefusedAndRemoved) {
    const UpdateRelease offered = offeredRelease();
    const UpdateRelease other(offered.version(), offered.downloadUrl(), QString(64, u'0'),
                              offered.byteSize());
    EXPECT_EQ(failureOf(service().download(other)), kIntegrity);
    EXPECT_TRUE(stagedFiles().empty());
}

// When prepare fails, the host's text comes back as a channel error, and the request count is
// unchanged. The staging path is therefore asked for before any request to the server.
TEST_F(UpdateServiceTest, DownloadEndsWhenTheHostGivesNoStagingPath) {
    const UpdateRelease release = offeredRelease();
    const std::size_t requests = feed().requests().size();
    host.failures["prepare"] = "Lien ou chemin de mise a jour refuse.";
    EXPECT_EQ(failureOf(service().download(release)),
              "Erreur du canal : Lien ou chemin de mise a jour refuse.");
    EXPECT_EQ(feed().requests().size(), requests);
}

// A stall after 1000 bytes keeps the download pending. Waiting for a staged file makes close()
// happen mid-transfer. close() ends the pending download with the closed-client text, removes the
// partial file, and any later check fails the same way.
TEST_F(UpdateServiceTest, ClosedServiceRefusesAndEndsRunningDownloads) {
    const UpdateRelease release = offeredRelease();
    feed().setFault(QStringLiteral("download"), fault(R"({"stall_after_bytes": 1000})"));
    bool done = false;
    std::string outcome;
    // The coroutine records its result in the captured flags, and done tells waitUntil when it has
    // ended.
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await service().download(release);
            outcome = "success";
        } catch (...) {
            outcome = displayText(std::current_exception());
        }
        done = true;
    };
    body();
    ASSERT_TRUE(test::waitUntil([&] { return !stagedFiles().empty(); }));
    service().close();
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(outcome, kClient + "Le client HTTP est fermé.");
    EXPECT_TRUE(stagedFiles().empty());
    EXPECT_EQ(outcomeOf(service()), kClient + "Le client HTTP est fermé.");
}

// verify sends the path unchanged, even with non-ASCII characters, together with the digest, size,
// release version without its build, and build number. The comparison below also checks the order
// of the keys, through asMap's iteration order.
TEST_F(UpdateServiceTest, InstallerClientSendsTheReleaseAndHearsStatusTexts) {
    const UpdateRelease release = offeredRelease();
    NativeUpdateInstaller& installer = service().installer();
    test::run(installer.verify(QStringLiteral("/tmp/é/installer.exe"), release));
    ASSERT_EQ(host.calls.back().method, "verify");
    const engine::Value expected(
        engine::ValueMap{{"path", engine::Value("/tmp/é/installer.exe")},
                         {"sha256", engine::Value(release.sha256().toStdString())},
                         {"byte_size", engine::Value(std::int64_t{release.byteSize()})},
                         {"version", engine::Value("1.4.0")},
                         {"build_number", engine::Value(std::int64_t{12})}});
    EXPECT_EQ(host.calls.back().arguments, expected);
    // Key order is part of the form.
    std::vector<std::string> keys;
    for (const auto& [key, value] : host.calls.back().arguments.asMap()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"path", "sha256", "byte_size", "version", "build_number"}));

    // A failure the host reports for verify comes back as a channel error carrying the host's
    // text.
    host.failures["verify"] = "Taille invalide.";
    EXPECT_EQ(failureOf(installer.verify(QStringLiteral("/x"), release)),
              "Erreur du canal : Taille invalide.");

    // Status texts from the host: up to 500 characters, texts only; every call gets null.
    std::vector<QString> heard;
    installer.onStatus = [&](const QString& text) { heard.push_back(text); };
    // 500 "é" are 500 characters but 1000 UTF-8 bytes. The text is heard, so the limit counts
    // characters. A 501-character text and an integer are dropped, and every call returns a null
    // Value either way.
    const QString longest(500, u'é');
    EXPECT_EQ(host.sendStatus(engine::Value(longest.toStdString())), engine::Value());
    EXPECT_EQ(host.sendStatus(engine::Value(QString(501, u'a').toStdString())), engine::Value());
    EXPECT_EQ(host.sendStatus(engine::Value(std::int64_t{3})), engine::Value());
    EXPECT_EQ(host.sendStatus(engine::Value("Vérification…")), engine::Value());
    EXPECT_EQ(heard, (std::vector<QString>{longest, QStringLiteral("Vérification…")}));

    // Once detached, the host's calls find nobody.
    service().close();
    EXPECT_THROW(host.sendStatus(engine::Value("x")), engine::NotImplementedError);
    EXPECT_EQ(heard.size(), 2u);
}

} // namespace
} // namespace pellix::app::testing
