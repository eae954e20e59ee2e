// The TSPL reader of the virtual printer and of `pellix-label decode`: any stream, whole and in
// pieces, gives the same labels or a TsplError, within the reader's bounds.

#include "fuzz/fuzz_support.h"
#include "pellix_print/printing/tspl_reader.h"

#include <algorithm>

using namespace pellix::printing;
using pellix::fuzz::require;

namespace {

// The result of one decoding: either refused by a TsplError, with labels left empty, or the labels
// taken after finish.
struct Outcome {
    bool refused = false;
    std::vector<DecodedLabel> labels;
};

// Feeds the stream in consecutive slices of at most `piece` bytes, the last one shorter (10 bytes
// with piece 4 go as 4, 4 and 2), so `piece` must be nonzero or the loop never advances.
Outcome decodeInPieces(std::span<const std::uint8_t> stream, std::size_t piece) {
    Outcome outcome;
    TsplReader reader;
    try {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
        }
        // finish runs only after every slice, so an error it raises is caught and counted as a
        // refusal like one from feed.
        reader.finish();
        outcome.labels = reader.takeLabels();
    } catch (const TsplError&) {
        outcome.refused = true;
    }
    return outcome;
}

// Compares each listed field pairwise in order, and lists of different lengths count as different.
bool sameLabels(const std::vector<DecodedLabel>& a, const std::vector<DecodedLabel>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const DecodedLabel& x, const DecodedLabel& y) {
                          return x.widthMM == y.widthMM && x.heightMM == y.heightMM &&
                                 x.widthDots == y.widthDots && x.heightDots == y.heightDots &&
                                 x.sets == y.sets && x.copies == y.copies && x.dots == y.dots;
                      });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    // A piece as large as the stream feeds it in one call, and the max with 1 keeps the piece
    // nonzero for an empty input.
    const Outcome whole = decodeInPieces(stream, std::max<std::size_t>(size, 1));
    std::uint64_t dots = 0;
    for (const DecodedLabel& label : whole.labels) {
        require(label.dots.size() == static_cast<std::size_t>(label.widthDots) *
                                         static_cast<std::size_t>(label.heightDots),
                "label size");
        require(label.dots.size() <= TsplReader::kMaximumLabelDots, "label within the stock");
        dots += label.dots.size();
    }
    // The bound covers the sum over all labels of one stream, not only each label.
    require(dots <= TsplReader::kMaximumWaitingDots, "waiting labels within their bound");
    // Pieces of a size drawn from the stream itself, down to single bytes.
    const std::size_t piece = 1 + (size == 0 ? 0 : data[size / 2] % 97);
    // The piece size runs from 1 to 97: a middle byte of 200 gives 1 + 200 % 97 = 7.
    const Outcome pieces = decodeInPieces(stream, piece);
    // Refusal must agree too, so a TsplError raised only when the stream arrives in pieces breaks
    // the property.
    require(pieces.refused == whole.refused && sameLabels(pieces.labels, whole.labels),
            "the same labels whole and in pieces");
    return 0;
}
