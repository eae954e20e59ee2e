#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellix::platform {

// The 14 standard PDF fonts (Helvetica, Times, Courier in four styles each, Symbol, ZapfDingbats)
// may be named by a label without being embedded. poppler then asks fontconfig for a face, and
// what fontconfig answers depends on the machine's fonts and on the user's own settings; the
// label's dots would too. This makes the process's fontconfig answer the URW base 35 faces, drawn
// with the standard fonts' own metrics (fonts-urw-base35), for those names whatever else is
// installed or configured: the system's and the user's configuration is loaded as usual, then
// rules of ours are added after it. Only the standard names are bound; every other font is
// found as the machine finds it. Done once per process; safe from any thread.
void useMetricCompatibleStandardFonts();

// The face that draws a standard PDF font ("Helvetica-Bold" gives "Nimbus Sans"), or nothing for
// another name. A subset tag ("ABCDEF+") is ignored.
std::optional<std::string_view> standardFontFace(std::string_view pdfFontName);

// What fontconfig knows of a font file: its face ("Nimbus Sans Bold") and its family.
struct FontFace {
    std::string name;
    std::string family;
};
FontFace fontFaceOfFile(const std::string& path, int index);

} // namespace pellix::platform
