// Tampered and weakly signed installers, each made here with OpenSSL from throw-away roots, and
// the verdict each gets from `pellix-sign verify` and from the station's own verification.

#include "pellix_print/platform/linux/appended_signature.h"
#include "pellix_print/platform/linux/linux_verification.h"
#include "pellix_print/printing/operation.h"
#include "tests/pellix_print/update/signing_kit.h"
#include "tests/support/test_support.h"

#include <QProcess>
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

constexpr const char* kOwnVersion = "1.0.0+1";
constexpr const char* kNewVersion = "1.0.1+2";
const std::string kAccepted = "accepted";
const std::string kSignatureRefused = "Signature KELMORAN invalide ou non verifiable.";
constexpr long kDay = 24 * 60 * 60;

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertificatePtr = std::shared_ptr<X509>;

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

struct CertificateSpec {
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", kPublisher},
                                                                {"O", kPublisher}};
    bool authority = false;
    std::string extendedUsage = "codeSigning"; // none when empty
    long notBefore = -kDay;                    // seconds from now
    long notAfter = 30 * kDay;
    const EVP_MD* digest = EVP_sha256(); // of the issuer's signature
};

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
    static long serial = 1000;
    CertificatePtr certificate(X509_new(), X509_free);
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
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.notAfter);
    X509_set_pubkey(certificate.get(), key);
    addExtension(certificate.get(), signer, NID_basic_constraints,
                 spec.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_key_usage,
                 spec.authority ? "critical,keyCertSign,cRLSign,digitalSignature"
                                : "critical,digitalSignature");
    if (!spec.extendedUsage.empty()) {
        addExtension(certificate.get(), signer, NID_ext_key_usage, spec.extendedUsage);
    }
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, spec.digest) <= 0) {
        throw std::runtime_error("cannot sign a certificate");
    }
    return certificate;
}

std::string pem(X509* certificate) {
    std::unique_ptr<BIO, Deleter<BIO_free>> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

struct Authority {
    KeyPtr key;
    CertificatePtr certificate;
};

Authority newRoot(const std::string& name) {
    Authority root{newKey("EC", 256), nullptr};
    CertificateSpec spec;
    spec.subject = {{"CN", name}, {"O", "Pellix Tests"}};
    spec.authority = true;
    spec.extendedUsage.clear();
    spec.notBefore = -400 * kDay;
    spec.notAfter = 400 * kDay;
    root.certificate = certify(spec, root.key.get(), nullptr, nullptr);
    return root;
}

// How the signature of one case is made.
struct Signing {
    KeyPtr key;
    CertificatePtr certificate;
    std::vector<CertificatePtr> chain; // carried beside the signer
    const EVP_MD* digest = EVP_sha256();
    std::optional<long> signingTime = 0; // seconds from now; none: no signed attributes at all
    std::function<void(CMS_ContentInfo*)> afterSigning;
    std::function<void(std::vector<std::uint8_t>&)> tamperDer;
};

std::vector<std::uint8_t> signedInstaller(const std::vector<std::uint8_t>& content,
                                          const Signing& signing) {
    constexpr unsigned int flags =
        CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP | CMS_NOCERTS;
    std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    CMS_SignerInfo* signer =
        CMS_add1_signer(cms.get(), signing.certificate.get(), signing.key.get(), signing.digest,
                        (flags & ~CMS_NOCERTS) | (signing.signingTime ? 0U : CMS_NOATTR));
    if (signer == nullptr) {
        throw std::runtime_error("cannot add the signer");
    }
    if (signing.signingTime) {
        std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> time(
            X509_time_adj_ex(nullptr, 0, *signing.signingTime, nullptr));
        CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, time->type, time.get(), -1);
    }
    for (const CertificatePtr& link : signing.chain) {
        CMS_add1_cert(cms.get(), link.get());
    }
    std::unique_ptr<BIO, Deleter<BIO_free>> in(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (CMS_final(cms.get(), in.get(), nullptr, flags) != 1) {
        throw std::runtime_error("cannot sign");
    }
    if (signing.afterSigning) {
        signing.afterSigning(cms.get());
    }
    unsigned char* der = nullptr;
    const int derBytes = i2d_CMS_ContentInfo(cms.get(), &der);
    std::vector<std::uint8_t> signature(der, der + derBytes);
    OPENSSL_free(der);
    if (signing.tamperDer) {
        signing.tamperDer(signature);
    }
    std::vector<std::uint8_t> file = content;
    file.insert(file.end(), signature.begin(), signature.end());
    const auto length = static_cast<std::uint32_t>(signature.size());
    for (int shift : {24, 16, 8, 0}) {
        file.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    file.insert(file.end(), platform::kSignatureMagic.begin(), platform::kSignatureMagic.end());
    return file;
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The station's verdict, as its update channel's verification gives it.
std::string stationVerdict(const std::string& anchors, const std::vector<std::uint8_t>& bytes) {
    test::TempDir session;
    const fs::path data = session.path() / "data";
    const fs::path installer = data / "PellixPrint" / "updates" /
                               "{0E3C1D1A-6F0B-4C39-9B7E-2F6E0D6F3A11}" / "installer.exe";
    writeBytes(installer, bytes);
    const platform::AppendedSignatureVerifier signatures(anchors);
    platform::LinuxVerificationSystem system(signatures, [data] { return data; });
    InstallerVerifier verifier(system, kOwnVersion, kPublisher);
    try {
        verifier.verifyInstaller(InstallerRequest{installer.string(), sha256Hex(bytes),
                                                  static_cast<std::int64_t>(bytes.size()),
                                                  kNewVersion});
    } catch (const printing::OperationError& error) {
        return error.text();
    }
    return kAccepted;
}

// The release tool's verdict on the same bytes.
std::string toolVerdict(const fs::path& anchorsFile, const std::vector<std::uint8_t>& bytes) {
    test::TempDir folder;
    const fs::path file = folder.path() / "pellix_print";
    writeBytes(file, bytes);
    QProcess tool;
    tool.start(QStringLiteral(PELLIX_SIGN_TOOL),
               {QStringLiteral("verify"), QStringLiteral("--anchors"), q(anchorsFile),
                QStringLiteral("--publisher"), QString::fromLatin1(kPublisher),
                QStringLiteral("--version"), QString::fromLatin1(kNewVersion), q(file)});
    if (!tool.waitForFinished(60000)) {
        return "no answer";
    }
    std::string output = tool.readAllStandardOutput().toStdString();
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    if (tool.exitCode() == 0 && output.rfind("accepted", 0) == 0) {
        return kAccepted;
    }
    return output;
}

TEST(SignaturePolicy, TamperedAndWeaklySignedInstallersGetTheirVerdict) {
    const Authority root = newRoot("Pellix Test Root");
    const Authority nextRoot = newRoot("Pellix Test Root 2"); // a second anchor: key rotation
    const Authority stranger = newRoot("Pellix Stranger Root");
    test::TempDir folder;
    const fs::path anchorsFile = folder.path() / "anchors.pem";
    const std::string anchors = pem(root.certificate.get()) + pem(nextRoot.certificate.get());
    writeBytes(anchorsFile, std::vector<std::uint8_t>(anchors.begin(), anchors.end()));

    const auto signer = [](const Authority& issuer, CertificateSpec spec = {},
                           KeyPtr key = newKey("EC", 256)) {
        Signing signing;
        signing.key = key;
        signing.certificate = certify(spec, key.get(), issuer.certificate.get(), issuer.key.get());
        return signing;
    };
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
    const auto under = [&signer](const Authority& middle) {
        Signing signing = signer(middle);
        signing.chain.push_back(middle.certificate);
        return signing;
    };
    const auto with = [](Signing signing, const std::function<void(Signing&)>& change) {
        change(signing);
        return signing;
    };
    const auto subject = [](std::vector<std::pair<std::string, std::string>> names) {
        CertificateSpec spec;
        spec.subject = std::move(names);
        return spec;
    };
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
                  s.afterSigning = [](CMS_ContentInfo* cms) {
                      CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
                      const std::string filler(200 * 1024, 'x');
                      CMS_unsigned_add1_attr_by_NID(info, NID_pkcs9_unstructuredName,
                                                    V_ASN1_OCTET_STRING, filler.data(),
                                                    static_cast<int>(filler.size()));
                  };
              }),
         kSignatureRefused},
        {"a length in a longer form than DER allows",
         with(signer(root),
              [](Signing& s) {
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
             CertificateSpec spec;
             spec.authority = true;
             return signer(root, spec);
         }(),
         kSignatureRefused},
        {"an intermediate for e-mail protection only", under(intermediate("emailProtection")),
         kSignatureRefused},
        {"a root nobody trusts", signer(stranger), kSignatureRefused},
        // signing time
        {"no signed attributes, so no signing time",
         with(signer(root), [](Signing& s) { s.signingTime.reset(); }), kSignatureRefused},
        {"signing time in the future", with(signer(root), [](Signing& s) { s.signingTime = kDay; }),
         kSignatureRefused},
        {"signing time before the certificate's validity",
         with(signer(root), [](Signing& s) { s.signingTime = -2 * kDay; }), kSignatureRefused},
        {"signing time after the certificate expired",
         with(signer(root, valid(-60 * kDay, -10 * kDay)),
              [](Signing& s) { s.signingTime = -5 * kDay; }),
         kSignatureRefused},
    };
    const std::vector<std::uint8_t> content = program(nullptr, kNewVersion);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::vector<std::uint8_t> bytes = signedInstaller(content, testCase.signing);
        EXPECT_EQ(stationVerdict(anchors, bytes), testCase.verdict);
        EXPECT_EQ(toolVerdict(anchorsFile, bytes), testCase.verdict);
    }
}

} // namespace
} // namespace pellix::update
