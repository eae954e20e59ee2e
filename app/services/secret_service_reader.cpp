#include "app/services/secret_service_reader.h"

#include <QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QList>
#include <QMap>
#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace pellix::app {

namespace {

using namespace secret_service;

constexpr int kPrimeBytes = 128;
constexpr int kKeyBytes = 16;
constexpr int kBlockBytes = 16;

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) {
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

// Bytes that are wiped when they go out of scope (a key, a decrypted secret).
class SecretBytes {
public:
    explicit SecretBytes(QByteArray bytes = {}) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(bytes_); }

    const QByteArray& bytes() const { return bytes_; }

private:
    QByteArray bytes_;
};

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

struct BignumContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};

struct KdfContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The client's half of the key agreement: a random exponent over the 1024-bit MODP group
// (generator 2), and the AES key both sides derive once the service has sent its own half.
class KeyAgreement {
public:
    // Fails (no key) only when OpenSSL cannot draw or compute.
    bool start() {
        const std::unique_ptr<BN_CTX, BignumContextFree> context(BN_CTX_new());
        prime_.reset(BN_get_rfc2409_prime_1024(nullptr));
        exponent_.reset(BN_secure_new());
        Bignum generator(BN_new());
        Bignum own(BN_new());
        if (!context || !prime_ || !exponent_ || !generator || !own ||
            BN_set_word(generator.get(), 2) != 1 ||
            BN_priv_rand_range(exponent_.get(), prime_.get()) != 1 ||
            BN_mod_exp(own.get(), generator.get(), exponent_.get(), prime_.get(), context.get()) !=
                1) {
            return false;
        }
        ownHalf_.resize(BN_num_bytes(own.get()));
        BN_bn2bin(own.get(), reinterpret_cast<unsigned char*>(ownHalf_.data()));
        return true;
    }

    const QByteArray& ownHalf() const { return ownHalf_; }

    // The session key from the service's half (big-endian, unsigned): the shared value, padded
    // to the prime's length, through HKDF-SHA256 without salt or info. Empty when the service's
    // half is not a value strictly between 1 and p - 1.
    QByteArray sessionKey(const QByteArray& peerHalf) const {
        const std::unique_ptr<BN_CTX, BignumContextFree> context(BN_CTX_new());
        Bignum peer(BN_bin2bn(reinterpret_cast<const unsigned char*>(peerHalf.constData()),
                              static_cast<int>(peerHalf.size()), nullptr));
        Bignum upper(BN_dup(prime_.get()));
        Bignum shared(BN_secure_new());
        if (!context || !peer || !upper || !shared || BN_sub_word(upper.get(), 1) != 1 ||
            BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) >= 0 ||
            BN_mod_exp(shared.get(), peer.get(), exponent_.get(), prime_.get(), context.get()) !=
                1) {
            return {};
        }
        QByteArray secret(kPrimeBytes, '\0');
        if (BN_bn2binpad(shared.get(), reinterpret_cast<unsigned char*>(secret.data()),
                         kPrimeBytes) != kPrimeBytes) {
            wipe(secret);
            return {};
        }
        QByteArray key(kKeyBytes, '\0');
        std::size_t keyLength = kKeyBytes;
        const std::unique_ptr<EVP_PKEY_CTX, KdfContextFree> kdf(
            EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
        const bool derived =
            kdf && EVP_PKEY_derive_init(kdf.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(kdf.get(),
                                       reinterpret_cast<const unsigned char*>(secret.constData()),
                                       kPrimeBytes) == 1 &&
            EVP_PKEY_derive(kdf.get(), reinterpret_cast<unsigned char*>(key.data()), &keyLength) ==
                1 &&
            keyLength == kKeyBytes;
        wipe(secret);
        if (!derived) {
            wipe(key);
        }
        return key;
    }

private:
    Bignum prime_;
    Bignum exponent_;
    QByteArray ownHalf_;
};

// AES-128-CBC with PKCS#7 padding; none when the padding does not check out.
std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& iv,
                                  const QByteArray& cipherText) {
    if (key.size() != kKeyBytes || iv.size() != kBlockBytes || cipherText.isEmpty() ||
        cipherText.size() % kBlockBytes != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher(EVP_CIPHER_CTX_new());
    QByteArray plain(cipherText.size(), '\0');
    int written = 0;
    int last = 0;
    const bool done =
        cipher &&
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData())) == 1 &&
        EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipherText.constData()),
                          static_cast<int>(cipherText.size())) == 1 &&
        EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                            &last) == 1;
    if (!done) {
        wipe(plain);
        return std::nullopt;
    }
    plain.truncate(written + last);
    return plain;
}

QDBusMessage serviceCall(const char* method) {
    return QDBusMessage::createMethodCall(QLatin1String(kBusName), QLatin1String(kServicePath),
                                          QLatin1String(kServiceInterface), QLatin1String(method));
}

// A reply of exactly the signature the interface gives the method: reading a value of another
// type never advances (a path read from "ai" would be read forever), so nothing else is read.
bool isReply(const QDBusMessage& message, QLatin1String signature) {
    return message.type() == QDBusMessage::ReplyMessage && message.signature() == signature;
}

// Closes the session when the read ends, however it ends; nobody waits for the answer.
class OpenSession {
public:
    explicit OpenSession(QDBusConnection bus) : bus_(std::move(bus)) {}
    OpenSession(const OpenSession&) = delete;
    OpenSession& operator=(const OpenSession&) = delete;
    ~OpenSession() {
        if (!path_.isEmpty()) {
            bus_.send(QDBusMessage::createMethodCall(QLatin1String(kBusName), path_,
                                                     QLatin1String(kSessionInterface),
                                                     QLatin1String(kCloseSession)));
        }
    }

    void opened(QString path) { path_ = std::move(path); }
    const QString& path() const { return path_; }

private:
    QDBusConnection bus_;
    QString path_;
};

} // namespace

SecretServiceReader::SecretServiceReader(QDBusConnection bus) : bus_(std::move(bus)) {
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
}

QCoro::Task<std::optional<QString>> SecretServiceReader::readText(QString service,
                                                                  QString key) const {
    // Only locals from here: the reader may be gone once a call has been waited for.
    const QDBusConnection bus = bus_;
    KeyAgreement agreement;
    if (!bus.isConnected() || !agreement.start()) {
        co_return std::nullopt;
    }

    // 1. Open an encrypted session with the client's half of the key agreement.
    OpenSession session(bus);
    QDBusMessage open = serviceCall(kOpenSession);
    open << QString::fromLatin1(kAlgorithm)
         << QVariant::fromValue(QDBusVariant(agreement.ownHalf()));
    const QDBusPendingCall opening = bus.asyncCall(open);
    const QDBusMessage opened = co_await opening;
    if (!isReply(opened, QLatin1String(kOpenSessionReply))) {
        co_return std::nullopt;
    }
    session.opened(qdbus_cast<QDBusObjectPath>(opened.arguments().at(1)).path());
    const QVariant peerHalf = qdbus_cast<QDBusVariant>(opened.arguments().at(0)).variant();
    if (session.path().isEmpty() || peerHalf.typeId() != QMetaType::QByteArray) {
        co_return std::nullopt;
    }
    const SecretBytes sessionKey(agreement.sessionKey(peerHalf.toByteArray()));
    if (sessionKey.bytes().isEmpty()) {
        co_return std::nullopt;
    }

    // 2. Find the entry under the attributes QtKeychain gives a text: exactly one unlocked item.
    QDBusMessage search = serviceCall(kSearchItems);
    search << QVariant::fromValue(QMap<QString, QString>{
        {QLatin1String(kUserAttribute), key},
        {QLatin1String(kServerAttribute), service},
        {QLatin1String(kTypeAttribute), QLatin1String(kPlainTextType)},
    });
    const QDBusPendingCall searching = bus.asyncCall(search);
    const QDBusMessage found = co_await searching;
    if (!isReply(found, QLatin1String(kSearchItemsReply))) {
        co_return std::nullopt;
    }
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1));
    if (unlocked.size() != 1 || !locked.isEmpty()) {
        co_return std::nullopt;
    }

    // 3. Fetch its secret, encrypted for this session: (session, IV, cipher text, content type).
    QDBusMessage get =
        QDBusMessage::createMethodCall(QLatin1String(kBusName), unlocked.front().path(),
                                       QLatin1String(kItemInterface), QLatin1String(kGetSecret));
    get << QVariant::fromValue(QDBusObjectPath(session.path()));
    const QDBusPendingCall getting = bus.asyncCall(get);
    const QDBusMessage fetched = co_await getting;
    if (!isReply(fetched, QLatin1String(kGetSecretReply)) ||
        fetched.arguments().at(0).userType() != qMetaTypeId<QDBusArgument>()) {
        co_return std::nullopt;
    }
    const QDBusArgument secret = fetched.arguments().at(0).value<QDBusArgument>();
    if (secret.currentSignature() != QLatin1String(kGetSecretReply)) {
        co_return std::nullopt;
    }
    QDBusObjectPath secretSession;
    QByteArray iv;
    QByteArray cipherText;
    QString contentType;
    secret.beginStructure();
    secret >> secretSession >> iv >> cipherText >> contentType;
    secret.endStructure();

    // 4. Decrypt it; QtKeychain keeps a text as its UTF-8 bytes.
    if (secretSession.path() != session.path()) {
        co_return std::nullopt;
    }
    std::optional<QByteArray> decrypted = decrypt(sessionKey.bytes(), iv, cipherText);
    if (!decrypted) {
        co_return std::nullopt;
    }
    const SecretBytes plain(std::move(*decrypted));
    co_return QString::fromUtf8(plain.bytes());
}

} // namespace pellix::app
