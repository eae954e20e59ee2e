#include "tools/pellix-sim/sim_certificates.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace pellix::sim {

namespace {

// Lets std::unique_ptr release an OpenSSL object through its C free function, which each alias
// fixes as a template argument.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BigNumber = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Turns a failed OpenSSL step into std::runtime_error whose message names that step.
void check(bool ok, const char* step) {
    if (!ok) {
        throw std::runtime_error(std::string("certificate generation failed: ") + step);
    }
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    // Because the context holds both issuer and subject, "hash" is computed from the subject's
    // public key and "keyid:always" from the issuer; a value OpenSSL cannot parse gives null.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, value);
    // Position -1 appends; the local extension is freed before the result is checked, so a throw
    // cannot leak it.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, value);
}

Certificate newCertificate(EVP_PKEY* key, const char* commonName) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // The field is zero-based: 2 means X.509 v3, which the extensions require.
    check(X509_set_version(certificate.get(), 2) == 1, "version");
    BigNumber serial(BN_new());
    // 64 random bits; TOP_ANY allows a zero top bit, so some serials come out shorter.
    check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
          "serial");
    // Backdated one hour, so a peer whose clock lags by up to that much still accepts it; it
    // expires 30 days (2,592,000 seconds) from now.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600) != nullptr,
          "validity");
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    // Only the subject is set here; each caller sets the issuer name itself.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("Pellix simulé"), -1,
                                     -1, 0) == 1,
          "name");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                     0) == 1,
          "name");
    return certificate;
}

QByteArray pem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
    char* data = nullptr;
    // The pointer refers into the BIO's buffer, so the QByteArray copies the bytes before the BIO
    // is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

QByteArray pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted.
    check(bio &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

} // namespace

Certificates generateCertificates() {
    const Key authorityKey = newKey();
    const Certificate authority = newCertificate(authorityKey.get(), "Pellix simulé — autorité");
    // Self-signed: the issuer equals the subject, and the certificate is signed below with its own
    // key.
    check(X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get())) == 1,
          "issuer");
    addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) > 0, "sign");

    const Key serverKey = newKey();
    const Certificate server = newCertificate(serverKey.get(), "127.0.0.1");
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get())) == 1,
          "issuer");
    addExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), authority.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(server.get(), authority.get(), NID_subject_key_identifier, "hash");
    addExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, so the authority PEM is what verifies it.
    check(X509_sign(server.get(), authorityKey.get(), EVP_sha256()) > 0, "sign");

    // The authority's private key is freed on return and never handed out, so nothing more can be
    // signed with it.
    return Certificates{pem(authority.get()), pem(server.get()), pem(serverKey.get())};
}

} // namespace pellix::sim
