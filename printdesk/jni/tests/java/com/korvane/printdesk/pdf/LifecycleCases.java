package com.korvane.printdesk.pdf;

import static com.korvane.printdesk.pdf.PdfSessionTests.*;

import java.io.RandomAccessFile;
import java.util.Map;

/** open, close, getPagesCount and the rules every native shares. */
final class LifecycleCases {
    static void add(Map<String, PdfSessionTests.Case> cases) {
        cases.put("negativeDescriptor", () ->
                expectMessage(IllegalArgumentException.class, "open", "inputFd=-1",
                        () -> PdfSession.open(-1)));

        cases.put("descriptorNotOpen", () ->
                expectMessage(java.io.IOException.class, "open",
                        "Error reading from inputFd: fstat failed, fd=999999, errno=9",
                        () -> PdfSession.open(999999)));

        cases.put("emptyAndNonPdfFilesFailToLoad", () -> {
            for (String name : new String[] {"empty.pdf", "not_a_pdf.pdf"}) {
                int fd = fd(openFile(fixture(name), "r"));
                expectMatch(PdfException.class, "open",
                        "Failed to load source PDF document; pdfError=\\d+",
                        () -> PdfSession.open(fd));
            }
        });

        cases.put("truncatedFileIsRefusedOrRepaired", () -> {
            // PDFium may rebuild a damaged cross-reference table; either way
            // the bridge must report a PdfException or a usable document.
            int fd = fd(openFile(fixture("truncated.pdf"), "r"));
            try {
                long handle = PdfSession.open(fd);
                check(handle != 0, "handle");
                try {
                    int count = PdfSession.getPagesCount(handle);
                    check(count > 0, "page count");
                } catch (Exception e) {
                    check(e instanceof PdfException, e.toString());
                    check(e.getMessage().matches(".*; pdfError=\\d+"), e.getMessage());
                } finally {
                    PdfSession.close(handle);
                }
            } catch (Exception e) {
                check(e instanceof PdfException, e.toString());
                check(e.getMessage().matches(
                        "In .*_open: Failed to load source PDF document; pdfError=\\d+"),
                        e.getMessage());
            }
        });

        cases.put("openCountClose", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            checkEq(SHAPES_PAGES, PdfSession.getPagesCount(handle), "pages");
            checkEq(3, PdfSession.getPagesCount(openPdf(fixture("large.pdf"))) , "large pages");
            PdfSession.close(handle);
        });

        cases.put("descriptorOffsetUntouchedAndStaysOpen", () -> {
            RandomAccessFile file = openFile(fixture("shapes.pdf"), "r");
            file.seek(5);
            long handle = PdfSession.open(fd(file));
            render(handle, 0, 61, 79);
            PdfSession.close(handle);
            checkEq(5L, file.getFilePointer(), "offset");
            checkEq((int) '1', file.read(), "descriptor still readable");
        });

        cases.put("closeOfZeroDoesNothing", () -> PdfSession.close(0));

        cases.put("closedHandleEverywhere", () -> {
            String closed = "PdfSession is closed";
            Class<IllegalStateException> ise = IllegalStateException.class;
            expectMessage(ise, "getPagesCount", closed, () -> PdfSession.getPagesCount(0));
            expectMessage(ise, "getPagesInfo", closed, () -> PdfSession.getPagesInfo(0, infos(0)));
            expectMessage(ise, "renderPage", closed,
                    () -> PdfSession.renderPage(0, 0, 1, 1, false, new byte[4]));
            expectMessage(ise, "renderPageStripe", closed,
                    () -> PdfSession.renderPageStripe(0, 0, 0, 1, 1, 0, 1, new byte[4]));
            expectMessage(ise, "flatten", closed, () -> PdfSession.flatten(0, null));
            expectMessage(ise, "createCopy", closed,
                    () -> PdfSession.createCopy(0, 1, outputPages()));
        });

        cases.put("documentWithoutPagesRejectsEveryIndex", () -> {
            long handle = openPdf(fixture("no_pages.pdf"));
            expectMatch(PdfException.class, "getPagesCount",
                    "Returned number of pages: 0; pdfError=\\d+",
                    () -> PdfSession.getPagesCount(handle));
            expectMessage(IllegalArgumentException.class, "getPagesInfo",
                    "Invalid page index in list element at index 0: 0",
                    () -> PdfSession.getPagesInfo(handle, infos(0)));
            expectMessage(IllegalArgumentException.class, "renderPage",
                    "Invalid pageIndex=0, srcPageCount=0",
                    () -> PdfSession.renderPage(handle, 0, 1, 1, false, new byte[4]));
            expectMessage(IllegalArgumentException.class, "renderPageStripe",
                    "Invalid pageIndex=0, srcPageCount=0",
                    () -> PdfSession.renderPageStripe(handle, 0, 0, 1, 1, 0, 1, new byte[4]));
            expectMatch(PdfException.class, "flatten",
                    "Returned number of pages: 0; pdfError=\\d+",
                    () -> PdfSession.flatten(handle, new int[] {0}));
            int out = fd(openFile(scratchFile(".pdf"), "rw"));
            expectMessage(IllegalArgumentException.class, "createCopy",
                    "Invalid source page index for output page 0 and placement 0: pageIndex=0, "
                            + "srcPageCount=0",
                    () -> PdfSession.createCopy(handle, out, outputPages(new OutputPageConfig(
                            placements(PagePlacement.scaled(0, 1, 0, 0)), 612, 792))));
            PdfSession.close(handle);
        });

        cases.put("sessionsAreIndependent", () -> {
            long a = openPdf(fixture("shapes.pdf"));
            long b = openPdf(fixture("large.pdf"));
            checkEq(SHAPES_PAGES, PdfSession.getPagesCount(a), "a");
            PdfSession.close(a);
            checkEq(3, PdfSession.getPagesCount(b), "b after closing a");
            PdfSession.close(b);
        });
    }
}
