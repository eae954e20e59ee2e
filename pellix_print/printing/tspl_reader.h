#pragma once

#include "pellix_print/printing/label_image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::printing {

// The stream is not TSPL of the dialect we send; the message says what and at which byte.
class TsplError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One label as the printer would print it.
struct DecodedLabel {
    double widthMM = 0.0;       // from SIZE
    double heightMM = 0.0;      // from SIZE
    std::int32_t widthDots = 0; // round(widthMM × 8)
    // round(heightMM × 8), or more when a bitmap sent more rows: every row is kept.
    std::int32_t heightDots = 0;
    std::int32_t sets = 1;   // PRINT m
    std::int32_t copies = 1; // PRINT m,n
    // widthDots × heightDots, rows from top to bottom, one byte per dot: 0 for a black dot,
    // 255 for white paper.
    Bytes dots;

    bool isBlack(std::int32_t x, std::int32_t y) const {
        return dots[static_cast<std::size_t>(y) * static_cast<std::size_t>(widthDots) +
                    static_cast<std::size_t>(x)] == 0;
    }
};

// Reads the TSPL dialect that encodeTspl writes: SIZE (millimetres), DIRECTION 0,0, REFERENCE,
// CLS, BITMAP in mode 0 (overwrite, bit 0 = black) and PRINT. Lines end with CR LF or LF; empty
// lines are skipped. Anything else is refused with a TsplError.
//
// Bytes may arrive in pieces of any size: feed() parses every command that is complete and keeps
// the rest; each PRINT adds one label to those that takeLabels() hands out (at most
// kMaximumWaitingLabels wait at a time). After a failure the reader refuses everything.
class TsplReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The stream ended: fails when it stops inside a command.
    void finish();
    std::vector<DecodedLabel> takeLabels();
    // Bytes taken in whole commands so far.
    std::uint64_t consumedBytes() const { return consumed_; }

    // Limits that keep a hostile stream from exhausting memory.
    static constexpr std::int32_t kMaximumDots = 8192;
    static constexpr std::size_t kMaximumLineBytes = 1024;
    static constexpr std::size_t kMaximumWaitingLabels = 256;
    // And what one stream may cost in total. No label stock is larger than this many dots
    // (longer than 4 × 12 in; the station's largest label, 105 × 155 mm, has 1,041,600).
    static constexpr std::uint64_t kMaximumLabelDots = std::uint64_t{1} << 21;
    // Dots of the printed labels that wait to be taken, together.
    static constexpr std::uint64_t kMaximumWaitingDots = std::uint64_t{1} << 26;
    // Dots that CLS and PRINT may fill or copy: one clearing and one printing of the largest
    // label, then in proportion to the bytes received (a BITMAP draws at most 8 dots per byte
    // it brings).
    static constexpr std::uint64_t kWorkAllowanceDots = 2 * kMaximumLabelDots;
    static constexpr std::uint64_t kWorkDotsPerByte = 64;

private:
    enum class Step { Done, NeedMore };
    Step parseOne();
    void runLine(std::string_view line);
    void runBitmap(std::string_view header, const std::uint8_t* data);
    [[noreturn]] void fail(const std::string& what) const;
    // Counts dots filled or copied against what the stream has sent so far.
    void charge(std::uint64_t dots);

    std::vector<std::uint8_t> buffer_;
    std::size_t position_ = 0;   // parse position inside buffer_
    std::uint64_t consumed_ = 0; // stream offset of buffer_[position_]
    std::uint64_t commandStart_ = 0;
    bool failed_ = false;

    std::optional<double> widthMM_;
    std::optional<double> heightMM_;
    std::int32_t widthDots_ = 0;
    std::int32_t heightDots_ = 0;
    // The picture's rows since CLS: heightDots_, or more when a bitmap sent more.
    std::int32_t pageHeightDots_ = 0;
    std::int32_t referenceX_ = 0;
    std::int32_t referenceY_ = 0;
    bool cleared_ = false;
    Bytes page_;
    std::vector<DecodedLabel> labels_;
    std::uint64_t waitingDots_ = 0;
    std::uint64_t workDots_ = 0;
};

// Decodes a whole stream.
std::vector<DecodedLabel> decodeTspl(std::span<const std::uint8_t> stream);

} // namespace pellix::printing
