"""Soak labels: a 100 x 150 mm PDF per job whose dots carry the job's number, and the reading
of that number back from a label the virtual printer printed (its PNG, one pixel per dot).

The number is written as a grid of big black blocks (4 columns x 5 rows): 16 bits of the
number, then 4 check bits (the XOR of its four nibbles), below a solid bar that marks the top.
Blocks are some 20 mm wide, so the reading does not depend on the renderer's exact edges."""

import zlib

PAGE_W = 283.465  # 100 mm in points
PAGE_H = 425.197  # 150 mm in points
COLUMNS, ROWS = 4, 5
GRID_LEFT, GRID_RIGHT = 20.0, PAGE_W - 20.0
GRID_BOTTOM, GRID_TOP = 30.0, 370.0
BAR = (20.0, 385.0, PAGE_W - 40.0, 25.0)  # x, y, width, height of the top bar
GAP = 8.0


def _bits(number):
    nibbles = [(number >> shift) & 0xF for shift in (0, 4, 8, 12)]
    check = nibbles[0] ^ nibbles[1] ^ nibbles[2] ^ nibbles[3]
    return [(number >> i) & 1 for i in range(16)] + [(check >> i) & 1 for i in range(4)]


def _cell(index):
    """The block of bit `index` as x, y, width, height in points (PDF space, y up)."""
    width = (GRID_RIGHT - GRID_LEFT) / COLUMNS
    height = (GRID_TOP - GRID_BOTTOM) / ROWS
    column, row = index % COLUMNS, index // COLUMNS
    x = GRID_LEFT + column * width
    y = GRID_TOP - (row + 1) * height
    return x + GAP / 2, y + GAP / 2, width - GAP, height - GAP


def make_pdf(number):
    """The bytes of a one-page 100 x 150 mm PDF carrying `number` (0 to 65535)."""
    if not 0 <= number <= 0xFFFF:
        raise ValueError("the job number must fit in 16 bits")
    rects = [BAR] + [_cell(i) for i, bit in enumerate(_bits(number)) if bit]
    content = "0 g\n" + "".join(f"{x:.2f} {y:.2f} {w:.2f} {h:.2f} re f\n" for x, y, w, h in rects)
    stream = content.encode("ascii")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {PAGE_W} {PAGE_H}] /Contents 4 0 R "
        f"/Resources << >> >>".encode("ascii"),
        b"<< /Length " + str(len(stream)).encode() + b" >>\nstream\n" + stream + b"endstream",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for index, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{index} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
            .encode())
    return bytes(out)


def _read_png(path):
    """Width, height and a function giving the grey level of a dot: through PIL when it is
    installed, otherwise read here (slowly) from the 8-bit grey PNGs the virtual printer writes."""
    try:
        from PIL import Image
    except ImportError:
        Image = None
    if Image is not None:
        with Image.open(path) as opened:
            image = opened.convert("L")
        pixels = image.load()
        return image.width, image.height, lambda x, y: pixels[x, y]
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    if depth != 8 or colour != 0 or interlace != 0:
        raise ValueError("not an 8-bit grey PNG (install python3-pil to read it)")
    raw = zlib.decompress(bytes(idat))
    stride = width + 1
    rows = [None] * height
    previous = bytes(width)
    for y in range(height):
        kind = raw[y * stride]
        line = raw[y * stride + 1:(y + 1) * stride]
        if kind == 0:
            row = line
        elif kind == 2:
            row = bytes((a + b) & 0xFF for a, b in zip(line, previous))
        else:
            row = bytearray(line)
            for x in range(width):
                left = row[x - 1] if x else 0
                up = previous[x]
                if kind == 1:
                    row[x] = (row[x] + left) & 0xFF
                elif kind == 3:
                    row[x] = (row[x] + ((left + up) >> 1)) & 0xFF
                else:
                    upper_left = previous[x - 1] if x else 0
                    p = left + up - upper_left
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                    pred = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                    row[x] = (row[x] + pred) & 0xFF
            row = bytes(row)
        rows[y] = row
        previous = row
    return width, height, lambda x, y: rows[y][x]


def _read_tspl(path):
    """Width, height and grey level of each dot of the first bitmap of a TSPL job (a bit set is
    a white dot, as the station encodes): for a label whose picture the virtual printer could not
    finish writing because the station, in which it runs, was killed."""
    data = open(path, "rb").read()
    start = data.index(b"BITMAP ")
    fields = data[start + 7:start + 64].split(b",", 5)
    width_bytes, height = int(fields[2]), int(fields[3])
    offset = start + 7 + sum(len(field) + 1 for field in fields[:5])
    bits = data[offset:offset + width_bytes * height]
    if len(bits) < width_bytes * height:
        raise ValueError("the bitmap is cut short")

    def grey(x, y):
        return 255 if bits[y * width_bytes + x // 8] & (0x80 >> (x % 8)) else 0

    return width_bytes * 8, height, grey


def read_number(path):
    """The job number printed on a label, or None when the label does not carry one readably
    (a missing top bar, a block neither black nor white, or a wrong check). A ".tspl" path is
    read from the job's stream instead of its picture."""
    width, height, grey = (_read_tspl if path.endswith(".tspl") else _read_png)(path)

    def black(x, y, w, h):
        # The share of black dots over the middle half of a block, in dots.
        left = int((x + w / 4) / PAGE_W * width)
        right = int((x + 3 * w / 4) / PAGE_W * width)
        top = int((PAGE_H - (y + 3 * h / 4)) / PAGE_H * height)
        bottom = int((PAGE_H - (y + h / 4)) / PAGE_H * height)
        points = [(px, py) for px in range(left, right, 5) for py in range(top, bottom, 5)]
        return sum(1 for px, py in points if grey(px, py) < 128) / max(1, len(points))

    if black(*BAR) < 0.9:
        return None
    bits = []
    for index in range(COLUMNS * ROWS):
        share = black(*_cell(index))
        if 0.1 < share < 0.9:
            return None
        bits.append(1 if share >= 0.9 else 0)
    number = sum(bit << i for i, bit in enumerate(bits[:16]))
    return number if _bits(number) == bits else None


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        sys.stdout.buffer.write(make_pdf(int(sys.argv[2])))
    elif len(sys.argv) == 3 and sys.argv[1] == "read":
        print(read_number(sys.argv[2]))
    else:
        print("usage: labels.py make NUMBER > FILE.pdf | labels.py read LABEL.png", file=sys.stderr)
        sys.exit(2)
