#!/usr/bin/env python3
"""Writes the PDF files the bridge's tests, showcase and benchmark use.

  pdf_fixtures.py OUT_DIR

Every page's content is known in PDF coordinates, so tests can check sizes,
content boxes and pixels against the numbers below. Files:
  shapes.pdf     the page catalogue (see PAGES)
  large.pdf      three pages with long content streams (read on demand)
  dense.pdf      one letter page full of shapes and text (benchmark)
  empty.pdf      zero bytes
  truncated.pdf  the first half of shapes.pdf
  no_pages.pdf   a well-formed document whose page tree is empty
  not_a_pdf.pdf  plain text
"""
import os
import sys


class PdfWriter:
    """A minimal PDF 1.7 writer: numbered objects, a classic xref table."""

    def __init__(self):
        self.objects = []  # bytes of each object body, by number - 1

    def reserve(self):
        self.objects.append(None)
        return len(self.objects)

    def set(self, num, body):
        self.objects[num - 1] = body.encode("latin-1") if isinstance(body, str) else body

    def add(self, body):
        num = self.reserve()
        self.set(num, body)
        return num

    def stream(self, data, extra=""):
        if isinstance(data, str):
            data = data.encode("latin-1")
        return self.add(b"<< /Length %d %s >>\nstream\n" % (len(data), extra.encode())
                        + data + b"\nendstream")

    def serialize(self, root):
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(self.objects, start=1):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for off in offsets:
            out += b"%010d 00000 n \n" % off
        out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
            len(self.objects) + 1, root, xref)
        return bytes(out)


def rect(x, y, w, h, rgb):
    return "%g %g %g rg %g %g %g %g re f\n" % (rgb + (x, y, w, h))


RED, GREEN, BLUE, BLACK = (1, 0, 0), (0, 1, 0), (0, 0, 1), (0, 0, 0)

# Page catalogue of shapes.pdf. Boxes are [left bottom right top].
PAGES = [
    # 0: letter page, a red and a blue rectangle and a line of text.
    dict(box=[0, 0, 612, 792], rotate=0,
         content=rect(100, 500, 200, 100, RED) + rect(400, 100, 100, 50, BLUE)
         + "BT /F1 24 Tf 0 0 0 rg 72 720 Td (Korvane print) Tj ET\n"),
    # 1: an empty page.
    dict(box=[0, 0, 300, 400], rotate=0, content=""),
    # 2: landscape box shown a quarter turn clockwise.
    dict(box=[0, 0, 400, 200], rotate=90, content=rect(10, 20, 50, 30, RED)),
    # 3: a box that does not start at the origin; the second rectangle
    #    reaches past its right edge.
    dict(box=[100, 200, 400, 600], rotate=0,
         content=rect(150, 250, 100, 100, RED) + rect(350, 500, 100, 50, BLUE)),
    # 4: an offset box shown three quarters clockwise.
    dict(box=[50, 50, 250, 350], rotate=270, content=rect(60, 70, 40, 20, BLUE)),
    # 5: everything outside the box.
    dict(box=[0, 0, 200, 200], rotate=0, content=rect(300, 300, 50, 50, RED)),
    # 6: a rectangle and a square annotation with a green appearance.
    dict(box=[0, 0, 612, 792], rotate=0, content=rect(50, 50, 100, 100, BLUE),
         annot=[300, 300, 400, 400]),
]


def build_shapes():
    w = PdfWriter()
    catalog, pages = w.reserve(), w.reserve()
    font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    kids = []
    for spec in PAGES:
        content = w.stream(spec["content"])
        extra = ""
        if "annot" in spec:
            l, b, r, t = spec["annot"]
            ap = w.stream(rect(0, 0, r - l, t - b, GREEN),
                          "/Type /XObject /Subtype /Form /BBox [0 0 %g %g]" % (r - l, t - b))
            annot = w.add("<< /Type /Annot /Subtype /Square /Rect [%g %g %g %g] /F 4 "
                          "/C [0 1 0] /AP << /N %d 0 R >> >>" % (l, b, r, t, ap))
            extra = "/Annots [%d 0 R]" % annot
        kids.append(w.add(
            "<< /Type /Page /Parent %d 0 R /MediaBox [%g %g %g %g] /Rotate %d "
            "/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R %s >>"
            % ((pages,) + tuple(spec["box"]) + (spec["rotate"], font, content, extra))))
    w.set(pages, "<< /Type /Pages /Kids [%s] /Count %d >>"
          % (" ".join("%d 0 R" % k for k in kids), len(kids)))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    return w.serialize(catalog)


def build_grid(page_count, cells, with_text):
    """Letter pages covered by a grid of coloured cells (and text)."""
    w = PdfWriter()
    catalog, pages = w.reserve(), w.reserve()
    font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>")
    kids = []
    for p in range(page_count):
        ops = []
        step_x, step_y = 540.0 / cells, 720.0 / cells
        for i in range(cells):
            for j in range(cells):
                shade = ((i * 7 + j * 13 + p * 5) % 17) / 17.0
                ops.append(rect(36 + i * step_x, 36 + j * step_y, step_x * 0.8, step_y * 0.8,
                                (shade, 1 - shade, (i % 3) / 2.0)))
        if with_text:
            for line in range(60):
                ops.append("BT /F1 9 Tf 0 0 0 rg 40 %g Td (Line %d of a dense page: the quick "
                           "brown fox jumps over the lazy dog) Tj ET\n" % (750 - line * 12, line))
        content = w.stream("".join(ops))
        kids.append(w.add("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                          "/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
                          % (pages, font, content)))
    w.set(pages, "<< /Type /Pages /Kids [%s] /Count %d >>"
          % (" ".join("%d 0 R" % k for k in kids), len(kids)))
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    return w.serialize(catalog)


def build_no_pages():
    w = PdfWriter()
    catalog, pages = w.reserve(), w.reserve()
    w.set(pages, "<< /Type /Pages /Kids [] /Count 0 >>")
    w.set(catalog, "<< /Type /Catalog /Pages %d 0 R >>" % pages)
    return w.serialize(catalog)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    shapes = build_shapes()
    files = {
        "shapes.pdf": shapes,
        "large.pdf": build_grid(3, 60, False),
        "dense.pdf": build_grid(1, 80, True),
        "empty.pdf": b"",
        "truncated.pdf": shapes[: len(shapes) // 2],
        "no_pages.pdf": build_no_pages(),
        "not_a_pdf.pdf": b"This is a plain text file, not a PDF document.\n",
    }
    for name, data in files.items():
        tmp = os.path.join(out, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(out, name))


if __name__ == "__main__":
    main()
