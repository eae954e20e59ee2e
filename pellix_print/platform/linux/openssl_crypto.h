#pragma once

#include "pellix_print/printing/printer_operations.h"

namespace pellix::platform {

// SHA-256 and random numbers from OpenSSL.
class OpensslCrypto : public printing::Crypto {
public:
    std::string sha256Hex(std::span<const std::uint8_t> bytes) override;
    void randomBytes(std::span<std::uint8_t> buffer) override;
};

} // namespace pellix::platform
