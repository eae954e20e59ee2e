#!/usr/bin/env python3
"""Writes the small hand-made labels of colour/ (100 x 150 mm, one page each).

Each one exercises a way a PDF can put colour on a label: coloured text, colour images with and
without a soft mask, grey written as DeviceRGB or DeviceCMYK, shadings, blend modes, an indexed
image with a colour palette. The station must print and preview them exactly as it always has.
Run from this folder: python3 make_colour_labels.py (standard library only, deterministic).
"""

import zlib

WIDTH, HEIGHT = 283.465, 425.197  # 100 x 150 mm in points


def pdf(objects):
    """objects: list of bytes bodies; object 1 is the catalog, 2 the pages, 3 the page."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return bytes(out)


def stream(dictionary, data, compress=True):
    if compress:
        data = zlib.compress(data, 9)
        dictionary += b" /Filter /FlateDecode"
    return b"<< %s /Length %d >>\nstream\n" % (dictionary, len(data)) + data + b"\nendstream"


def label(content, resources=b"", extra=()):
    """A one-page label; `extra` objects are numbered from 6 (5 is Helvetica, 4 the content)."""
    page = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Contents 4 0 R "
            b"/Resources << /Font << /F1 5 0 R >> %s >> >>" % (WIDTH, HEIGHT, resources))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        page,
        stream(b"", content),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ]
    objects.extend(extra)
    return pdf(objects)


BLACK_TEXT = b"BT /F1 28 Tf 0 g 24 380 Td (Pellix Print) Tj ET\n"


def rgb_pixels(width, height):
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes(((x * 255) // max(1, width - 1), (y * 255) // max(1, height - 1),
                           ((x + y) * 40) % 256))
    return bytes(data)


def grey_ramp(width, height):
    return bytes(((x + y) * 255) // (width + height - 2) for y in range(height)
                 for x in range(width))


LABELS = {
    "red_text.pdf": label(
        BLACK_TEXT + b"BT /F1 40 Tf 1 0 0 rg 24 300 Td (RED 123) Tj ET\n"
        b"0 0 1 RG 3 w 24 250 m 260 250 l S\n"),
    "rgb_image.pdf": label(
        BLACK_TEXT + b"q 200 0 0 150 40 100 cm /Im1 Do Q\n",
        b"/XObject << /Im1 6 0 R >>",
        [stream(b"/Type /XObject /Subtype /Image /Width 8 /Height 6 /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8", rgb_pixels(8, 6))]),
    "rgb_image_soft_mask.pdf": label(
        BLACK_TEXT + b"q 220 0 0 220 30 80 cm /Im1 Do Q\n",
        b"/XObject << /Im1 6 0 R >>",
        [stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8 /Interpolate true /SMask 7 0 R", rgb_pixels(16, 16)),
         stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
                b"/BitsPerComponent 8", grey_ramp(16, 16))]),
    "grey_as_rgb_fill.pdf": label(
        BLACK_TEXT + b"0.5 0.5 0.5 rg 30 200 220 120 re f\n"
        b"0.2 0.2 0.2 RG 4 w 30 60 m 250 140 l S\n"
        b"BT /F1 30 Tf 0.45 0.45 0.45 rg 30 160 Td (Grey 0.45) Tj ET\n"),
    "grey_as_cmyk_fill.pdf": label(
        BLACK_TEXT + b"0 0 0 0.6 k 30 200 220 120 re f\n"
        b"0 0 0 1 K 2 w 30 60 m 250 140 l S\n"),
    "grey_axial_shading.pdf": label(
        BLACK_TEXT + b"q 30 100 220 200 re W n /Sh1 sh Q\n",
        b"/Shading << /Sh1 6 0 R >>",
        [b"<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [30 0 250 0] "
         b"/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>"]),
    "multiply_blend.pdf": label(
        BLACK_TEXT + b"1 0 0 rg 30 150 150 150 re f\n"
        b"q /GS1 gs 0 0 1 rg 100 100 150 150 re f 0.5 g 60 40 180 80 re f Q\n",
        b"/ExtGState << /GS1 6 0 R >>",
        [b"<< /Type /ExtGState /BM /Multiply /ca 0.7 >>"]),
    "indexed_colour_palette.pdf": label(
        BLACK_TEXT + b"q 200 0 0 200 40 80 cm /Im1 Do Q\n",
        b"/XObject << /Im1 6 0 R >>",
        [stream(b"/Type /XObject /Subtype /Image /Width 4 /Height 4 "
                b"/ColorSpace [/Indexed /DeviceRGB 3 <000000 808080 FFFFFF 20A040>] "
                b"/BitsPerComponent 8", bytes([0, 1, 2, 3, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2]))]),
    # Labels that look grey however they are written: they print exactly as the ones above do.
    "grey_entries_of_colour_palette.pdf": label(
        BLACK_TEXT + b"q 200 0 0 100 40 120 cm /Im1 Do Q\n",
        b"/XObject << /Im1 6 0 R >>",
        [stream(b"/Type /XObject /Subtype /Image /Width 8 /Height 4 "
                b"/ColorSpace [/Indexed /DeviceRGB 15 <000000 00007F 007F00 007F7F 7F0000 7F007F "
                b"7F7F00 C0C0C0 808080 0000FF 00FF00 00FFFF FF0000 FF00FF FFFF00 FFFFFF>] "
                b"/BitsPerComponent 4", bytes([0x07, 0x8F, 0xF8, 0x70, 0x8F, 0x07, 0x70, 0xF8,
                                              0xFF, 0x00, 0x88, 0x77, 0x07, 0x70, 0x8F, 0xF8]))]),
    "colour_set_never_painted.pdf": label(
        b"1 0 0 rg 0 0 1 RG 0 g 0 G " + BLACK_TEXT +
        b"BT /F1 30 Tf 3 Tr 0 1 0 rg 30 200 Td (invisible) Tj ET\n"
        b"0.3 g 30 100 200 50 re f\n"),
    "difference_blend.pdf": label(
        BLACK_TEXT + b"0 g 30 150 150 150 re f\n"
        b"q /GS1 gs 1 g 100 100 150 150 re f 0.4 g 60 40 180 80 re f Q\n",
        b"/ExtGState << /GS1 6 0 R >>",
        [b"<< /Type /ExtGState /BM /Difference >>"]),
}

if __name__ == "__main__":
    for name, content in LABELS.items():
        with open(name, "wb") as file:
            file.write(content)
