/*
 * Parses a byte stream of the TSPL dialect into printed labels, with each label drawn as one byte
 * per dot. feed appends bytes to a buffer and calls parseOne until a command is incomplete.
 * parseOne splits off either a BITMAP header with its binary data, which goes to runBitmap, or a
 * text line, which goes to runLine. The commands share the reader's state: SIZE sets the label,
 * CLS starts a white page, BITMAP draws into it, and PRINT copies the page into labels_ until
 * takeLabels hands them out. Every error goes through fail, and after one the reader refuses all
 * further input.
 */
#include "pellix_print/printing/tspl_reader.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace pellix::printing {

namespace {

// Strips only spaces, not tabs or line ends; parseOne removes a trailing CR before a line reaches
// here.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Always returns at least one part: an empty text gives one empty part, and "a,,b" gives three
// with an empty middle one. When no comma is left, comma - start wraps to a huge count, which
// substr clamps to the remaining text.
std::vector<std::string_view> splitArguments(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(trim(text.substr(start, comma - start)));
        if (comma == std::string_view::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// A plain decimal integer without sign, as the dialect writes them.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // At most 12 digits keeps the value below 10^12, so from_chars cannot overflow int64_t and its
    // result needs no check. Signs, spaces and empty text are refused.
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// "101.60 mm": digits with an optional "." fraction, then the unit.
std::optional<double> parseMillimetres(std::string_view text) {
    // At least one character must come before "mm". The space between number and unit is optional
    // because trim removes it, so "101.60 mm" and "101.60mm" both leave "101.60".
    if (text.size() < 3 || text.substr(text.size() - 2) != "mm") {
        return std::nullopt;
    }
    const std::string_view number = trim(text.substr(0, text.size() - 2));
    if (number.empty() || number.size() > 16 ||
        !std::all_of(number.begin(), number.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::fixed);
    // Text made only of digits and dots can still be malformed, such as "1.2.3", so the parse must
    // use every character or the argument is refused.
    if (result.ec != std::errc() || result.ptr != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

// Quotes a piece of the stream in an error message: the first 40 bytes, with each byte outside
// printable ASCII shown as '?', and "..." appended when the text was longer.
std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += (byte >= 0x20 && byte < 0x7F) ? c : '?';
    }
    return text.size() > 40 ? shown + "..." : shown;
}

bool isKeywordLetter(std::uint8_t byte) {
    return byte >= 'A' && byte <= 'Z';
}

} // namespace

// commandStart_ is the stream offset where the current command began, so the message points at the
// command, not at the exact bad byte.
void TsplReader::fail(const std::string& what) const {
    throw TsplError("TSPL error at byte " + std::to_string(commandStart_) + ": " + what);
}

void TsplReader::feed(std::span<const std::uint8_t> bytes) {
    if (failed_) {
        throw TsplError("TSPL reader stopped after an earlier error");
    }
    // The whole new piece is appended before parsing, so a command split across calls is parsed
    // once its last byte arrives.
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    try {
        while (parseOne() == Step::Done) {
        }
    } catch (const TsplError&) {
        failed_ = true;
        throw;
    }
    // Consumed bytes are dropped only after a successful parse. The incomplete command at
    // position_ moves to the front and is parsed again from its start on the next feed.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = 0;
}

void TsplReader::finish() {
    if (failed_) {
        throw TsplError("TSPL reader stopped after an earlier error");
    }
    // Any byte left after the last complete command fails the stream, even a command that lacks
    // only its line end. Blank line ends were already consumed by parseOne.
    if (position_ < buffer_.size()) {
        commandStart_ = consumed_;
        failed_ = true;
        fail("the stream ends inside a command (" + std::to_string(buffer_.size() - position_) +
             " bytes left: \"" +
             printable(std::string_view(reinterpret_cast<const char*>(buffer_.data() + position_),
                                        buffer_.size() - position_)) +
             "\")");
    }
}

// The budget grows with the bytes received. After 1000 bytes, CLS and PRINT may fill 2 × 2^21 + 64
// × 1000 = 4,258,304 dots in total. consumed_ does not yet include the current command's own
// bytes.
void TsplReader::charge(std::uint64_t dots) {
    workDots_ += dots;
    if (workDots_ > kWorkAllowanceDots + kWorkDotsPerByte * consumed_) {
        fail("CLS and PRINT would fill " + std::to_string(workDots_) + " dots, more than the " +
             std::to_string(consumed_) + " bytes received allow");
    }
}

std::vector<DecodedLabel> TsplReader::takeLabels() {
    // Handing the labels out frees their room under kMaximumWaitingDots. workDots_ is not reset,
    // so the work budget covers the whole stream.
    waitingDots_ = 0;
    return std::exchange(labels_, {});
}

TsplReader::Step TsplReader::parseOne() {
    // Empty lines between commands, and the line end that follows bitmap data.
    while (position_ < buffer_.size() &&
           (buffer_[position_] == '\r' || buffer_[position_] == '\n')) {
        ++position_;
        ++consumed_;
    }
    if (position_ == buffer_.size()) {
        return Step::NeedMore;
    }
    commandStart_ = consumed_;
    const std::uint8_t* start = buffer_.data() + position_;
    const std::size_t available = buffer_.size() - position_;

    std::size_t keywordLength = 0;
    while (keywordLength < available && isKeywordLetter(start[keywordLength])) {
        ++keywordLength;
    }
    // A buffer of nothing but capital letters may be a keyword still arriving, such as "BITM"
    // before "AP", so the reader waits. Once kMaximumLineBytes letters have gathered it stops
    // waiting, and the line rules below decide.
    if (keywordLength == available && available < kMaximumLineBytes) {
        return Step::NeedMore;
    }
    const std::string_view keyword(reinterpret_cast<const char*>(start), keywordLength);

    if (keyword == "BITMAP") {
        // The data follows the fifth comma at once; no line end comes before it.
        std::size_t commas = 0;
        std::size_t index = keywordLength;
        // Scans for the fifth comma, leaving index just past it so that header includes that
        // comma. A line end inside the header fails, as does a header of more than 64 bytes; with
        // fewer than five commas the reader waits for more bytes.
        for (; index < available && commas < 5; ++index) {
            if (start[index] == ',') {
                ++commas;
            } else if (start[index] == '\r' || start[index] == '\n') {
                fail("BITMAP header ends before its fifth comma");
            }
            if (index > 64) {
                fail("BITMAP header is longer than 64 bytes");
            }
        }
        if (commas < 5) {
            return Step::NeedMore;
        }
        const std::string_view header(reinterpret_cast<const char*>(start), index);
        const std::vector<std::string_view> fields =
            splitArguments(header.substr(keywordLength, header.size() - keywordLength - 1));
        const auto widthBytes = parseInteger(fields[2]);
        const auto height = parseInteger(fields[3]);
        if (!widthBytes || !height || *widthBytes < 1 || *height < 1 ||
            *widthBytes > kMaximumDots / 8 || *height > kMaximumDots) {
            fail("BITMAP size \"" + printable(header) + "\" is not 1 to " +
                 std::to_string(kMaximumDots / 8) + " bytes by 1 to " +
                 std::to_string(kMaximumDots) + " rows");
        }
        // The factors are at most 1024 and 8192, so the count is at most 8 MiB, and the whole
        // bitmap must be buffered before it is drawn. For example, 13 bytes by 1183 rows needs
        // 15,379 data bytes after the header.
        const auto dataBytes = static_cast<std::size_t>(*widthBytes * *height);
        if (available - index < dataBytes) {
            return Step::NeedMore;
        }
        runBitmap(header, start + index);
        // The data is binary and may hold CR or LF bytes, so it is skipped by length. A line end
        // after it is eaten as an empty line on the next call.
        position_ += index + dataBytes;
        consumed_ += index + dataBytes;
        return Step::Done;
    }

    const auto* lineEnd = std::find(start, start + available, std::uint8_t{'\n'});
    if (lineEnd == start + available) {
        // Without a line end the reader waits, unless more than kMaximumLineBytes bytes have
        // gathered.
        if (available > kMaximumLineBytes) {
            fail("command line longer than " + std::to_string(kMaximumLineBytes) + " bytes");
        }
        return Step::NeedMore;
    }
    const auto lineLength = static_cast<std::size_t>(lineEnd - start);
    std::string_view line(reinterpret_cast<const char*>(start), lineLength);
    // Accepts both CR LF and LF endings.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    runLine(line);
    position_ += lineLength + 1;
    consumed_ += lineLength + 1;
    return Step::Done;
}

void TsplReader::runLine(std::string_view line) {
    // The keyword is everything before the first space, and the rest is split on commas with
    // surrounding spaces trimmed. A line without a space has one empty argument.
    const std::size_t space = line.find(' ');
    const std::string_view keyword = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    const std::vector<std::string_view> arguments = splitArguments(rest);

    if (keyword == "SIZE") {
        const auto width = arguments.size() == 2 ? parseMillimetres(arguments[0]) : std::nullopt;
        const auto height = arguments.size() == 2 ? parseMillimetres(arguments[1]) : std::nullopt;
        if (!width || !height) {
            fail("SIZE must be \"SIZE <width> mm,<height> mm\", not \"" + printable(line) + "\"");
        }
        const std::int64_t widthDots = dotsForMillimetres(*width);
        const std::int64_t heightDots = dotsForMillimetres(*height);
        if (widthDots < 1 || heightDots < 1 || widthDots > kMaximumDots ||
            heightDots > kMaximumDots) {
            fail("SIZE \"" + printable(line) + "\" is not 1 to " + std::to_string(kMaximumDots) +
                 " dots a side");
        }
        // Each side is at most 8192, so the product fits. The limit is 2^21 dots, so a 1024 × 2048
        // label passes and a 1025 × 2048 label (2,099,200 dots) fails.
        if (static_cast<std::uint64_t>(widthDots * heightDots) > kMaximumLabelDots) {
            fail("SIZE of " + std::to_string(widthDots) + " x " + std::to_string(heightDots) +
                 " dots is larger than any label stock (" + std::to_string(kMaximumLabelDots) +
                 " dots)");
        }
        widthMM_ = *width;
        heightMM_ = *height;
        widthDots_ = static_cast<std::int32_t>(widthDots);
        heightDots_ = static_cast<std::int32_t>(heightDots);
        // A new size needs a new CLS before anything is drawn.
        cleared_ = false;
        page_.clear();
    } else if (keyword == "DIRECTION") {
        // DIRECTION 0 and DIRECTION 0,0 pass. An argument that does not parse gives nullopt, which
        // never equals 0.
        const bool upright = (arguments.size() == 1 || arguments.size() == 2) &&
                             parseInteger(arguments[0]) == 0 &&
                             (arguments.size() == 1 || parseInteger(arguments[1]) == 0);
        if (!upright) {
            fail("only DIRECTION 0,0 is supported, not \"" + printable(line) + "\"");
        }
    } else if (keyword == "REFERENCE") {
        const auto x = arguments.size() == 2 ? parseInteger(arguments[0]) : std::nullopt;
        const auto y = arguments.size() == 2 ? parseInteger(arguments[1]) : std::nullopt;
        // Offsets are digits only, so never negative. They are added to the position of each later
        // BITMAP, not to what is already drawn.
        if (!x || !y || *x > kMaximumDots || *y > kMaximumDots) {
            fail("REFERENCE must be \"REFERENCE <x>,<y>\" in dots, not \"" + printable(line) +
                 "\"");
        }
        referenceX_ = static_cast<std::int32_t>(*x);
        referenceY_ = static_cast<std::int32_t>(*y);
    } else if (keyword == "CLS") {
        if (!rest.empty()) {
            fail("CLS takes no argument");
        }
        if (!widthMM_) {
            fail("CLS before SIZE");
        }
        // The fill is charged before it happens, so a stream that repeats CLS fails once its dots
        // outrun the bytes sent.
        charge(static_cast<std::uint64_t>(widthDots_) * static_cast<std::uint64_t>(heightDots_));
        // 255 is white paper. The page starts at the SIZE height and may grow with BITMAP.
        page_.assign(static_cast<std::size_t>(widthDots_) * static_cast<std::size_t>(heightDots_),
                     255);
        pageHeightDots_ = heightDots_;
        cleared_ = true;
    } else if (keyword == "PRINT") {
        const auto sets =
            !arguments.empty() && arguments.size() <= 2 ? parseInteger(arguments[0]) : std::nullopt;
        const auto copies =
            arguments.size() == 2 ? parseInteger(arguments[1]) : std::optional<std::int64_t>(1);
        if (!sets || !copies || *sets < 1 || *copies < 1 || *sets > 65535 || *copies > 65535) {
            fail("PRINT must be \"PRINT <sets>[,<copies>]\" with counts from 1, not \"" +
                 printable(line) + "\"");
        }
        if (!cleared_) {
            fail("PRINT before SIZE and CLS");
        }
        // Both waiting limits are checked before anything is counted or copied.
        if (labels_.size() >= kMaximumWaitingLabels) {
            fail("more than " + std::to_string(kMaximumWaitingLabels) +
                 " printed labels wait to be taken");
        }
        if (waitingDots_ + page_.size() > kMaximumWaitingDots) {
            fail("printed labels waiting to be taken would hold more than " +
                 std::to_string(kMaximumWaitingDots) + " dots");
        }
        charge(page_.size());
        waitingDots_ += page_.size();
        DecodedLabel label;
        label.widthMM = *widthMM_;
        label.heightMM = *heightMM_;
        label.widthDots = widthDots_;
        label.heightDots = pageHeightDots_;
        label.sets = static_cast<std::int32_t>(*sets);
        label.copies = static_cast<std::int32_t>(*copies);
        // The label takes a copy of the page. A BITMAP after this PRINT draws onto the same page,
        // so a further PRINT prints it together with what is already there.
        label.dots = page_;
        labels_.push_back(std::move(label));
    } else {
        fail("unsupported command \"" + printable(line) + "\"");
    }
}

void TsplReader::runBitmap(std::string_view header, const std::uint8_t* data) {
    // header[6] is the byte after the six-letter keyword. The field text runs from index 7 up to,
    // but not including, the final comma.
    if (header.size() <= 6 || header[6] != ' ') {
        fail("BITMAP must be followed by a space");
    }
    const std::vector<std::string_view> fields =
        splitArguments(header.substr(7, header.size() - 8));
    const auto x = parseInteger(fields[0]);
    const auto y = parseInteger(fields[1]);
    const auto mode = parseInteger(fields[4]);
    // parseOne has already checked width and height, so their optionals are dereferenced below
    // without checks.
    if (!x || !y || !mode || *x > kMaximumDots || *y > kMaximumDots) {
        fail("BITMAP must be \"BITMAP <x>,<y>,<width bytes>,<height>,<mode>,\", not \"" +
             printable(header) + "\"");
    }
    if (*mode != 0) {
        fail("BITMAP mode " + std::to_string(*mode) + " is not supported (only 0, overwrite)");
    }
    if (!cleared_) {
        fail("BITMAP before SIZE and CLS");
    }
    const std::int64_t widthBytes = *parseInteger(fields[2]);
    const std::int64_t height = *parseInteger(fields[3]);
    const std::int64_t left = *x + referenceX_;
    const std::int64_t top = *y + referenceY_;
    // Every row the bitmap sends is kept: SIZE is written with two decimals, which can round the
    // label to one dot less than the bitmap's height (147.81 mm is 1182 dots; the picture of a
    // 147.8125 mm label has 1183 rows). The picture grows to hold them, up to the reader's limit.
    const std::int64_t bottom = std::min<std::int64_t>(top + height, kMaximumDots);
    // Growing keeps the existing rows and adds white ones. widthDots_ stays the same; only the row
    // count changes.
    if (bottom > pageHeightDots_) {
        page_.resize(static_cast<std::size_t>(bottom) * static_cast<std::size_t>(widthDots_), 255);
        pageHeightDots_ = static_cast<std::int32_t>(bottom);
    }
    // Columns beyond the label's width are not printed: the row's last byte carries padding
    // bits that the reader cannot tell from dots.
    const std::int64_t rows = std::min<std::int64_t>(height, pageHeightDots_ - top);
    // rows and columns clip the bitmap to the page. When the bitmap starts below or to the right
    // of the page they are zero or negative, and nothing is drawn.
    const std::int64_t columns = std::min<std::int64_t>(widthBytes * 8, widthDots_ - left);
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::uint8_t* source = data + row * widthBytes;
        std::uint8_t* target = page_.data() + (top + row) * widthDots_ + left;
        for (std::int64_t column = 0; column < columns; ++column) {
            // The most significant bit is the leftmost dot, and a set bit is white. A first byte
            // of 0x7F draws column 0 black and columns 1 to 7 white.
            const bool white = (source[column >> 3] & (0x80U >> (column & 7))) != 0;
            target[column] = white ? 255 : 0;
        }
    }
}

// A trailing incomplete command makes finish throw, so labels are returned only when the whole
// stream parsed.
std::vector<DecodedLabel> decodeTspl(std::span<const std::uint8_t> stream) {
    TsplReader reader;
    reader.feed(stream);
    reader.finish();
    return reader.takeLabels();
}

} // namespace pellix::printing
