// Tampered and weakly signed installers, each made here with OpenSSL from throw-away roots, and
// the verdict each gets from `pellix-sign verify` and from the station's own verification.

#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <QProcess>
#include <algorithm>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellix::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// kOwnVersion is the version the station is told it runs; kNewVersion is the release being
// offered.
constexpr const char* kOwnVersion = "1.0.0+1";
constexpr const char* kNewVersion = "1.0.1+2";
// Both verdict functions return this marker on success, so it can be compared with the refusal
// texts.
const std::string kAccepted = "accepted";
const std::string kSignatureRefused = "Signature KELMORAN invalide ou non verifiable.";
// 86400 seconds; every validity and signing-time offset in this file is in seconds counted from
// now.
constexpr long kDay = 24 * 60 * 60;

// Turns an OpenSSL free function, given as a template value, into a deleter for unique_ptr.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertificatePtr = std::shared_ptr<X509>;

// "RSA" gives an RSA key of `size` bits; any other type gives an EC key where 224 picks P-224, 384
// picks P-384 and any other size picks P-256. Throws when generation fails.
KeyPtr newKey(const char* type, int size) {
    EVP_PKEY* key = std::string(type) == "RSA"
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(size))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                                            size == 224   ? "P-224"
                                            : size == 384 ? "P-384"
                                                          : "P-256");
    if (key == nullptr) {
        throw std::runtime_error("cannot make a key");
    }
    return KeyPtr(key, EVP_PKEY_free);
}

// The defaults describe a leaf that passes: subject CN and O both kPublisher, not a CA,
// code-signing extended usage, valid from a day ago to 30 days ahead, signed by its issuer with
// SHA-256.
struct CertificateSpec {
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", kPublisher},
                                                                {"O", kPublisher}};
    bool authority = false;
    std::string extendedUsage = "codeSigning"; // none when empty
    bool keyUsage = true;                      // false: no key usage extension at all
    long notBefore = -kDay;                    // seconds from now
    long notAfter = 30 * kDay;
    const EVP_MD* digest = EVP_sha256(); // of the issuer's signature
};

// The context names both issuer and subject so that values such as "hash" can be computed.
// X509_add_ext stores its own copy, so the local extension is freed afterwards.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        throw std::runtime_error("cannot add an extension");
    }
    X509_EXTENSION_free(extension);
}

// A certificate for the key, issued by `issuer` (itself when none).
CertificatePtr certify(const CertificateSpec& spec, EVP_PKEY* key, X509* issuer,
                       EVP_PKEY* issuerKey) {
    // Shared by all calls, so each certificate made in the process gets its own serial, starting
    // at 1001.
    static long serial = 1000;
    CertificatePtr certificate(X509_new(), X509_free);
    // The value 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& [field, value] : spec.subject) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    }
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    // Both bounds are offsets in seconds from the current time, e.g. notBefore -86400 is one day
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.notAfter);
    X509_set_pubkey(certificate.get(), key);
    // Basic constraints are always present and critical; only the CA flag follows spec.authority.
    addExtension(certificate.get(), signer, NID_basic_constraints,
                 spec.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (spec.keyUsage) {
        // Authorities also get keyCertSign and cRLSign, so they can issue certificates and
        // revocation lists.
        addExtension(certificate.get(), signer, NID_key_usage,
                     spec.authority ? "critical,keyCertSign,cRLSign,digitalSignature"
                                    : "critical,digitalSignature");
    }
    if (!spec.extendedUsage.empty()) {
        addExtension(certificate.get(), signer, NID_ext_key_usage, spec.extendedUsage);
    }
    // The identifier is hashed from the public key, so it must come after X509_set_pubkey.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, spec.digest) <= 0) {
        throw std::runtime_error("cannot sign a certificate");
    }
    return certificate;
}

// PEM text of a certificate, copied out of the memory BIO before the BIO is freed with its data.
std::string pem(X509* certificate) {
    std::unique_ptr<BIO, Deleter<BIO_free>> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A CA's key and certificate, held by shared_ptr so cases and lambdas can copy them.
struct Authority {
    KeyPtr key;
    CertificatePtr certificate;
};

// Self-signed EC P-256 CA with no extended usage, valid by default from 400 days ago to 400 days
// ahead.
Authority newRoot(const std::string& name, long notBefore = -400 * kDay,
                  long notAfter = 400 * kDay) {
    Authority root{newKey("EC", 256), nullptr};
    CertificateSpec spec;
    spec.subject = {{"CN", name}, {"O", "Pellix Tests"}};
    spec.authority = true;
    spec.extendedUsage.clear();
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    root.certificate = certify(spec, root.key.get(), nullptr, nullptr);
    return root;
}

// How the signature of one case is made.
struct Signing {
    // The signer's private key, used for the CMS signature.
    KeyPtr key;
    CertificatePtr certificate;
    // Each entry is added to the CMS certificate set after the signer's own certificate.
    std::vector<CertificatePtr> chain; // carried beside the signer
    const EVP_MD* digest = EVP_sha256();
    // Default 0 stamps the current time; nullopt makes signedInstaller pass CMS_NOATTR.
    std::optional<long> signingTime = 0; // seconds from now; none: no signed attributes at all
    // Runs after CMS_final and before encoding, so whatever it adds lies outside the signed
    // attributes.
    std::function<void(CMS_ContentInfo*)> afterSigning;
    // Edits the encoded signature before it is appended; the trailer length is taken after this
    // edit.
    std::function<void(std::vector<std::uint8_t>&)> tamperDer;
};

// Builds the file as content, then the DER signature, then its length in 4 big-endian bytes, then
// kSignatureMagic. For example, a 1500-byte signature is followed by 00 00 05 DC.
std::vector<std::uint8_t> signedInstaller(const std::vector<std::uint8_t>& content,
                                          const Signing& signing) {
    // Binary keeps bytes as they are, detached leaves the content out of the signature, and
    // partial defers signing until CMS_final so signers and attributes can be added first.
    constexpr unsigned int flags =
        CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP | CMS_NOCERTS;
    std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    // Dropping CMS_NOCERTS here puts the signer's certificate in the set; CMS_NOATTR leaves out
    // all signed attributes when no signing time is wanted.
    CMS_SignerInfo* signer =
        CMS_add1_signer(cms.get(), signing.certificate.get(), signing.key.get(), signing.digest,
                        (flags & ~CMS_NOCERTS) | (signing.signingTime ? 0U : CMS_NOATTR));
    if (signer == nullptr) {
        throw std::runtime_error("cannot add the signer");
    }
    if (signing.signingTime) {
        // The current time moved by the offset, e.g. -30 * kDay is thirty days ago.
        std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> time(
            X509_time_adj_ex(nullptr, 0, *signing.signingTime, nullptr));
        CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, time->type, time.get(), -1);
    }
    for (const CertificatePtr& link : signing.chain) {
        CMS_add1_cert(cms.get(), link.get());
    }
    std::unique_ptr<BIO, Deleter<BIO_free>> in(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Reads the content from the memory buffer, hashes it and signs.
    if (CMS_final(cms.get(), in.get(), nullptr, flags) != 1) {
        throw std::runtime_error("cannot sign");
    }
    // Changes made here are encoded along with the rest.
    if (signing.afterSigning) {
        signing.afterSigning(cms.get());
    }
    unsigned char* der = nullptr;
    const int derBytes = i2d_CMS_ContentInfo(cms.get(), &der);
    // Copies the encoding so OpenSSL's buffer can be freed at once.
    std::vector<std::uint8_t> signature(der, der + derBytes);
    OPENSSL_free(der);
    if (signing.tamperDer) {
        signing.tamperDer(signature);
    }
    std::vector<std::uint8_t> file = content;
    file.insert(file.end(), signature.begin(), signature.end());
    const auto length = static_cast<std::uint32_t>(signature.size());
    // Most significant byte first.
    for (int shift : {24, 16, 8, 0}) {
        file.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    file.insert(file.end(), platform::kSignatureMagic.begin(), platform::kSignatureMagic.end());
    return file;
}

// One DER element at `at`: its tag, the bytes of its header and of its content.
struct DerElement {
    // Header defaults to 2 bytes: one tag byte and one short-form length byte.
    std::uint8_t tag = 0;
    std::size_t header = 2;
    std::size_t length = 0;
};

// Reads one single-byte tag. A length byte under 0x80 is the length itself; otherwise its low 7
// bits count the length bytes that follow. E.g. 82 01 F4 gives bytes=2, length 500, header 4.
// der.at throws if the bytes run out.
DerElement derElement(const std::vector<std::uint8_t>& der, std::size_t at) {
    DerElement element{der.at(at), 2, der.at(at + 1)};
    if ((element.length & 0x80U) != 0) {
        const std::size_t bytes = element.length & 0x7FU;
        element.length = 0;
        for (std::size_t index = 0; index < bytes; ++index) {
            element.length = (element.length << 8U) | der.at(at + 2 + index);
        }
        element.header = 2 + bytes;
    }
    return element;
}

// Uses the shortest length form. E.g. 500 bytes of content gives length bytes {01, F4}, so the
// output is tag, 82, 01, F4, then the content. Content under 128 bytes takes one length byte, and
// empty content gives the length byte 00.
std::vector<std::uint8_t> derEncode(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
    std::vector<std::uint8_t> out{tag};
    std::vector<std::uint8_t> length;
    for (std::size_t left = content.size(); left > 0; left >>= 8U) {
        length.insert(length.begin(), static_cast<std::uint8_t>(left & 0xFFU));
    }
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(static_cast<std::uint8_t>(0x80U | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The whole encodings of the elements inside the constructed element that `bytes` starts with.
std::vector<std::vector<std::uint8_t>> derChildren(const std::vector<std::uint8_t>& bytes) {
    // Walks from the end of the outer header to the end of its content, one whole child at a time.
    const DerElement outer = derElement(bytes, 0);
    std::vector<std::vector<std::uint8_t>> children;
    for (std::size_t at = outer.header; at < outer.header + outer.length;) {
        const DerElement inner = derElement(bytes, at);
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        children.emplace_back(begin,
                              begin + static_cast<std::ptrdiff_t>(inner.header + inner.length));
        at += inner.header + inner.length;
    }
    return children;
}

// Concatenates the parts in order.
std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Adds an entry to the certificate set ([0]) or the revocation set ([1]) of a signature, then
// lets OpenSSL encode it again (sets sorted, DER), as whoever adds it would: what stays is a
// canonical signature with one entry more, the signed part untouched.
void addToSignedData(std::vector<std::uint8_t>& der, std::uint8_t setTag,
                     const std::vector<std::uint8_t>& entry) {
    // A ContentInfo holds a content type OID, then [0] holding the SignedData sequence as its only
    // child.
    std::vector<std::vector<std::uint8_t>> info = derChildren(der); // type, [0]
    const std::vector<std::uint8_t> signedData = derChildren(info.at(1)).at(0);
    // SignedData holds version, digest algorithms, encapsulated content info, optional [0]
    // certificates, optional [1] revocations, and signer infos last.
    std::vector<std::vector<std::uint8_t>> fields = derChildren(signedData);
    auto set = std::find_if(fields.begin(), fields.end(),
                            [setTag](const auto& field) { return field.at(0) == setTag; });
    if (set != fields.end()) {
        // The set's length changes, so it is encoded again around the longer list of entries.
        std::vector<std::vector<std::uint8_t>> entries = derChildren(*set);
        entries.push_back(entry);
        *set = derEncode(setTag, joined(entries));
    } else {
        // Inserting just before the last field keeps an existing [0] ahead of a new [1].
        fields.insert(fields.end() - 1, derEncode(setTag, entry)); // before the signer infos
    }
    // Every enclosing length grows, so each wrapper is encoded again from the inside out.
    info.at(1) = derEncode(0xA0, derEncode(0x30, joined(fields)));
    const std::vector<std::uint8_t> edited = derEncode(0x30, joined(info));
    // Parsing and encoding again lets OpenSSL produce the final bytes. If parsing fails, the
    // ASSERT returns early and `der` keeps its original bytes.
    const unsigned char* cursor = edited.data();
    std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(edited.size())));
    ASSERT_TRUE(cms) << "the edited signature still reads";
    unsigned char* encoded = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &encoded);
    ASSERT_GT(length, 0);
    der.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
}

// An entry of the "other" kind, [3] of the certificate choices or [1] of the revocation
// choices: a format identifier and any bytes.
std::vector<std::uint8_t> otherFormatEntry(std::uint8_t tag, std::size_t bytes) {
    const std::vector<std::uint8_t> format = {0x06, 0x03, 0x2A, 0x03, 0x04}; // 1.2.3.4
    std::vector<std::uint8_t> content = format;
    // An OCTET STRING of `bytes` letters; for 500 * 1024 = 512000 bytes the length takes three
    // bytes, 83 07 D0 00.
    const std::vector<std::uint8_t> filler = derEncode(0x04, std::vector<std::uint8_t>(bytes, 'x'));
    content.insert(content.end(), filler.begin(), filler.end());
    return derEncode(tag, content);
}

// DER of a certificate, used to add the signer's certificate a second time.
std::vector<std::uint8_t> derOf(X509* certificate) {
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(certificate, &encoded);
    std::vector<std::uint8_t> bytes(encoded, encoded + length);
    OPENSSL_free(encoded);
    return bytes;
}

// A revocation list issued by the authority, empty.
std::shared_ptr<X509_CRL> revocationList(const Authority& issuer) {
    // Version value 1 means a v2 list. It is valid from now until a day ahead, lists nothing
    // revoked, and is signed by the issuer with SHA-256.
    std::shared_ptr<X509_CRL> list(X509_CRL_new(), X509_CRL_free);
    X509_CRL_set_version(list.get(), 1);
    X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(issuer.certificate.get()));
    std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> now(X509_gmtime_adj(nullptr, 0));
    std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> next(X509_gmtime_adj(nullptr, kDay));
    X509_CRL_set1_lastUpdate(list.get(), now.get());
    X509_CRL_set1_nextUpdate(list.get(), next.get());
    if (X509_CRL_sign(list.get(), issuer.key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("cannot sign a revocation list");
    }
    return list;
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The station's verdict, as its update channel's verification gives it, while `running` (when
// given) is the program that runs.
std::string stationVerdict(const std::string& anchors, const std::vector<std::uint8_t>& bytes,
                           const std::optional<fs::path>& running = std::nullopt) {
    // Puts the bytes at the installer path under a temporary data folder and checks them with a
    // verifier built from the PEM anchors.
    test::TempDir session;
    const fs::path data = session.path() / "data";
    const fs::path installer = data / "PellixPrint" / "updates" /
                               "{0E3C1D1A-6F0B-4C39-9B7E-2F6E0D6F3A11}" / "installer.exe";
    writeBytes(installer, bytes);
    const platform::AppendedSignatureVerifier signatures(anchors);
    platform::LinuxVerificationSystem system(
        signatures, [data] { return data; },
        [running] { return running ? running->string() : std::string(); });
    InstallerVerifier verifier(system, kOwnVersion, kPublisher);
    try {
        // The hash, size and version come from the same bytes and kNewVersion, so only the
        // signature and its policy can refuse. A refusal's text is returned as the verdict.
        verifier.verifyInstaller(InstallerRequest{installer.string(), sha256Hex(bytes),
                                                  static_cast<std::int64_t>(bytes.size()),
                                                  kNewVersion});
    } catch (const printing::OperationError& error) {
        return error.text();
    }
    return kAccepted;
}

// The release tool's verdict on the same bytes.
std::string toolVerdict(const fs::path& anchorsFile, const std::vector<std::uint8_t>& bytes,
                        const std::optional<fs::path>& running = std::nullopt) {
    // Runs the release tool's verify command on a copy of the bytes with the same publisher,
    // version and optional running program as the station.
    test::TempDir folder;
    const fs::path file = folder.path() / "pellix_print";
    writeBytes(file, bytes);
    QStringList arguments = {QStringLiteral("verify"),
                             QStringLiteral("--anchors"),
                             q(anchorsFile),
                             QStringLiteral("--publisher"),
                             QString::fromLatin1(kPublisher),
                             QStringLiteral("--version"),
                             QString::fromLatin1(kNewVersion)};
    if (running) {
        arguments += {QStringLiteral("--running"), q(*running)};
    }
    arguments.append(q(file));
    QProcess tool;
    tool.start(QStringLiteral(PELLIX_SIGN_TOOL), arguments);
    // Timing out gives "no answer", which matches no expected verdict.
    if (!tool.waitForFinished(60000)) {
        return "no answer";
    }
    std::string output = tool.readAllStandardOutput().toStdString();
    // Drops one trailing newline so the text compares equal to kSignatureRefused.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    // rfind with position 0 tests whether the output starts with "accepted". Any other output is
    // returned as it is.
    if (tool.exitCode() == 0 && output.rfind("accepted", 0) == 0) {
        return kAccepted;
    }
    return output;
}

TEST(SignaturePolicy, TamperedAndWeaklySignedInstallersGetTheirVerdict) {
    const Authority root = newRoot("Pellix Test Root");
    const Authority nextRoot = newRoot("Pellix Test Root 2"); // a second anchor: key rotation
    const Authority stranger = newRoot("Pellix Stranger Root");
    // Still in the anchor set, but expired ten days ago: no longer an anchor.
    const Authority expiredRoot = newRoot("Pellix Expired Root", -400 * kDay, -10 * kDay);
    test::TempDir folder;
    const fs::path anchorsFile = folder.path() / "anchors.pem";
    // The anchors are root, nextRoot and expiredRoot; stranger is left out, so signing under it is
    // refused.
    const std::string anchors = pem(root.certificate.get()) + pem(nextRoot.certificate.get()) +
                                pem(expiredRoot.certificate.get());
    writeBytes(anchorsFile, std::vector<std::uint8_t>(anchors.begin(), anchors.end()));

    // A leaf from `spec`, certified by `issuer` for a fresh EC P-256 key unless one is given, with
    // an empty chain, so only the signer's certificate is carried.
    const auto signer = [](const Authority& issuer, CertificateSpec spec = {},
                           KeyPtr key = newKey("EC", 256)) {
        Signing signing;
        signing.key = key;
        signing.certificate = certify(spec, key.get(), issuer.certificate.get(), issuer.key.get());
        return signing;
    };
    // A CA under root whose extended usage is the argument; an empty string leaves that extension
    // out.
    const auto intermediate = [&root](const std::string& extendedUsage) {
        Authority middle{newKey("EC", 256), nullptr};
        CertificateSpec spec;
        spec.subject = {{"CN", "Pellix Test Signing CA"}, {"O", "Pellix Tests"}};
        spec.authority = true;
        spec.extendedUsage = extendedUsage;
        middle.certificate =
            certify(spec, middle.key.get(), root.certificate.get(), root.key.get());
        return middle;
    };
    // A leaf under the intermediate, with the intermediate carried in the chain so it links to
    // root.
    const auto under = [&signer](const Authority& middle) {
        Signing signing = signer(middle);
        signing.chain.push_back(middle.certificate);
        return signing;
    };
    // Takes a copy of the signing, changes it and returns it, so each case is built in one
    // expression.
    const auto with = [](Signing signing, const std::function<void(Signing&)>& change) {
        change(signing);
        return signing;
    };
    const auto subject = [](std::vector<std::pair<std::string, std::string>> names) {
        CertificateSpec spec;
        spec.subject = std::move(names);
        return spec;
    };
    // Validity bounds in seconds from now, e.g. valid(-60 * kDay, -10 * kDay) ended ten days ago.
    const auto valid = [](long notBefore, long notAfter) {
        CertificateSpec spec;
        spec.notBefore = notBefore;
        spec.notAfter = notAfter;
        return spec;
    };

    struct Case {
        const char* name;
        Signing signing;
        std::string verdict;
    };
    // Each expected verdict must come from both the station and the tool. The signing-time cases
    // turn on the window: a certificate valid from -60 to -10 days accepts a time of -30 days but
    // refuses -5, and the default certificate starting a day ago refuses -2 days.
    const std::vector<Case> cases = {
        {"EC P-256, SHA-256", signer(root), kAccepted},
        {"RSA 2048, SHA-384",
         with(signer(root, {}, newKey("RSA", 2048)), [](Signing& s) { s.digest = EVP_sha384(); }),
         kAccepted},
        {"signed under the second anchor", signer(nextRoot), kAccepted},
        {"through an intermediate allowed any use", under(intermediate("")), kAccepted},
        {"through an intermediate for code signing", under(intermediate("codeSigning")), kAccepted},
        {"signer certificate expired since, signed while it was valid",
         with(signer(root, valid(-60 * kDay, -10 * kDay)),
              [](Signing& s) { s.signingTime = -30 * kDay; }),
         kAccepted},
        // what rides outside the signature
        {"an extra certificate added",
         with(signer(root), [&stranger](Signing& s) { s.chain.push_back(stranger.certificate); }),
         kSignatureRefused},
        {"a 200 KB unsigned attribute added",
         with(signer(root),
              [](Signing& s) {
                  // Unsigned attributes are not covered by the signer's signature, so this changes
                  // only what rides outside it.
                  s.afterSigning = [](CMS_ContentInfo* cms) {
                      // The one signer, at index 0.
                      CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
                      const std::string filler(200 * 1024, 'x');
                      CMS_unsigned_add1_attr_by_NID(info, NID_pkcs9_unstructuredName,
                                                    V_ASN1_OCTET_STRING, filler.data(),
                                                    static_cast<int>(filler.size()));
                  };
              }),
         kSignatureRefused},
        {"a 500 KB certificate entry of another format",
         with(signer(root),
              [](Signing& s) {
                  // 0xA0 is the certificate set, and 0xA3 is the other-format choice inside it.
                  s.tamperDer = [](std::vector<std::uint8_t>& der) {
                      addToSignedData(der, 0xA0, otherFormatEntry(0xA3, 500 * 1024));
                  };
              }),
         kSignatureRefused},
        {"a 500 KB revocation entry of another format",
         with(signer(root),
              [](Signing& s) {
                  // 0xA1 is both the revocation set and the other-format choice inside it.
                  s.tamperDer = [](std::vector<std::uint8_t>& der) {
                      addToSignedData(der, 0xA1, otherFormatEntry(0xA1, 500 * 1024));
                  };
              }),
         kSignatureRefused},
        {"a revocation list",
         with(signer(root),
              [&root](Signing& s) {
                  // The list is made once, when the case is built, and kept alive by the lambda's
                  // capture.
                  s.afterSigning = [list = revocationList(root)](CMS_ContentInfo* cms) {
                      CMS_add1_crl(cms, list.get());
                  };
              }),
         kSignatureRefused},
        {"the anchor itself in the certificate set",
         with(signer(root), [&root](Signing& s) { s.chain.push_back(root.certificate); }),
         kSignatureRefused},
        {"the anchor and an intermediate in the certificate set",
         with(under(intermediate("")),
              [&root](Signing& s) { s.chain.push_back(root.certificate); }),
         kSignatureRefused},
        {"the signer's certificate twice",
         with(signer(root),
              [](Signing& s) {
                  // Captures the signer's certificate so the set ends up holding it twice.
                  s.tamperDer = [certificate = s.certificate](std::vector<std::uint8_t>& der) {
                      addToSignedData(der, 0xA0, derOf(certificate.get()));
                  };
              }),
         kSignatureRefused},
        {"a length in a longer form than DER allows",
         with(signer(root),
              [](Signing& s) {
                  // The outer sequence length uses two length bytes (0x82). Changing it to 0x83
                  // with a leading zero keeps the same value in a longer form, e.g. 30 82 05 DC
                  // becomes 30 83 00 05 DC. The ASSERT returns without editing unless the first
                  // length byte is 0x82.
                  s.tamperDer = [](std::vector<std::uint8_t>& der) {
                      ASSERT_EQ(der[1], 0x82U);
                      der[1] = 0x83U;
                      der.insert(der.begin() + 2, 0x00U);
                  };
              }),
         kSignatureRefused},
        // weak algorithms and keys
        {"MD5 digest",
         with(signer(root, {}, newKey("RSA", 2048)), [](Signing& s) { s.digest = EVP_md5(); }),
         kSignatureRefused},
        {"SHA-1 digest", with(signer(root), [](Signing& s) { s.digest = EVP_sha1(); }),
         kSignatureRefused},
        {"RSA 512 signer", signer(root, {}, newKey("RSA", 512)), kSignatureRefused},
        {"RSA 1024 signer", signer(root, {}, newKey("RSA", 1024)), kSignatureRefused},
        {"EC P-224 signer", signer(root, {}, newKey("EC", 224)), kSignatureRefused},
        {"signer certified with SHA-1",
         [&] {
             // The signer's key is sound, but root signs its certificate with SHA-1.
             CertificateSpec spec;
             spec.digest = EVP_sha1();
             return signer(root, spec);
         }(),
         kSignatureRefused},
        // certificate policy
        {"a second common name",
         signer(root, subject({{"CN", kPublisher}, {"CN", "Evil"}, {"O", kPublisher}})),
         kSignatureRefused},
        {"a second organisation",
         signer(root, subject({{"CN", kPublisher}, {"O", kPublisher}, {"O", "Evil"}})),
         kSignatureRefused},
        {"a certificate authority as signer",
         [&] {
             // A leaf marked CA:TRUE, with keyCertSign and cRLSign usages.
             CertificateSpec spec;
             spec.authority = true;
             return signer(root, spec);
         }(),
         kSignatureRefused},
        {"an intermediate for e-mail protection only", under(intermediate("emailProtection")),
         kSignatureRefused},
        {"a root nobody trusts", signer(stranger), kSignatureRefused},
        {"a signer without a key usage extension",
         [&] {
             // The leaf then carries basic constraints, extended usage and key identifier, but no
             // key usage.
             CertificateSpec spec;
             spec.keyUsage = false;
             return signer(root, spec);
         }(),
         kSignatureRefused},
        // signing time
        {"no signed attributes, so no signing time",
         with(signer(root), [](Signing& s) { s.signingTime.reset(); }), kSignatureRefused},
        {"signing time in the future", with(signer(root), [](Signing& s) { s.signingTime = kDay; }),
         kSignatureRefused},
        // a station's clock may lag a little behind the signer's, never by much
        {"signing time two minutes ahead of the clock",
         with(signer(root), [](Signing& s) { s.signingTime = 2 * 60; }), kAccepted},
        {"signing time ten minutes ahead of the clock",
         with(signer(root), [](Signing& s) { s.signingTime = 10 * 60; }), kSignatureRefused},
        {"under a root that has expired since, signed while it was valid",
         with(signer(expiredRoot, valid(-60 * kDay, -20 * kDay)),
              [](Signing& s) { s.signingTime = -30 * kDay; }),
         kSignatureRefused},
        {"signing time before the certificate's validity",
         with(signer(root), [](Signing& s) { s.signingTime = -2 * kDay; }), kSignatureRefused},
        {"signing time after the certificate expired",
         with(signer(root, valid(-60 * kDay, -10 * kDay)),
              [](Signing& s) { s.signingTime = -5 * kDay; }),
         kSignatureRefused},
    };
    // One content serves every case; each case appends its own signature.
    const std::vector<std::uint8_t> content = program(nullptr, kNewVersion);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::vector<std::uint8_t> bytes = signedInstaller(content, testCase.signing);
        EXPECT_EQ(stationVerdict(anchors, bytes), testCase.verdict);
        EXPECT_EQ(toolVerdict(anchorsFile, bytes), testCase.verdict);
    }
}

TEST(SignaturePolicy, NoReleaseClaimsASigningTimeBeforeTheRunningProgramsOwn) {
    const Authority root = newRoot("Pellix Test Root");
    test::TempDir folder;
    const fs::path anchorsFile = folder.path() / "anchors.pem";
    const std::string anchors = pem(root.certificate.get());
    writeBytes(anchorsFile, std::vector<std::uint8_t>(anchors.begin(), anchors.end()));
    // One certificate, valid for months: only the signing times differ.
    const KeyPtr key = newKey("EC", 256);
    // notAfter keeps its default of 30 days ahead, so every signing time used below lies inside
    // the validity.
    CertificateSpec spec;
    spec.notBefore = -60 * kDay;
    const CertificatePtr certificate =
        certify(spec, key.get(), root.certificate.get(), root.key.get());
    // Every release uses the same key and certificate; only the signing-time offset changes.
    const auto signedAt = [&](long time) {
        Signing signing;
        signing.key = key;
        signing.certificate = certificate;
        signing.signingTime = time;
        return signing;
    };
    const fs::path running = folder.path() / "running" / "pellix_print";
    // The running program carries a trusted signature made ten days ago, which releases are
    // compared against.
    writeBytes(running, signedInstaller(program(nullptr, kOwnVersion), signedAt(-10 * kDay)), true);
    const fs::path unsignedBuild = folder.path() / "build" / "pellix_print";
    // The same program with no signature, standing for a local build.
    writeBytes(unsignedBuild, program(nullptr, kOwnVersion), true);

    const struct {
        const char* name;
        fs::path running;
        long releaseSignedAt;
        std::string verdict;
    } cases[] = {
        {"signed before the running program", running, -20 * kDay, kSignatureRefused},
        {"signed a day after it", running, -9 * kDay, kAccepted},
        {"signed now", running, 0, kAccepted},
        // Such a build installs nothing: the hand-over refuses a running program it cannot trust.
        {"a running program without a trusted signature", unsignedBuild, -20 * kDay, kAccepted},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::vector<std::uint8_t> bytes =
            signedInstaller(program(nullptr, kNewVersion), signedAt(testCase.releaseSignedAt));
        // The same running path goes to the station as a callback and to the tool as --running.
        EXPECT_EQ(stationVerdict(anchors, bytes, testCase.running), testCase.verdict);
        EXPECT_EQ(toolVerdict(anchorsFile, bytes, testCase.running), testCase.verdict);
    }
}

} // namespace
} // namespace pellix::update
