#include "pellix_print/platform/linux/appended_signature.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace pellix::platform {
namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* pointer) const { Free(pointer); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_meth_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

struct StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;
// The signers' stack refers to certificates that the signature itself owns.
struct ShallowStackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), ShallowStackDeleter>;
struct CrlStackDeleter {
    void operator()(STACK_OF(X509_CRL) * stack) const {
        sk_X509_CRL_pop_free(stack, X509_CRL_free);
    }
};

// The signed bytes of the file, read through the open file in order, never past their end.
struct SignedRange {
    update::InstallerFile* file = nullptr;
    std::int64_t position = 0;
    std::int64_t end = 0;
};

int readSignedRange(BIO* bio, char* out, int length) {
    auto* range = static_cast<SignedRange*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::int64_t left = range->end - range->position;
    if (length <= 0 || left <= 0) {
        return 0;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(length, left));
    const std::optional<std::size_t> read = range->file->readAt(
        range->position, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out), wanted));
    if (!read || *read == 0) {
        return -1; // a read error, or a file that became shorter than it was
    }
    range->position += static_cast<std::int64_t>(*read);
    return static_cast<int>(*read);
}

long controlSignedRange(BIO* bio, int command, long, void*) {
    const auto* range = static_cast<SignedRange*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return range->position >= range->end ? 1 : 0;
    default:
        return 0;
    }
}

int createSignedRange(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The one entry of a kind in a name: empty when there is none; none when there are several
// (a second common name must not ride along with the first) or the entry is no plain text.
std::optional<std::string> utf8Name(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return std::string();
    }
    if (X509_NAME_get_index_by_NID(name, nid, index) >= 0) {
        return std::nullopt;
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return std::string();
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // A name with a NUL inside is not a name this system can compare.
    return text.find('\0') == std::string::npos ? text : std::string();
}

// The signing certificate itself: made for code signing, and no certificate authority.
bool madeForCodeSigning(X509* certificate) {
    if (X509_check_ca(certificate) != 0) {
        return false;
    }
    const std::uint32_t extendedUsage = X509_get_extended_key_usage(certificate);
    if (extendedUsage == UINT32_MAX || (extendedUsage & XKU_CODE_SIGN) == 0) {
        return false;
    }
    // The key usage must be there and allow signatures: without it the certificate says
    // nothing of what its key may do.
    const std::uint32_t usage = X509_get_key_usage(certificate);
    return usage != UINT32_MAX && (usage & KU_DIGITAL_SIGNATURE) != 0;
}

// A certificate above the signer limits nothing below it to other purposes than code signing:
// it has no extended key usage, or one that names code signing or any purpose.
bool allowsCodeSigning(X509* certificate) {
    const std::uint32_t extendedUsage = X509_get_extended_key_usage(certificate);
    return extendedUsage == UINT32_MAX || (extendedUsage & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

// RSA of at least 2048 bits or elliptic curves of at least 256 bits; nothing else.
bool strongKey(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        return false;
    }
    if (EVP_PKEY_is_a(key, "RSA") == 1) {
        return EVP_PKEY_get_bits(key) >= 2048;
    }
    if (EVP_PKEY_is_a(key, "EC") == 1) {
        return EVP_PKEY_get_bits(key) >= 256;
    }
    return false;
}

bool strongDigest(int nid) {
    return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

// The signer's digest, and the digest its signature algorithm names when it names one.
bool strongAlgorithms(CMS_SignerInfo* signer) {
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    if (digest == nullptr || signature == nullptr) {
        return false;
    }
    const ASN1_OBJECT* digestObject = nullptr;
    const ASN1_OBJECT* signatureObject = nullptr;
    X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
    X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
    if (!strongDigest(OBJ_obj2nid(digestObject))) {
        return false;
    }
    int signatureDigest = NID_undef;
    int keyType = NID_undef;
    if (OBJ_find_sigid_algs(OBJ_obj2nid(signatureObject), &signatureDigest, &keyType) == 1 &&
        signatureDigest != NID_undef && !strongDigest(signatureDigest)) {
        return false;
    }
    return true;
}

// The signed signing-time attribute: exactly one, with one value.
std::optional<std::time_t> signingTime(CMS_SignerInfo* signer) {
    const ASN1_OBJECT* object = OBJ_nid2obj(NID_pkcs9_signingTime);
    for (int type : {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME}) {
        const auto* time =
            static_cast<const ASN1_TIME*>(CMS_signed_get0_data_by_OBJ(signer, object, -3, type));
        if (time == nullptr) {
            continue;
        }
        std::tm broken{};
        if (ASN1_TIME_to_tm(time, &broken) != 1) {
            return std::nullopt;
        }
        return timegm(&broken);
    }
    return std::nullopt;
}

bool sameCertificate(X509* first, X509* second) {
    return X509_cmp(first, second) == 0;
}

// Reads DER elements one after the other; the signature was already found to be DER exactly.
class DerReader {
public:
    DerReader() = default;
    DerReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next element's tag and content; false at the end or for bytes that hold none.
    bool next(std::uint8_t& tag, DerReader& content) {
        if (size_ - position_ < 2 || (data_[position_] & 0x1FU) == 0x1FU) {
            return false;
        }
        tag = data_[position_];
        std::size_t length = data_[position_ + 1];
        std::size_t at = position_ + 2;
        if ((length & 0x80U) != 0) {
            const std::size_t bytes = length & 0x7FU;
            if (bytes == 0 || bytes > 4 || size_ - at < bytes) {
                return false;
            }
            length = 0;
            for (std::size_t index = 0; index < bytes; ++index) {
                length = (length << 8U) | data_[at++];
            }
        }
        if (size_ - at < length) {
            return false;
        }
        content = DerReader(data_ + at, length);
        position_ = at + length;
        return true;
    }

    bool atEnd() const { return position_ == size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
};

// The certificates a signature carries, when they are plain certificates alone: OpenSSL reads
// the other kinds of certificate entry and every revocation entry, keeps them when it encodes
// again, and never looks at them, so bytes placed there would ride in a signed file without the
// key. None when there is any such entry, or any revocation set at all.
std::optional<int> plainCertificateCount(const std::vector<std::uint8_t>& der) {
    constexpr std::uint8_t kSequence = 0x30;
    constexpr std::uint8_t kCertificates = 0xA0; // [0] IMPLICIT SET OF CertificateChoices
    constexpr std::uint8_t kRevocations = 0xA1;  // [1] IMPLICIT SET OF RevocationInfoChoice
    std::uint8_t tag = 0;
    DerReader whole(der.data(), der.size());
    DerReader info;
    DerReader field;
    DerReader wrapper;
    DerReader signedData;
    // ContentInfo: the type, then [0] the signed data.
    if (!whole.next(tag, info) || tag != kSequence || !info.next(tag, field) ||
        !info.next(tag, wrapper) || tag != 0xA0 || !wrapper.next(tag, signedData) ||
        tag != kSequence) {
        return std::nullopt;
    }
    // Version, digest algorithms and the content's type, then the optional sets, then the
    // signers.
    for (int skipped = 0; skipped < 3; ++skipped) {
        if (!signedData.next(tag, field)) {
            return std::nullopt;
        }
    }
    int count = 0;
    while (signedData.next(tag, field)) {
        if (tag == kRevocations) {
            return std::nullopt;
        }
        if (tag != kCertificates) {
            continue;
        }
        DerReader entry;
        std::uint8_t kind = 0;
        while (field.next(kind, entry)) {
            if (kind != kSequence) {
                return std::nullopt; // [0] to [3]: the other kinds of certificate entry
            }
            ++count;
        }
        if (!field.atEnd()) {
            return std::nullopt;
        }
    }
    return count;
}

std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown OpenSSL failure";
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

BioPtr memoryBio(std::string_view bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

} // namespace

struct AppendedSignatureVerifier::Anchors {
    std::vector<X509Ptr> certificates;
};

AppendedSignatureVerifier::AppendedSignatureVerifier(std::string_view anchorsPem)
    : anchors_(new Anchors) {
    if (anchorsPem.empty()) {
        return;
    }
    BioPtr bio = memoryBio(anchorsPem);
    while (X509* anchor = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        anchors_->certificates.emplace_back(anchor);
    }
    anchorCount_ = anchors_->certificates.size();
    ERR_clear_error(); // the end of the PEM text reads as an error
}

AppendedSignatureVerifier::~AppendedSignatureVerifier() {
    delete anchors_;
}

std::optional<update::SignerNames>
AppendedSignatureVerifier::verify(update::InstallerFile& file) const {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    // The anchors of this moment: one that has expired is no anchor any more, so a key under a
    // root that was retired by its expiry signs nothing, whatever signing time it writes.
    const std::time_t now = std::time(nullptr);
    const std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
    if (!store) {
        return std::nullopt;
    }
    // Only the anchors given here, never the system's certificate authorities. The chain's
    // purpose is checked below (code signing), since CMS would ask for e-mail protection.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    X509_STORE_set_trust(store.get(), X509_TRUST_COMPAT);
    std::time_t checkedAt = now;
    int anchors = 0;
    for (const X509Ptr& anchor : anchors_->certificates) {
        if (X509_cmp_time(X509_get0_notAfter(anchor.get()), &checkedAt) > 0 &&
            X509_STORE_add_cert(store.get(), anchor.get()) == 1) {
            ++anchors;
        }
    }
    if (anchors == 0) {
        return std::nullopt;
    }
    // 1. The trailer: the signature's length and the magic text, at the very end.
    const std::optional<std::int64_t> size = file.size();
    if (!size || *size < static_cast<std::int64_t>(kSignatureTrailerBytes)) {
        return std::nullopt;
    }
    std::uint8_t trailer[kSignatureTrailerBytes];
    const std::int64_t trailerOffset = *size - static_cast<std::int64_t>(kSignatureTrailerBytes);
    if (file.readAt(trailerOffset, trailer) != sizeof trailer ||
        std::memcmp(trailer + 4, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        return std::nullopt;
    }
    const std::size_t signatureBytes = (std::size_t{trailer[0]} << 24U) |
                                       (std::size_t{trailer[1]} << 16U) |
                                       (std::size_t{trailer[2]} << 8U) | std::size_t{trailer[3]};
    if (signatureBytes == 0 || signatureBytes > kMaxSignatureBytes ||
        static_cast<std::int64_t>(signatureBytes) > trailerOffset) {
        return std::nullopt;
    }
    const std::int64_t contentBytes = trailerOffset - static_cast<std::int64_t>(signatureBytes);

    // 2. The signature: one signer, content detached.
    std::vector<std::uint8_t> der(signatureBytes);
    if (file.readAt(contentBytes, der) != der.size()) {
        return std::nullopt;
    }
    const unsigned char* cursor = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cms || cursor != der.data() + der.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        return std::nullopt;
    }
    // Only the canonical form: the same bytes once encoded again (DER, no other encoding of the
    // same values), no unsigned attribute and no revocation list. Nothing outside the signed
    // attributes can then be changed without the key, and a release's SHA-256 names it.
    unsigned char* encoded = nullptr;
    const int encodedBytes = i2d_CMS_ContentInfo(cms.get(), &encoded);
    const bool canonical = encodedBytes == static_cast<int>(der.size()) &&
                           std::memcmp(encoded, der.data(), der.size()) == 0;
    OPENSSL_free(encoded);
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const std::unique_ptr<STACK_OF(X509_CRL), CrlStackDeleter> crls(CMS_get1_crls(cms.get()));
    const std::optional<int> certificateEntries = plainCertificateCount(der);
    if (!canonical || CMS_unsigned_get_attr_count(signerInfo) > 0 ||
        (crls && sk_X509_CRL_num(crls.get()) > 0) || !certificateEntries) {
        return std::nullopt;
    }
    // SHA-256 or stronger; a signing time is signed and not ahead of the clock by more than the
    // tolerance.
    const std::optional<std::time_t> signedAt = signingTime(signerInfo);
    if (!strongAlgorithms(signerInfo) || !signedAt ||
        *signedAt > now + kSigningClockToleranceSeconds) {
        return std::nullopt;
    }

    // 3. Every byte before the signature, read through the open file, as binary content.
    BioMethodPtr method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed range"));
    if (!method || BIO_meth_set_read(method.get(), readSignedRange) != 1 ||
        BIO_meth_set_ctrl(method.get(), controlSignedRange) != 1 ||
        BIO_meth_set_create(method.get(), createSignedRange) != 1) {
        return std::nullopt;
    }
    SignedRange range{&file, 0, contentBytes};
    BioPtr content(BIO_new(method.get()));
    if (!content) {
        return std::nullopt;
    }
    BIO_set_data(content.get(), &range);
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1 ||
        range.position != range.end) {
        return std::nullopt;
    }

    // 4. The chain from the signer to an anchor, judged at the signing time: the signature was
    //    made while the certificate was valid, so its expiry later changes nothing.
    SignerStackPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) {
        return std::nullopt;
    }
    X509* certificate = sk_X509_value(signers.get(), 0);
    if (!madeForCodeSigning(certificate)) {
        return std::nullopt;
    }
    const X509StackPtr carried(CMS_get1_certs(cms.get()));
    const std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> context(
        X509_STORE_CTX_new());
    if (!carried || sk_X509_num(carried.get()) != *certificateEntries || !context ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, carried.get()) != 1) {
        return std::nullopt;
    }
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_time(parameters, *signedAt);
    // Security level 2: no key below 112 bits of strength, no MD5 or SHA-1 in the chain.
    X509_VERIFY_PARAM_set_auth_level(parameters, 2);
    if (X509_verify_cert(context.get()) != 1) {
        return std::nullopt;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    const int length = chain != nullptr ? sk_X509_num(chain) : 0;
    if (length < 1 || !sameCertificate(sk_X509_value(chain, 0), certificate)) {
        return std::nullopt;
    }
    for (int index = 0; index < length; ++index) {
        X509* link = sk_X509_value(chain, index);
        if (!strongKey(link) || !allowsCodeSigning(link)) {
            return std::nullopt;
        }
    }
    // Nothing rides along: every certificate carried is the signer's or an intermediate of its
    // chain, each once. The anchor, last of the chain, is the station's own and never carried.
    for (int index = 0; index < sk_X509_num(carried.get()); ++index) {
        X509* carriedCertificate = sk_X509_value(carried.get(), index);
        bool below = false;
        for (int link = 0; link + 1 < length && !below; ++link) {
            below = sameCertificate(carriedCertificate, sk_X509_value(chain, link));
        }
        for (int earlier = 0; earlier < index && below; ++earlier) {
            below = !sameCertificate(carriedCertificate, sk_X509_value(carried.get(), earlier));
        }
        if (!below) {
            return std::nullopt;
        }
    }

    // 5. Its names: one common name and one organisation.
    X509_NAME* subject = X509_get_subject_name(certificate);
    const std::optional<std::string> commonName = utf8Name(subject, NID_commonName);
    const std::optional<std::string> organisation = utf8Name(subject, NID_organizationName);
    if (!commonName || !organisation) {
        return std::nullopt;
    }
    return update::SignerNames{*commonName, *organisation, static_cast<std::int64_t>(*signedAt)};
}

std::optional<std::size_t> signedContentLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSignatureTrailerBytes) {
        return std::nullopt;
    }
    const std::uint8_t* trailer = bytes.data() + bytes.size() - kSignatureTrailerBytes;
    if (std::memcmp(trailer + 4, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
        return std::nullopt;
    }
    const std::size_t signatureBytes = (std::size_t{trailer[0]} << 24U) |
                                       (std::size_t{trailer[1]} << 16U) |
                                       (std::size_t{trailer[2]} << 8U) | std::size_t{trailer[3]};
    if (signatureBytes > bytes.size() - kSignatureTrailerBytes) {
        return std::nullopt;
    }
    return bytes.size() - kSignatureTrailerBytes - signatureBytes;
}

std::vector<std::uint8_t> appendSignature(std::span<const std::uint8_t> content,
                                          std::string_view keyPem, std::string_view certificatePem,
                                          std::string_view chainPem) {
    BioPtr keyBio = memoryBio(keyPem);
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("cannot read the private key: " + openSslReason());
    }
    BioPtr certificateBio = memoryBio(certificatePem);
    X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        throw std::runtime_error("cannot read the certificate: " + openSslReason());
    }
    X509StackPtr chain(sk_X509_new_null());
    if (!chainPem.empty()) {
        BioPtr chainBio = memoryBio(chainPem);
        while (X509* link = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
            sk_X509_push(chain.get(), link);
        }
        ERR_clear_error();
    }
    if (content.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("the file is too large to sign");
    }
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(CMS_sign(certificate.get(), key.get(), chain.get(), in.get(),
                        CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
    if (!cms) {
        throw std::runtime_error("cannot sign: " + openSslReason());
    }
    unsigned char* der = nullptr;
    const int derBytes = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derBytes <= 0) {
        throw std::runtime_error("cannot encode the signature: " + openSslReason());
    }
    std::vector<std::uint8_t> signed_(content.begin(), content.end());
    signed_.insert(signed_.end(), der, der + derBytes);
    OPENSSL_free(der);
    const auto length = static_cast<std::uint32_t>(derBytes);
    signed_.push_back(static_cast<std::uint8_t>(length >> 24U));
    signed_.push_back(static_cast<std::uint8_t>(length >> 16U));
    signed_.push_back(static_cast<std::uint8_t>(length >> 8U));
    signed_.push_back(static_cast<std::uint8_t>(length));
    signed_.insert(signed_.end(), kSignatureMagic.begin(), kSignatureMagic.end());
    return signed_;
}

} // namespace pellix::platform
