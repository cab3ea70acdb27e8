package com.korvane.printdesk.pdf;

import static com.korvane.printdesk.pdf.PdfSessionTests.*;

import java.io.RandomAccessFile;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/** createCopy: new documents of placed source pages. */
final class CopyCases {
    static final int W = 612, H = 792;

    static void add(Map<String, PdfSessionTests.Case> cases) {
        cases.put("twoPlacementsAndABlankPage", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            Path out = scratchFile(".pdf");
            RandomAccessFile file = openFile(out, "rw");
            // Page 0 at half size twice: in the lower-left and upper-right
            // quarters. Then a blank 200 x 300 page.
            List<OutputPageConfig> pages = outputPages(
                    new OutputPageConfig(placements(PagePlacement.scaled(0, 0.5f, 0, 0),
                            PagePlacement.scaled(0, 0.5f, 306, 396)), W, H),
                    new OutputPageConfig(placements(), 200, 300));
            check(PdfSession.createCopy(handle, fd(file), pages), "createCopy");
            PdfSession.close(handle);

            long copy = openPdf(out);
            checkEq(2, PdfSession.getPagesCount(copy), "pages");
            byte[] pixels = render(copy, 0, W, H);
            // Red rectangle (100..300, 500..600) halved: 50..150 x 250..300,
            // and the same moved by (306, 396); rows count from the top.
            checkPixel(RED, bgraAt(pixels, W, 100, H - 275), "first placement");
            checkPixel(RED, bgraAt(pixels, W, 306 + 100, H - 396 - 275), "second placement");
            checkPixel(BLUE, bgraAt(pixels, W, 225, H - 62), "first placement, blue");
            checkPixel(WHITE, bgraAt(pixels, W, 200, 242), "nothing at the original spot");
            checkEq("[50, 96, 456, 542]", java.util.Arrays.toString(bboxOf(pixels, W, H, RED)),
                    "red only where placed");
            List<PageInfo> info = infos(1);
            check(PdfSession.getPagesInfo(copy, info), "info");
            checkEq(200.0, info.get(0).width, "blank width");
            checkEq(300.0, info.get(0).height, "blank height");
            checkEq(200.0, info.get(0).contentMinX, "blank page has no content");
            PdfSession.close(copy);
        });

        cases.put("laterPlacementsDrawOver", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            Path out = scratchFile(".pdf");
            RandomAccessFile file = openFile(out, "rw");
            // Page 3's red square over page 0's blue rectangle. A placed page
            // keeps its box origin at (0, 0), so the square (box-relative
            // 50..150) moved by (380, 60) covers 430..530 x 110..210.
            check(PdfSession.createCopy(handle, fd(file), outputPages(new OutputPageConfig(
                    placements(PagePlacement.scaled(0, 1, 0, 0),
                            PagePlacement.scaled(3, 1, 380, 60)), W, H))), "createCopy");
            PdfSession.close(handle);
            long copy = openPdf(out);
            byte[] pixels = render(copy, 0, W, H);
            checkPixel(RED, bgraAt(pixels, W, 480, H - 125), "later placement on top");
            PdfSession.close(copy);
        });

        cases.put("writesAtTheCurrentOffsetAndLeavesTheDescriptorOpen", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            Path out = scratchFile(".bin");
            RandomAccessFile file = openFile(out, "rw");
            file.write("JUNK".getBytes());
            check(PdfSession.createCopy(handle, fd(file), outputPages(new OutputPageConfig(
                    placements(PagePlacement.scaled(1, 1, 0, 0)), 300, 400))), "createCopy");
            file.write("TAIL".getBytes());
            byte[] bytes = Files.readAllBytes(out);
            checkEq("JUNK%PDF", new String(bytes, 0, 8), "head");
            checkEq("TAIL", new String(bytes, bytes.length - 4, 4), "descriptor still usable");
            PdfSession.close(handle);
        });

        cases.put("argumentErrorsWriteNothing", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            Path out = scratchFile(".pdf");
            int fd = fd(openFile(out, "rw"));
            String export = "createCopy";
            Class<IllegalArgumentException> iae = IllegalArgumentException.class;
            expectMessage(iae, export, "outputFd=" + fd + ", outputPages=0x0",
                    () -> PdfSession.createCopy(handle, fd, null));
            expectMatch(iae, export, "outputFd=-1, outputPages=0x[0-9a-f]+",
                    () -> PdfSession.createCopy(handle, -1, outputPages()));
            expectMessage(iae, export, "outputPages cannot be empty",
                    () -> PdfSession.createCopy(handle, fd, outputPages()));
            expectMessage(iae, export, "outputPage at index 0 has invalid size: 0x792",
                    () -> PdfSession.createCopy(handle, fd, outputPages(
                            new OutputPageConfig(placements(), 0, 792))));
            expectMessage(iae, export, "outputPage at index 1 has invalid size: -2.5x1e+20",
                    () -> PdfSession.createCopy(handle, fd, outputPages(
                            new OutputPageConfig(placements(), 10, 10),
                            new OutputPageConfig(placements(), -2.5, 1e20))));
            expectMessage(iae, export,
                    "Invalid source page index for output page 0 and placement 1: pageIndex=7, "
                            + "srcPageCount=7",
                    () -> PdfSession.createCopy(handle, fd, outputPages(new OutputPageConfig(
                            placements(PagePlacement.scaled(0, 1, 0, 0),
                                    PagePlacement.scaled(7, 1, 0, 0)), W, H))));
            expectMessage(iae, export,
                    "Invalid source page index for output page 0 and placement 0: pageIndex=-1, "
                            + "srcPageCount=7",
                    () -> PdfSession.createCopy(handle, fd, outputPages(new OutputPageConfig(
                            placements(PagePlacement.scaled(-1, 1, 0, 0)), W, H))));
            checkEq(0L, Files.size(out), "nothing written");
            PdfSession.close(handle);
        });

        cases.put("nonFiniteSizesAndMatrices", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            Path out = scratchFile(".pdf");
            int fd = fd(openFile(out, "rw"));
            Class<IllegalArgumentException> iae = IllegalArgumentException.class;
            expectMessage(iae, "createCopy", "outputPage at index 0 has invalid size: 612xNaN",
                    () -> PdfSession.createCopy(handle, fd, outputPages(
                            new OutputPageConfig(placements(), W, Double.NaN))));
            expectMessage(iae, "createCopy", "outputPage at index 0 has invalid size: infx792",
                    () -> PdfSession.createCopy(handle, fd, outputPages(
                            new OutputPageConfig(placements(), Double.POSITIVE_INFINITY, H))));
            expectMessage(iae, "createCopy",
                    "Invalid placement matrix for output page 0 and placement 0: "
                            + "[1, 0, 0, 1, NaN, 0]",
                    () -> PdfSession.createCopy(handle, fd, outputPages(new OutputPageConfig(
                            placements(new PagePlacement(0, 1, 0, 0, 1, Float.NaN, 0)), W, H))));
            expectMessage(iae, "createCopy",
                    "Invalid placement matrix for output page 0 and placement 0: "
                            + "[-inf, 0, 0, 1, 0, 0]",
                    () -> PdfSession.createCopy(handle, fd, outputPages(new OutputPageConfig(
                            placements(new PagePlacement(0, Float.NEGATIVE_INFINITY, 0, 0, 1, 0,
                                    0)), W, H))));
            checkEq(0L, Files.size(out), "nothing written");
            PdfSession.close(handle);
        });

        cases.put("nullsFromTheManagedSide", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            int fd = fd(openFile(scratchFile(".pdf"), "rw"));
            expectMessage(NullPointerException.class, "createCopy", "List.get() returned null",
                    () -> PdfSession.createCopy(handle, fd, listOf(1, i -> null)));
            expectMessage(NullPointerException.class, "createCopy",
                    "OutputPageConfig.getPagePlacements() returned null",
                    () -> PdfSession.createCopy(handle, fd, outputPages(
                            new OutputPageConfig(null, W, H))));
            expectMessage(NullPointerException.class, "createCopy", "List.get() returned null",
                    () -> PdfSession.createCopy(handle, fd, outputPages(
                            new OutputPageConfig(listOf(1, i -> null), W, H))));
            expectMessage(IllegalStateException.class, "createCopy",
                    "List.size() returned negative value",
                    () -> PdfSession.createCopy(handle, fd, listOf(-3, i -> null)));
            PdfSession.close(handle);
        });

        cases.put("readOnlyOutputRaisesIOException", () -> {
            // The whole small document goes out in PDFium's final write, whose
            // failure PDFium itself does not report.
            long handle = openPdf(fixture("shapes.pdf"));
            Path out = scratchFile(".pdf");
            int fd = fd(openFile(out, "r"));
            expectMatch(java.io.IOException.class, "createCopy",
                    "Failed to save destination PDF document: ioMessage=FdFileWrite write failed: "
                            + "fd=" + fd + ", requested=\\d+",
                    () -> PdfSession.createCopy(handle, fd, outputPages(new OutputPageConfig(
                            placements(PagePlacement.scaled(0, 1, 0, 0)), W, H))));
            PdfSession.close(handle);
        });
    }
}
