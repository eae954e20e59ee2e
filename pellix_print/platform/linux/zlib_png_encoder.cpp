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

// Deflates the rows, each with its filter byte, into one zlib stream.
class RowCompressor {
public:
    explicit RowCompressor(std::size_t rawSize) {
        // Level 1 with the run-length strategy: labels are long runs of white, and rows
        // filtered "up" turn every repeated row into a run of zeros. The full 32 KiB window
        // matters for speed, not size: zlib slides its hash tables each time the window fills.
        if (deflateInit2(&stream_, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
            throw PlatformFailure(LabelEngineStep::encodePng);
        }
        // Left uninitialised: only what deflate writes is ever touched.
        capacity_ = deflateBound(&stream_, static_cast<uLong>(rawSize));
        output_.reset(new std::uint8_t[capacity_]);
        stream_.next_out = output_.get();
        stream_.avail_out = static_cast<uInt>(capacity_);
    }
    ~RowCompressor() { deflateEnd(&stream_); }
    RowCompressor(const RowCompressor&) = delete;
    RowCompressor& operator=(const RowCompressor&) = delete;

    void add(const std::uint8_t* row, std::size_t size, bool last) {
        stream_.next_in = const_cast<Bytef*>(row);
        stream_.avail_in = static_cast<uInt>(size);
        const int result = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
        // The buffer holds deflate's bound for the whole picture, so it never runs out.
        if ((last ? result != Z_STREAM_END : result != Z_OK) || stream_.avail_in != 0) {
            throw PlatformFailure(LabelEngineStep::encodePng);
        }
    }
    const std::uint8_t* data() const { return output_.get(); }
    std::size_t size() const { return capacity_ - stream_.avail_out; }

private:
    z_stream stream_{};
    std::size_t capacity_ = 0;
    std::unique_ptr<std::uint8_t[]> output_;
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

    RowCompressor compressor((rowBytes + 1) * static_cast<std::size_t>(height));
    std::vector<std::uint8_t> previous(rowBytes, 0);
    std::vector<std::uint8_t> current(rowBytes);
    std::vector<std::uint8_t> filtered(rowBytes + 1);
    filtered[0] = 2; // "up"
    for (std::int32_t y = 0; y < height; ++y) {
        fillRow(y, current.data());
        for (std::size_t i = 0; i < rowBytes; ++i) {
            filtered[i + 1] = static_cast<std::uint8_t>(current[i] - previous[i]);
        }
        compressor.add(filtered.data(), filtered.size(), y + 1 == height);
        previous.swap(current);
    }
    writeChunk(out, "IDAT", compressor.data(), compressor.size());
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
    const bool opaque = content.opaque;
    const bool allGrey = content.grey;
    // Labels are nearly always opaque and grey: their PNG then needs one channel instead of four.
    const ColourType type = opaque ? (allGrey ? grey : rgb) : rgba;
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
