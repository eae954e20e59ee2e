#include "pellix_print/platform/linux/appended_signature.h"

#include <algorithm>
#include <climits>
#include <cstring>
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

std::string utf8Name(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // A name with a NUL inside is not a name this system can compare.
    return text.find('\0') == std::string::npos ? text : std::string();
}

bool madeForCodeSigning(X509* certificate) {
    const std::uint32_t extendedUsage = X509_get_extended_key_usage(certificate);
    if (extendedUsage == UINT32_MAX || (extendedUsage & XKU_CODE_SIGN) == 0) {
        return false;
    }
    const std::uint32_t usage = X509_get_key_usage(certificate);
    return usage == UINT32_MAX || (usage & KU_DIGITAL_SIGNATURE) != 0;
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

struct AppendedSignatureVerifier::Store {
    X509_STORE* store = nullptr;
};

AppendedSignatureVerifier::AppendedSignatureVerifier(std::string_view anchorsPem)
    : store_(new Store{X509_STORE_new()}) {
    if (store_->store == nullptr) {
        return;
    }
    // Only the anchors given here, never the system's certificate authorities. The chain's
    // purpose is checked below (code signing), since CMS would ask for e-mail protection.
    X509_STORE_set_purpose(store_->store, X509_PURPOSE_ANY);
    X509_STORE_set_trust(store_->store, X509_TRUST_COMPAT);
    if (anchorsPem.empty()) {
        return;
    }
    BioPtr bio = memoryBio(anchorsPem);
    while (X509* anchor = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store_->store, anchor) == 1) {
            ++anchorCount_;
        }
        X509_free(anchor);
    }
    ERR_clear_error(); // the end of the PEM text reads as an error
}

AppendedSignatureVerifier::~AppendedSignatureVerifier() {
    X509_STORE_free(store_->store);
    delete store_;
}

std::optional<update::SignerNames>
AppendedSignatureVerifier::verify(update::InstallerFile& file) const {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (store_->store == nullptr || anchorCount_ == 0) {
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
    if (CMS_verify(cms.get(), nullptr, store_->store, content.get(), nullptr, CMS_BINARY) != 1 ||
        range.position != range.end) {
        return std::nullopt;
    }

    // 4. The signing certificate is made for code signing; its names.
    SignerStackPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) {
        return std::nullopt;
    }
    X509* certificate = sk_X509_value(signers.get(), 0);
    if (!madeForCodeSigning(certificate)) {
        return std::nullopt;
    }
    X509_NAME* subject = X509_get_subject_name(certificate);
    return update::SignerNames{utf8Name(subject, NID_commonName),
                               utf8Name(subject, NID_organizationName)};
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
