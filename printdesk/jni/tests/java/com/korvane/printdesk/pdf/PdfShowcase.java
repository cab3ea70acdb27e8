package com.korvane.printdesk.pdf;

import java.io.FileOutputStream;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.util.ArrayList;
import java.util.List;

/**
 * A short tour of the bridge: page sizes, a rendered page written as PPM,
 * a two-up copy and its check.
 *
 *   PdfShowcase INPUT.pdf OUT_DIR
 */
public final class PdfShowcase {
    public static void main(String[] args) throws Exception {
        String input = args[0], outDir = args[1];
        try (RandomAccessFile in = new RandomAccessFile(input, "r")) {
            long handle = PdfSession.open(PdfSessionTests.fdOf(in.getFD()));
            int count = PdfSession.getPagesCount(handle);
            System.out.println("opened " + input + ": " + count + " pages");
            List<PageInfo> infos = new ArrayList<>();
            for (int i = 0; i < count; i++) infos.add(new PageInfo(i));
            PdfSession.getPagesInfo(handle, infos);
            for (PageInfo p : infos) {
                System.out.printf("  page %d: %s x %s pt, content box (%s, %s)-(%s, %s)%n",
                        p.getIndex(), num(p.width), num(p.height), num(p.contentMinX),
                        num(p.contentMinY), num(p.contentMaxX), num(p.contentMaxY));
            }

            // Page 0 at 72 dpi, as a PPM file and as a coarse text picture.
            int w = (int) infos.get(0).width, h = (int) infos.get(0).height;
            byte[] bgra = new byte[w * h * 4];
            PdfSession.renderPage(handle, 0, w, h, false, bgra);
            String ppm = outDir + "/page0.ppm";
            writePpm(ppm, bgra, w, h);
            System.out.println("rendered page 0 at " + w + "x" + h + " -> " + ppm);
            sketch(bgra, w, h);

            // The same page rendered in bands of 100 rows, as a printer would.
            int bands = 0;
            byte[] band = new byte[w * 100 * 4];
            for (int row = 0; row < h; row += 100, bands++) {
                PdfSession.renderPageStripe(handle, 0, 0, w, h, row, Math.min(100, h - row), band);
            }
            System.out.println("rendered page 0 again in " + bands + " stripes of up to 100 rows");

            // Two-up: page 0 twice at half size on one letter page.
            PdfSession.flatten(handle, null);
            String copyPath = outDir + "/two-up.pdf";
            try (RandomAccessFile out = new RandomAccessFile(copyPath, "rw")) {
                List<PagePlacement> placements = new ArrayList<>();
                placements.add(PagePlacement.scaled(0, 0.5f, 0, 0));
                placements.add(PagePlacement.scaled(0, 0.5f, 306, 396));
                List<OutputPageConfig> pages = new ArrayList<>();
                pages.add(new OutputPageConfig(placements, 612, 792));
                PdfSession.createCopy(handle, PdfSessionTests.fdOf(out.getFD()), pages);
                System.out.println("wrote " + copyPath + " (" + out.length() + " bytes): "
                        + "page 0 placed twice at half size");
            }
            PdfSession.close(handle);

            try (RandomAccessFile copy = new RandomAccessFile(copyPath, "r")) {
                long again = PdfSession.open(PdfSessionTests.fdOf(copy.getFD()));
                List<PageInfo> info = new ArrayList<>();
                info.add(new PageInfo(0));
                PdfSession.getPagesInfo(again, info);
                PageInfo p = info.get(0);
                System.out.printf("reopened the copy: %d page, %s x %s pt%n",
                        PdfSession.getPagesCount(again), num(p.width), num(p.height));
                byte[] pixels = new byte[612 * 792 * 4];
                PdfSession.renderPage(again, 0, 612, 792, false, pixels);
                sketch(pixels, 612, 792);
                PdfSession.close(again);
            }
        }
        try {
            PdfSession.getPagesCount(0);
        } catch (IllegalStateException e) {
            System.out.println("a closed handle: " + e.getMessage());
        }
    }

    static String num(double v) {
        return v == Math.rint(v) ? Long.toString((long) v) : String.format("%.1f", v);
    }

    static void writePpm(String path, byte[] bgra, int w, int h) throws Exception {
        byte[] rgb = new byte[w * h * 3];
        for (int i = 0, j = 0; i < bgra.length; i += 4, j += 3) {
            rgb[j] = bgra[i + 2];
            rgb[j + 1] = bgra[i + 1];
            rgb[j + 2] = bgra[i];
        }
        try (OutputStream out = new FileOutputStream(path)) {
            out.write(("P6\n" + w + " " + h + "\n255\n").getBytes());
            out.write(rgb);
        }
    }

    /** Prints the page as 40 columns of characters: # dark, + colour, . light. */
    static void sketch(byte[] bgra, int w, int h) {
        int cols = 40, rows = cols * h / w / 2;
        for (int r = 0; r < rows; r++) {
            StringBuilder line = new StringBuilder("    |");
            for (int c = 0; c < cols; c++) {
                int x = c * w / cols + w / cols / 2, y = r * h / rows + h / rows / 2;
                int i = (y * w + x) * 4;
                int b = bgra[i] & 0xff, g = bgra[i + 1] & 0xff, red = bgra[i + 2] & 0xff;
                if (b > 230 && g > 230 && red > 230) line.append(' ');
                else if (red > 200 && g < 80 && b < 80) line.append('R');
                else if (b > 200 && red < 80 && g < 80) line.append('B');
                else if (g > 200 && red < 80 && b < 80) line.append('G');
                else if (b + g + red < 200) line.append('#');
                else line.append('.');
            }
            System.out.println(line.append('|'));
        }
    }
}
