package com.korvane.printdesk.pdf;

import static com.korvane.printdesk.pdf.PdfSessionTests.*;

import java.util.Arrays;
import java.util.List;
import java.util.Map;

/** getPagesInfo: sizes and content boxes. */
final class InfoCases {
    /** page, width, height, minX, minY, maxX, maxY as the page is displayed. */
    static final double[][] EXACT = {
        {1, 300, 400, 300, 400, 0, 0},     // empty: inverted box
        {2, 200, 400, 20, 340, 50, 390},   // quarter turn: size and box swapped
        {3, 300, 400, 50, 50, 300, 350},   // offset box; second rectangle clipped
        {4, 300, 200, 260, 10, 280, 50},   // offset box, three quarters turned
        {5, 200, 200, 200, 200, 0, 0},     // everything outside: inverted box
        {6, 612, 792, 50, 50, 150, 150},   // annotations are not page content
    };

    static void checkBox(PageInfo info, double[] e) {
        String what = "page " + (int) e[0];
        checkEq(e[1], info.width, what + " width");
        checkEq(e[2], info.height, what + " height");
        checkEq(e[3], info.contentMinX, what + " minX");
        checkEq(e[4], info.contentMinY, what + " minY");
        checkEq(e[5], info.contentMaxX, what + " maxX");
        checkEq(e[6], info.contentMaxY, what + " maxY");
    }

    static void add(Map<String, PdfSessionTests.Case> cases) {
        cases.put("sizesAndContentBoxes", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            List<PageInfo> list = infos(1, 2, 3, 4, 5, 6);
            check(PdfSession.getPagesInfo(handle, list), "getPagesInfo");
            for (int i = 0; i < EXACT.length; i++) checkBox(list.get(i), EXACT[i]);
            checkEq("whxXyY", list.get(0).calls.toString(), "setter order");
            PdfSession.close(handle);
        });

        cases.put("ordinaryPageUsesObjectBounds", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            List<PageInfo> list = infos(0);
            check(PdfSession.getPagesInfo(handle, list), "getPagesInfo");
            PageInfo p = list.get(0);
            checkEq(612.0, p.width, "width");
            checkEq(792.0, p.height, "height");
            // The text starts near x=72, the blue rectangle is lowest and
            // rightmost, the text is highest.
            checkNear(72, p.contentMinX, 4, "minX");
            checkEq(100.0, p.contentMinY, "minY");
            checkEq(500.0, p.contentMaxX, "maxX");
            checkNear(737, p.contentMaxY, 10, "maxY");
            PdfSession.close(handle);
        });

        cases.put("contentBoxMatchesRenderedPixels", () -> {
            // Rendered at one pixel per point, a page's only shape covers
            // exactly the reported box (rows counted from the top).
            long handle = openPdf(fixture("shapes.pdf"));
            int[][] pages = {{2, RED}, {4, BLUE}};
            for (int[] pc : pages) {
                List<PageInfo> list = infos(pc[0]);
                check(PdfSession.getPagesInfo(handle, list), "getPagesInfo");
                PageInfo p = list.get(0);
                int w = (int) p.width, h = (int) p.height;
                int[] box = bboxOf(render(handle, pc[0], w, h), w, h, pc[1]);
                int[] expected = {(int) p.contentMinX, h - (int) p.contentMaxY,
                                  (int) p.contentMaxX, h - (int) p.contentMinY};
                checkEq(Arrays.toString(expected), Arrays.toString(box), "page " + pc[0]);
            }
            // The offset page: the red square and the clipped blue band.
            byte[] offset = render(handle, 3, 300, 400);
            checkEq("[50, 250, 150, 350]", Arrays.toString(bboxOf(offset, 300, 400, RED)), "red");
            checkEq("[250, 50, 300, 100]", Arrays.toString(bboxOf(offset, 300, 400, BLUE)),
                    "blue");
            PdfSession.close(handle);
        });

        cases.put("emptyListIsFine", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            check(PdfSession.getPagesInfo(handle, infos()), "empty list");
            PdfSession.close(handle);
        });

        cases.put("badIndexStopsAtThatElement", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            List<PageInfo> list = infos(1, SHAPES_PAGES, 2);
            expectMessage(IllegalArgumentException.class, "getPagesInfo",
                    "Invalid page index in list element at index 1: 7",
                    () -> PdfSession.getPagesInfo(handle, list));
            check(list.get(0).filled(), "element before the bad one is filled");
            check(!list.get(2).filled(), "element after the bad one is untouched");
            expectMessage(IllegalArgumentException.class, "getPagesInfo",
                    "Invalid page index in list element at index 0: -1",
                    () -> PdfSession.getPagesInfo(handle, infos(-1)));
            PdfSession.close(handle);
        });

        cases.put("nullListAndElements", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            expectMessage(IllegalArgumentException.class, "getPagesInfo", "pageInfoList=nullptr",
                    () -> PdfSession.getPagesInfo(handle, null));
            // A null element raises its own message; the null wrapper's
            // second failure in the same call is dropped.
            expectMessage(NullPointerException.class, "getPagesInfo", "List.get() returned null",
                    () -> PdfSession.getPagesInfo(handle, listOf(2, i -> null)));
            PdfSession.close(handle);
        });

        cases.put("negativeListSize", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            expectMessage(IllegalStateException.class, "getPagesInfo",
                    "List.size() returned negative value",
                    () -> PdfSession.getPagesInfo(handle, listOf(-1, i -> new PageInfo(0))));
            PdfSession.close(handle);
        });

        cases.put("managedExceptionStands", () -> {
            long handle = openPdf(fixture("shapes.pdf"));
            Throwable t = expectThrow(UnsupportedOperationException.class,
                    () -> PdfSession.getPagesInfo(handle, listOf(1, i -> {
                        throw new UnsupportedOperationException("from get");
                    })));
            checkEq("from get", t.getMessage(), "the runtime's own exception");
            // The next call on the same handle works normally.
            check(PdfSession.getPagesInfo(handle, infos(0)), "after a managed failure");
            PdfSession.close(handle);
        });
    }
}
