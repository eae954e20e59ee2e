#include "pellix_print/platform/linux/zlib_png_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>
#include <zlib.h>

namespace pellix::platform {

namespace {

using printing::LabelEngineStep;
using printing::PlatformFailure;

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24U));
    out.push_back(static_cast<std::uint8_t>(value >> 16U));
    out.push_back(static_cast<std::uint8_t>(value >> 8U));
    out.push_back(static_cast<std::uint8_t>(value));
}

// One chunk: length, type, data, CRC of type and data.
void writeChunk(std::ostream& out, const char (&type)[5], const std::uint8_t* data,
                std::size_t size) {
    std::vector<std::uint8_t> head;
    appendBigEndian(head, static_cast<std::uint32_t>(size));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0) {
        crc = crc32_z(crc, data, size); // given no data, zlib would restart the CRC
    }
    std::vector<std::uint8_t> tail;
    appendBigEndian(tail, static_cast<std::uint32_t>(crc));
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.write(reinterpret_cast<const char*>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
}

enum ColourType : std::uint8_t { grey = 0, rgb = 2, rgba = 6 };

// Deflates the rows, each with its filter byte, into one zlib stream (RFC 1950/1951) of one block
// with the fixed codes, coding runs of a repeated byte as copies at distance 1 (what zlib's
// run-length strategy does, without its general match search, window or adaptive codes). Rows
// filtered "up" are long runs of zeros, and a row equal to the row above is all zeros: such a row
// is coded in a few symbols and its checksum updated arithmetically, without reading it again.
class RunDeflater {
public:
    explicit RunDeflater(std::size_t rawSize) {
        // At worst every byte is a 9-bit literal; then the end code, the header and the checksum.
        output_.reserve(rawSize + rawSize / 8 + 64);
        output_.push_back(0x78); // deflate, 32 KiB window
        output_.push_back(0x01); // fastest; (0x78 << 8 | 0x01) is a multiple of 31
        put(0b011, 3);           // the last block, fixed codes
    }

    // One row: its filter byte then its filtered bytes.
    void addRow(std::uint8_t filter, const std::uint8_t* bytes, std::size_t size) {
        literal(filter);
        updateChecksum(&filter, 1);
        updateChecksum(bytes, size);
        std::size_t i = 0;
        while (i < size) {
            const std::uint8_t value = bytes[i];
            literal(value);
            const std::size_t end = runEnd(bytes, i + 1, size, value);
            repeat(value, end - i - 1);
            i = end;
        }
    }

    // One row of `size` zero bytes after its filter byte.
    void addZeroRow(std::uint8_t filter, std::size_t size) {
        literal(filter);
        updateChecksum(&filter, 1);
        if (size == 0) {
            return;
        }
        literal(0);
        repeat(0, size - 1);
        // Zeros leave the first sum alone and add it once per byte to the second.
        sumB_ = static_cast<std::uint32_t>((sumB_ + (size % kModulus) * sumA_) % kModulus);
    }

    std::vector<std::uint8_t> finish() {
        put(0, 7); // end of block
        while (bitCount_ > 0) {
            output_.push_back(static_cast<std::uint8_t>(bits_));
            bits_ >>= 8U;
            bitCount_ = bitCount_ > 8 ? bitCount_ - 8 : 0;
        }
        appendBigEndian(output_, sumB_ << 16U | sumA_);
        return std::move(output_);
    }

private:
    static constexpr std::uint32_t kModulus = 65521;

    struct Code {
        std::uint32_t bits;
        std::uint32_t count;
    };

    // The fixed code of a literal, or of a copy of 3 to 258 bytes at distance 1 (its length
    // code, extra bits and distance code 0), in the order they are written.
    struct Codes {
        std::array<Code, 256> literals{};
        std::array<Code, 259> copies{};

        static std::uint32_t reversed(std::uint32_t code, std::uint32_t count) {
            std::uint32_t result = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                result = result << 1U | ((code >> i) & 1U);
            }
            return result;
        }

        Codes() {
            for (std::uint32_t value = 0; value < 256; ++value) {
                literals[value] = value < 144 ? Code{reversed(0x30 + value, 8), 8}
                                              : Code{reversed(0x190 + value - 144, 9), 9};
            }
            // Lengths 3 to 258 by symbols 257 to 285: each group of four symbols adds one extra
            // bit.
            std::uint32_t length = 3;
            for (std::uint32_t symbol = 257; symbol <= 285; ++symbol) {
                const std::uint32_t extra = symbol < 265 || symbol == 285 ? 0 : (symbol - 261) / 4;
                const Code code = symbol < 280 ? Code{reversed(symbol - 256, 7), 7}
                                               : Code{reversed(0xC0 + symbol - 280, 8), 8};
                const std::uint32_t lengths = symbol == 285 ? 1 : 1U << extra;
                for (std::uint32_t e = 0; e < lengths && length <= 258; ++e, ++length) {
                    // Extra bits follow the code, least significant first; then distance code 0
                    // (five zero bits).
                    copies[length] = Code{code.bits | e << code.count, code.count + extra + 5};
                }
                if (symbol == 284) {
                    length = 258; // 284 ends at 257; 258 has a symbol of its own
                }
            }
        }
    };

    static const Codes& codes() {
        static const Codes table;
        return table;
    }

    void put(std::uint32_t bits, std::uint32_t count) {
        bits_ |= static_cast<std::uint64_t>(bits) << bitCount_;
        bitCount_ += count;
        if (bitCount_ >= 32) {
            appendLittleEndian32(static_cast<std::uint32_t>(bits_));
            bits_ >>= 32U;
            bitCount_ -= 32;
        }
    }

    void appendLittleEndian32(std::uint32_t value) {
        const std::size_t at = output_.size();
        output_.resize(at + 4);
        for (std::size_t i = 0; i < 4; ++i) {
            output_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    void literal(std::uint8_t value) {
        const Code& code = codes().literals[value];
        put(code.bits, code.count);
    }

    // `count` more bytes equal to the one just written.
    void repeat(std::uint8_t value, std::size_t count) {
        while (count >= 3) {
            std::size_t length = std::min<std::size_t>(count, 258);
            if (count - length == 1 || count - length == 2) {
                length -= 3; // leaves a copy of at least 3 rather than odd literals
            }
            const Code& code = codes().copies[length];
            put(code.bits, code.count);
            count -= length;
        }
        for (; count > 0; --count) {
            literal(value);
        }
    }

    // Where the run of `value` that starts at `from` ends.
    static std::size_t runEnd(const std::uint8_t* bytes, std::size_t from, std::size_t size,
                              std::uint8_t value) {
        std::uint64_t pattern = 0;
        std::memset(&pattern, value, sizeof pattern);
        std::size_t i = from;
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, sizeof word);
            if (word != pattern) {
                break;
            }
            i += 8;
        }
        while (i < size && bytes[i] == value) {
            ++i;
        }
        return i;
    }

    void updateChecksum(const std::uint8_t* bytes, std::size_t size) {
        if (size == 0) {
            return;
        }
        const uLong sum = adler32_z(static_cast<uLong>(sumB_) << 16U | sumA_, bytes, size);
        sumA_ = static_cast<std::uint32_t>(sum & 0xFFFFU);
        sumB_ = static_cast<std::uint32_t>(sum >> 16U);
    }

    std::vector<std::uint8_t> output_;
    std::uint64_t bits_ = 0;
    std::uint32_t bitCount_ = 0;
    std::uint32_t sumA_ = 1;
    std::uint32_t sumB_ = 0;
};

// Signature, header, resolution, the rows (each as PNG orders its channels: grey; red, green,
// blue; then alpha) filtered "up" (each byte minus the byte above it) and deflated, end.
template <typename FillRow>
void writePicture(ColourType type, std::int32_t width, std::int32_t height, double dotsPerInch,
                  std::ostream& out, FillRow fillRow) {
    if (width < 1 || height < 1) {
        throw PlatformFailure(LabelEngineStep::encodePng);
    }
    const std::size_t channels = type == grey ? 1 : type == rgb ? 3 : 4;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;

    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                               '\r', '\n', 0x1A, '\n'};
    out.write(reinterpret_cast<const char*>(kSignature.data()), kSignature.size());
    std::vector<std::uint8_t> header;
    appendBigEndian(header, static_cast<std::uint32_t>(width));
    appendBigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(),
                  {8, type, 0, 0, 0}); // 8 bits, deflate, adaptive filters, no interlace
    writeChunk(out, "IHDR", header.data(), header.size());
    const auto dotsPerMetre = static_cast<std::uint32_t>(std::lround(dotsPerInch / 0.0254));
    std::vector<std::uint8_t> resolution;
    appendBigEndian(resolution, dotsPerMetre);
    appendBigEndian(resolution, dotsPerMetre);
    resolution.push_back(1); // per metre
    writeChunk(out, "pHYs", resolution.data(), resolution.size());

    RunDeflater deflater((rowBytes + 1) * static_cast<std::size_t>(height));
    std::vector<std::uint8_t> previous(rowBytes, 0);
    std::vector<std::uint8_t> current(rowBytes);
    std::vector<std::uint8_t> filtered(rowBytes);
    constexpr std::uint8_t kUp = 2;
    for (std::int32_t y = 0; y < height; ++y) {
        fillRow(y, current.data());
        if (y > 0 && std::memcmp(current.data(), previous.data(), rowBytes) == 0) {
            deflater.addZeroRow(kUp, rowBytes);
        } else {
            for (std::size_t i = 0; i < rowBytes; ++i) {
                filtered[i] = static_cast<std::uint8_t>(current[i] - previous[i]);
            }
            deflater.addRow(kUp, filtered.data(), rowBytes);
        }
        previous.swap(current);
    }
    const std::vector<std::uint8_t> compressed = deflater.finish();
    writeChunk(out, "IDAT", compressed.data(), compressed.size());
    writeChunk(out, "IEND", nullptr, 0);
    if (!out) {
        throw PlatformFailure(LabelEngineStep::encodePng);
    }
}

} // namespace

void ZlibPngEncoder::writePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                              double dotsPerInch, std::ostream& out) {
    const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) *
                              static_cast<std::size_t>(std::max(height, 0));
    const printing::BgraContent content = printing::inspectBgra(pixels, count);
    // Labels are nearly always opaque and grey: their PNG then needs one channel instead of four.
    const ColourType type = content.opaque ? (content.grey ? grey : rgb) : rgba;
    writePicture(type, width, height, dotsPerInch, out, [&](std::int32_t y, std::uint8_t* target) {
        const std::uint8_t* source = pixels + static_cast<std::size_t>(y) * width * 4;
        for (std::int32_t x = 0; x < width; ++x, source += 4) {
            if (type == grey) {
                *target++ = source[0];
            } else {
                *target++ = source[2];
                *target++ = source[1];
                *target++ = source[0];
                if (type == rgba) {
                    *target++ = source[3];
                }
            }
        }
    });
}

void ZlibPngEncoder::writeGreyPng(const std::uint8_t* levels, std::int32_t width,
                                  std::int32_t height, double dotsPerInch, std::ostream& out) {
    writePicture(grey, width, height, dotsPerInch, out, [&](std::int32_t y, std::uint8_t* target) {
        std::memcpy(target, levels + static_cast<std::size_t>(y) * width,
                    static_cast<std::size_t>(width));
    });
}

} // namespace pellix::platform
