package com.korvane.printdesk.pdf;

import static com.korvane.printdesk.pdf.PdfSessionTests.*;

import java.util.Arrays;
import java.util.Map;

/** renderPage and renderPageStripe. */
final class RenderCases {
    // Page 0 of shapes.pdf at one pixel per point: the red rectangle's
    // centre, the blue one's, and a blank corner (x, y from the top left).
    static final int W = 612, H = 792;

    static void add(Map<String, PdfSessionTests.Case> cases) {
        cases.put("knownPixelsInBothByteOrders", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] bgra = render(handle, 0, W, H);
            checkPixel(RED, bgraAt(bgra, W, 200, 242), "red, B G R A");
            checkPixel(BLUE, bgraAt(bgra, W, 450, 667), "blue, B G R A");
            checkPixel(WHITE, bgraAt(bgra, W, 10, 10), "white corner");
            byte[] rgba = new byte[W * H * 4];
            check(PdfSession.renderPageStripe(handle, 0, 0, W, H, 0, H, rgba), "stripe");
            checkPixel(RED, rgbaAt(rgba, W, 200, 242), "red, R G B A");
            checkPixel(BLUE, rgbaAt(rgba, W, 450, 667), "blue, R G B A");
            PdfSession.close(handle);
        });

        cases.put("grayscale", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] gray = new byte[W * H * 4];
            check(PdfSession.renderPage(handle, 0, W, H, true, gray), "render");
            int p = bgraAt(gray, W, 200, 242);
            check(((p >> 16) & 0xff) == (p & 0xff) && ((p >> 8) & 0xff) == (p & 0xff),
                    String.format("red drawn grey: %08x", p));
            check((p & 0xff) != 0xff, "not white");
            PdfSession.close(handle);
        });

        cases.put("scaledRender", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] half = render(handle, 0, W / 2, H / 2);
            checkPixel(RED, bgraAt(half, W / 2, 100, 121), "red at half size");
            PdfSession.close(handle);
        });

        cases.put("bufferLength", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            int w = 30, h = 40;
            check(PdfSession.renderPage(handle, 0, w, h, false, new byte[w * h * 4]), "exact");
            expectMessage(IllegalArgumentException.class, "renderPage",
                    "Invalid jbuffer length: length=4799, expected=4800",
                    () -> PdfSession.renderPage(handle, 0, w, h, false, new byte[w * h * 4 - 1]));
            // A longer array keeps its tail.
            byte[] longer = new byte[w * h * 4 + 8];
            Arrays.fill(longer, (byte) 7);
            check(PdfSession.renderPage(handle, 0, w, h, false, longer), "longer");
            for (int i = w * h * 4; i < longer.length; i++) checkEq((byte) 7, longer[i], "tail");
            // The product is computed in 64 bits.
            expectMessage(IllegalArgumentException.class, "renderPage",
                    "Invalid jbuffer length: length=16, expected=40000000000",
                    () -> PdfSession.renderPage(handle, 0, 100000, 100000, false, new byte[16]));
            expectMessage(IllegalArgumentException.class, "renderPage",
                    "Invalid jbuffer length: length=16, expected=18446744056529682436",
                    () -> PdfSession.renderPage(handle, 0, Integer.MAX_VALUE, Integer.MAX_VALUE,
                            false, new byte[16]));
            expectMessage(IllegalArgumentException.class, "renderPageStripe",
                    "Invalid jbuffer length: length=799, expected=800",
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 20, 1000, 10, 10,
                            new byte[799]));
            PdfSession.close(handle);
        });

        cases.put("badArguments", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] buf = new byte[400];
            String hex = "0x[0-9a-f]+";
            expectMatch(IllegalArgumentException.class, "renderPage",
                    "pageIndex=-1, width=10, height=10, jbuffer=" + hex,
                    () -> PdfSession.renderPage(handle, -1, 10, 10, false, buf));
            expectMatch(IllegalArgumentException.class, "renderPage",
                    "pageIndex=0, width=0, height=10, jbuffer=" + hex,
                    () -> PdfSession.renderPage(handle, 0, 0, 10, false, buf));
            expectMessage(IllegalArgumentException.class, "renderPage",
                    "pageIndex=0, width=10, height=10, jbuffer=0x0",
                    () -> PdfSession.renderPage(handle, 0, 10, 10, false, null));
            expectMessage(IllegalArgumentException.class, "renderPage",
                    "Invalid pageIndex=7, srcPageCount=7",
                    () -> PdfSession.renderPage(handle, 7, 10, 10, false, buf));
            expectMessage(IllegalArgumentException.class, "renderPageStripe",
                    "Invalid pageIndex=7, srcPageCount=7",
                    () -> PdfSession.renderPageStripe(handle, 7, 0, 10, 10, 0, 10, buf));
            PdfSession.close(handle);
        });

        cases.put("stripeArguments", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] buf = new byte[10 * 10 * 4];
            String fixed = "pageIndex=0, rotation=%d, pageWidth=10, pageHeight=20, "
                    + "rowsOffset=%d, rowsCount=%d, jbuffer=0x[0-9a-f]+";
            check(PdfSession.renderPageStripe(handle, 0, 0, 10, 20, 10, 10, buf), "last rows");
            expectMatch(IllegalArgumentException.class, "renderPageStripe",
                    String.format(fixed, 0, 11, 10),
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 10, 20, 11, 10, buf));
            for (int rotation : new int[] {4, -1}) {
                expectMatch(IllegalArgumentException.class, "renderPageStripe",
                        String.format(fixed, rotation, 0, 10),
                        () -> PdfSession.renderPageStripe(handle, 0, rotation, 10, 20, 0, 10,
                                buf));
            }
            expectMatch(IllegalArgumentException.class, "renderPageStripe",
                    String.format(fixed, 0, -1, 10),
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 10, 20, -1, 10, buf));
            expectMatch(IllegalArgumentException.class, "renderPageStripe",
                    String.format(fixed, 0, 0, 0),
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 10, 20, 0, 0, buf));
            // The sum must not wrap around.
            expectMatch(IllegalArgumentException.class, "renderPageStripe",
                    "pageIndex=0, rotation=0, pageWidth=10, pageHeight=20, "
                            + "rowsOffset=2147483647, rowsCount=10, jbuffer=0x[0-9a-f]+",
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 10, 20, Integer.MAX_VALUE, 10,
                            buf));
            expectMessage(IllegalArgumentException.class, "renderPageStripe",
                    "pageIndex=0, rotation=0, pageWidth=10, pageHeight=20, rowsOffset=0, "
                            + "rowsCount=10, jbuffer=0x0",
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 10, 20, 0, 10, null));
            PdfSession.close(handle);
        });

        cases.put("stripesEqualFullRender", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            int w = 306, h = 396, band = 50;
            for (int page : new int[] {0, 3}) {
                byte[] full = render(handle, page, w, h);
                for (int offset = 0; offset < h; offset += band) {
                    int rows = Math.min(band, h - offset);
                    byte[] stripe = new byte[w * rows * 4];
                    check(PdfSession.renderPageStripe(handle, page, 0, w, h, offset, rows, stripe),
                            "stripe");
                    for (int y = 0; y < rows; y++) {
                        for (int x = 0; x < w; x++) {
                            int a = bgraAt(full, w, x, offset + y), b = rgbaAt(stripe, w, x, y);
                            if (a != b) {
                                checkPixel(a, b, "page " + page + " x=" + x + " y=" + (offset + y));
                            }
                        }
                    }
                }
            }
            PdfSession.close(handle);
        });

        cases.put("annotationsOnlyInStripes", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] page = render(handle, 6, W, H);
            checkPixel(WHITE, bgraAt(page, W, 350, 442), "no annotation in renderPage");
            byte[] stripe = new byte[W * 10 * 4];
            check(PdfSession.renderPageStripe(handle, 6, 0, W, H, 437, 10, stripe), "stripe");
            checkPixel(GREEN, rgbaAt(stripe, W, 350, 5), "annotation in the stripe");
            PdfSession.close(handle);
        });

        cases.put("rotatedStripe", () -> {
            // A quarter turn clockwise moves (x, y) to (H - 1 - y, x).
            long handle = openPdf(fixture("shapes.pdf"));
            byte[] turned = new byte[H * W * 4];
            check(PdfSession.renderPageStripe(handle, 0, 1, H, W, 0, W, turned), "stripe");
            checkPixel(RED, rgbaAt(turned, H, H - 1 - 242, 200), "red after a quarter turn");
            checkPixel(BLUE, rgbaAt(turned, H, H - 1 - 667, 450), "blue after a quarter turn");
            PdfSession.close(handle);
        });

        cases.put("pagesRenderAgainAndAgain", () -> {
            long handle = openPdf(fixture("large.pdf"));
            byte[] first = render(handle, 2, 120, 160);
            for (int i = 0; i < 5; i++) {
                check(Arrays.equals(first, render(handle, 2, 120, 160)), "same pixels");
            }
            PdfSession.close(handle);
        });
    }
}
