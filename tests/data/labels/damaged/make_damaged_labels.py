#!/usr/bin/env python3
"""Writes the small hand-made labels of this folder (100 x 150 mm, one page each).

Each one is a label the station must refuse although its page opens and has the right size:
- damaged_flate_content.pdf: its content stream is compressed with a damaged zlib header, as a
  real label of a carrier was; poppler reports "Bad FCHECK in flate stream" and draws nothing.
- damaged_content_tail.pdf: its content draws a line of text, then holds stray bytes; poppler draws
  the text and reports an illegal character.
- blank_page.pdf: a page that draws nothing but white.
Run from this folder: python3 make_damaged_labels.py (standard library only, deterministic).
"""

import zlib

WIDTH, HEIGHT = 283.465, 425.197  # 100 x 150 mm in points
TEXT = b"BT /F1 28 Tf 0 g 24 380 Td (Pellix Print) Tj ET\n0 g 24 300 200 40 re f\n"


def pdf(content_dictionary, content):
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>" % (WIDTH, HEIGHT),
        b"<< %s /Length %d >>\nstream\n" % (content_dictionary, len(content)) + content +
        b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ]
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


def damaged_flate(data):
    compressed = bytearray(zlib.compress(data, 9))
    compressed[1] ^= 0x01  # the header's check bits no longer match
    return bytes(compressed)


LABELS = {
    "damaged_flate_content.pdf": pdf(b"/Filter /FlateDecode", damaged_flate(TEXT)),
    "damaged_content_tail.pdf": pdf(b"", TEXT + b") ) 0 0 m\n"),
    "blank_page.pdf": pdf(b"", b""),
}

if __name__ == "__main__":
    for name, content in LABELS.items():
        with open(name, "wb") as file:
            file.write(content)
