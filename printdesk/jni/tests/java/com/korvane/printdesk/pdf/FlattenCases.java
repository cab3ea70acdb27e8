package com.korvane.printdesk.pdf;

import static com.korvane.printdesk.pdf.PdfSessionTests.*;

import java.io.RandomAccessFile;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/** flatten: annotations become page content, each page at most once. */
final class FlattenCases {
    static final int W = 612, H = 792;

    /** True when page 6's green annotation is drawn by renderPage. */
    static boolean annotationInContent(long handle) throws Exception {
        return bgraAt(render(handle, 6, W, H), W, 350, 442) == GREEN;
    }

    static void add(Map<String, PdfSessionTests.Case> cases) {
        cases.put("nullFlattensEveryPage", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            check(!annotationInContent(handle), "before");
            check(PdfSession.flatten(handle, null), "flatten");
            check(annotationInContent(handle), "after");
            List<PageInfo> info = infos(6, 0);
            check(PdfSession.getPagesInfo(handle, info), "info");
            checkEq(400.0, info.get(0).contentMaxX, "content box takes in the annotation");
            checkEq(500.0, info.get(1).contentMaxX, "other pages unchanged");
            PdfSession.close(handle);
        });

        cases.put("emptyArrayChangesNothing", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            check(PdfSession.flatten(handle, new int[0]), "flatten");
            check(!annotationInContent(handle), "annotation still separate");
            PdfSession.close(handle);
        });

        cases.put("pageListedTwice", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            check(PdfSession.flatten(handle, new int[] {6, 6}), "flatten");
            check(PdfSession.flatten(handle, new int[] {6}), "again");
            check(annotationInContent(handle), "flattened");
            List<PageInfo> info = infos(6);
            check(PdfSession.getPagesInfo(handle, info), "info");
            checkEq(400.0, info.get(0).contentMaxX, "box");
            PdfSession.close(handle);
        });

        cases.put("badIndexAfterGoodOnes", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            expectMessage(IllegalArgumentException.class, "flatten",
                    "Invalid page index at element 1: 7, srcPageCount=7",
                    () -> PdfSession.flatten(handle, new int[] {6, 7, 0}));
            check(annotationInContent(handle), "page before the bad element stays flattened");
            expectMessage(IllegalArgumentException.class, "flatten",
                    "Invalid page index at element 0: -1, srcPageCount=7",
                    () -> PdfSession.flatten(handle, new int[] {-1}));
            PdfSession.close(handle);
        });

        cases.put("flattenedPagesAreNotLoadedAgain", () -> {
            // Once every page is flattened, flatten must not load a page:
            // with the file cut to nothing, any page load would fail.
            Path copy = scratchCopy("shapes.pdf");
            RandomAccessFile file = openFile(copy, "rw");
            long handle = PdfSession.open(fd(file));
            check(PdfSession.flatten(handle, null), "first flatten");
            file.setLength(0);
            check(PdfSession.flatten(handle, null), "second flatten reads nothing");
            check(PdfSession.flatten(handle, new int[] {0, 6, 6}), "listed pages too");
            PdfSession.close(handle);
        });

        cases.put("copyCarriesFlattenedPages", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            check(PdfSession.flatten(handle, new int[] {6}), "flatten");
            Path out = scratchFile(".pdf");
            RandomAccessFile file = openFile(out, "rw");
            check(PdfSession.createCopy(handle, fd(file), outputPages(new OutputPageConfig(
                    placements(PagePlacement.scaled(6, 1, 0, 0)), W, H))), "copy");
            PdfSession.close(handle);
            long copy = openPdf(out);
            check(bgraAt(render(copy, 0, W, H), W, 350, 442) == GREEN, "annotation in the copy");
            PdfSession.close(copy);
        });
    }
}
