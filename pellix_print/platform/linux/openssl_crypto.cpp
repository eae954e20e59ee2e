/*
 * Implements the Crypto interface with OpenSSL. sha256Hex hashes the bytes in one EVP_Digest call
 * and spells the digest in lower-case hex. randomBytes fills the buffer from RAND_bytes. Both
 * throw std::system_error when OpenSSL reports failure.
 */
#include "pellix_print/platform/linux/openssl_crypto.h"

#include <array>
#include <cerrno>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <system_error>

namespace pellix::platform {

std::string OpensslCrypto::sha256Hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        throw std::system_error(ENOMEM, std::generic_category());
    }
    constexpr const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2U);
    for (unsigned int index = 0; index < length; ++index) {
        // High nibble first, so byte 0x3A gives "3a"; a 32-byte SHA-256 digest gives 64
        // characters.
        hex += digits[digest[index] >> 4U];
        hex += digits[digest[index] & 0x0FU];
    }
    return hex;
}

void OpensslCrypto::randomBytes(std::span<std::uint8_t> buffer) {
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        // The generator could not be seeded: no identifier can be made safely.
        throw std::system_error(EAGAIN, std::generic_category());
    }
}

} // namespace pellix::platform
