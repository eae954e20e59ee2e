/*
 * Writes small PDF files byte by byte for tests. write lays out the catalog and the page tree,
 * then one page object and one content stream per page, an optional encryption dictionary, and
 * last a cross-reference table of byte offsets and a trailer. makePdf calls write once without
 * padding. When an exact size is asked, it calls write again with a padding comment until the
 * length matches. The encryption dictionary is computed with OpenSSL's MD5 and a local RC4, so the
 * file opens without a password.
 */
#include "pdf_fixtures.h"

#include <charconv>
#include <openssl/evp.h>
#include <stdexcept>
#include <string_view>

namespace pellix::test {

namespace {

std::string number(double value) {
    // Shortest exact form, never a locale's decimal comma.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string box(const std::array<double, 4>& values) {
    return "[" + number(values[0]) + " " + number(values[1]) + " " + number(values[2]) + " " +
           number(values[3]) + "]";
}

using Block = std::vector<std::uint8_t>;

// Returns the 16-byte MD5 digest of data through OpenSSL's one-shot EVP_Digest.
Block md5(const Block& data) {
    Block digest(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// Plain RC4: a key schedule over all 256 state bytes, then one keystream byte XORed into each data
// byte, so applying it twice with the same key gives the data back. The key must not be empty; the
// callers here pass 5 bytes.
Block rc4(const Block& key, const Block& data) {
    std::array<std::uint8_t, 256> state{};
    for (std::size_t i = 0; i < 256; ++i) {
        state[i] = static_cast<std::uint8_t>(i);
    }
    std::size_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        j = (j + state[i] + key[i % key.size()]) & 0xFFU;
        std::swap(state[i], state[j]);
    }
    Block out(data.size());
    std::size_t a = 0;
    std::size_t b = 0;
    for (std::size_t k = 0; k < data.size(); ++k) {
        a = (a + 1) & 0xFFU;
        b = (b + state[a]) & 0xFFU;
        std::swap(state[a], state[b]);
        out[k] = data[k] ^ state[(state[a] + state[b]) & 0xFFU];
    }
    return out;
}

// Uppercase hex between angle brackets, the form of a PDF hex string: the bytes 0x0A 0xFF give
// <0AFF>.
std::string hex(const Block& data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "<";
    for (const std::uint8_t byte : data) {
        text += digits[byte >> 4U];
        text += digits[byte & 0xFU];
    }
    return text + ">";
}

// Owner-password-only RC4 40-bit encryption (security handler revision 2).
std::string encryptDictionary(const Block& fileId) {
    const Block padding = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                           0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                           0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    Block ownerPadded = {'o', 'w', 'n', 'e', 'r'};
    // The 5 password bytes plus the first 27 bytes of padding make a 32-byte padded owner
    // password.
    ownerPadded.insert(ownerPadded.end(), padding.begin(), padding.end() - 5);
    Block ownerKey = md5(ownerPadded);
    // Cut to 5 bytes for the 40-bit key.
    ownerKey.resize(5);
    // The user password is empty, so its padded form is the padding itself; encrypting that with
    // the owner key gives /O.
    const Block owner = rc4(ownerKey, padding);
    const std::int32_t permissions = -4;
    Block keyInput = padding;
    keyInput.insert(keyInput.end(), owner.begin(), owner.end());
    // As unsigned, -4 is 0xFFFFFFFC, which is appended low byte first: FC FF FF FF.
    const auto p = static_cast<std::uint32_t>(permissions);
    for (int shift = 0; shift < 32; shift += 8) {
        keyInput.push_back(static_cast<std::uint8_t>((p >> static_cast<unsigned>(shift)) & 0xFFU));
    }
    // The file key hashes the padding, /O, /P and the file ID; the same ID is written twice into
    // the trailer's /ID, so the reader derives the same key.
    keyInput.insert(keyInput.end(), fileId.begin(), fileId.end());
    Block key = md5(keyInput);
    key.resize(5);
    const Block user = rc4(key, padding);
    return "<< /Filter /Standard /V 1 /R 2 /O " + hex(owner) + " /U " + hex(user) + " /P " +
           std::to_string(permissions) + " >>";
}

printing::Bytes write(const PdfSpec& spec, std::size_t padding) {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    if (padding > 0) {
        // The comment takes exactly padding bytes: one '%', then padding − 2 letters, then a
        // newline, so padding must be at least 2.
        out += "%" + std::string(padding - 2, 'x') + "\n";
    }
    std::vector<std::size_t> offsets;
    // Object numbers follow call order: the n-th call writes object n and records its byte offset
    // at index n − 1 for the xref table.
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    std::string kids;
    for (std::size_t i = 0; i < spec.pages.size(); ++i) {
        // Page i is object 3 + 2i and its content stream is 4 + 2i, matching the order of the
        // calls below; for two pages the kids are 3 0 R and 5 0 R.
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    }
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(spec.pages.size()) +
           " >>");
    for (std::size_t i = 0; i < spec.pages.size(); ++i) {
        const PdfPageSpec& page = spec.pages[i];
        if (spec.encrypted && !page.content.empty()) {
            throw std::logic_error("encrypted fixtures carry no content");
        }
        std::string dictionary = "<< /Type /Page /Parent 2 0 R /MediaBox " +
                                 page.mediaBoxText.value_or(box(page.mediaBox));
        if (page.cropBox) {
            dictionary += " /CropBox " + box(*page.cropBox);
        }
        if (page.rotate) {
            dictionary += " /Rotate " + std::to_string(*page.rotate);
        }
        dictionary += " /Resources << " + page.resources + " >> /Contents " +
                      std::to_string(4 + 2 * i) + " 0 R >>";
        object(dictionary);
        object("<< /Length " + std::to_string(page.content.size()) + " >>\nstream\n" +
               page.content + "\nendstream");
    }
    const Block fileId = {0x50, 0x65, 0x6C, 0x6C, 0x69, 0x78, 0x20, 0x66,
                          0x69, 0x78, 0x74, 0x75, 0x72, 0x65, 0x21, 0x21};
    if (spec.encrypted) {
        // Written last, so its object number is offsets.size(), which the trailer reuses for
        // /Encrypt.
        object(encryptDictionary(fileId));
    }
    const std::size_t xref = out.size();
    // Entry 0 is the head of the free list. Every in-use entry is 20 bytes with a 10-digit
    // zero-padded offset, so the table's length does not depend on the offsets.
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        std::string digits = std::to_string(offset);
        out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R";
    if (spec.encrypted) {
        out += " /Encrypt " + std::to_string(offsets.size()) + " 0 R /ID [" + hex(fileId) +
               hex(fileId) + "]";
    }
    out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return printing::Bytes(out.begin(), out.end());
}

} // namespace

printing::Bytes makePdf(const PdfSpec& spec) {
    printing::Bytes plain = write(spec, 0);
    // With no size asked, or with the plain file already that size, no padding is added.
    if (!spec.totalBytes || *spec.totalBytes == plain.size()) {
        return plain;
    }
    // The padding comment shifts every offset (and may lengthen the startxref number), so the
    // file is written again until it has the asked size.
    if (*spec.totalBytes < plain.size() + 2) {
        throw std::logic_error("fixture cannot be padded to fewer bytes than it has");
    }
    // The first guess is the number of missing bytes. When the shifted offsets make startxref one
    // digit longer, the result overshoots by one byte and the next round takes it back.
    std::size_t padding = *spec.totalBytes - plain.size();
    for (int attempt = 0; attempt < 4; ++attempt) {
        printing::Bytes padded = write(spec, padding);
        if (padded.size() == *spec.totalBytes) {
            return padded;
        }
        // Adjusts by the signed error; padding and the asked size are summed before the
        // subtraction, so the unsigned value never goes below zero on the way.
        padding = padding + *spec.totalBytes - padded.size();
    }
    throw std::logic_error("fixture cannot be padded to the asked size");
}

double pointsForMillimetres(double millimetres) {
    // 25.4 mm to the inch and 72 points per inch: 101.6 mm gives 288 points and 152.4 mm gives
    // 432, the default media box.
    return millimetres * 72.0 / 25.4;
}

printing::Bytes makePdfOfMillimetres(double width, double height, std::string content) {
    PdfSpec spec;
    // A default PdfSpec already holds one page, so pages[0] exists.
    spec.pages[0].mediaBox = {0, 0, pointsForMillimetres(width), pointsForMillimetres(height)};
    spec.pages[0].content = std::move(content);
    return makePdf(spec);
}

} // namespace pellix::test
