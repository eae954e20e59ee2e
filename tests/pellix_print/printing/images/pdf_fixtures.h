#pragma once

#include "pellix_print/printing/label_image.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellix::test {

// A small black square: a page drawing it prints something, as the station asks of a label.
inline const std::string kBlackMark = "0 g 10 10 20 20 re f";

// One page of a generated PDF; boxes are written as given (x1 y1 x2 y2, in points).
struct PdfPageSpec {
    std::array<double, 4> mediaBox{0, 0, 288, 432};
    // When set, the media box exactly as written here (a generator's own digits), in place of
    // mediaBox.
    std::optional<std::string> mediaBoxText;
    std::optional<std::array<double, 4>> cropBox;
    std::optional<int> rotate;
    std::string content = kBlackMark; // content stream operators
    std::string resources;            // inside the page's /Resources dictionary
};

struct PdfSpec {
    std::vector<PdfPageSpec> pages{PdfPageSpec{}};
    // Standard security handler (RC4, 40 bits) with an owner password only: it opens without a
    // password. Pages of an encrypted fixture must have no content.
    bool encrypted = false;
    // When set, a comment after the header pads the file to exactly this many bytes.
    std::optional<std::size_t> totalBytes;
};

// A small, well-formed PDF with a correct cross-reference table.
printing::Bytes makePdf(const PdfSpec& spec);

// A one-page PDF whose page is width × height millimetres.
printing::Bytes makePdfOfMillimetres(double width, double height, std::string content = kBlackMark);

// Points for millimetres, written with enough digits to land on the same side of a bound.
double pointsForMillimetres(double millimetres);

} // namespace pellix::test
