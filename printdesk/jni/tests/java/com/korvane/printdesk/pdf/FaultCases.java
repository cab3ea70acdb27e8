package com.korvane.printdesk.pdf;

import static com.korvane.printdesk.pdf.PdfSessionTests.*;

import java.io.RandomAccessFile;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Map;

/** Input that changes under the bridge, and use from several threads. */
final class FaultCases {
    static final String READ_FAILURE =
            "Error reading from inputFd: FdFileAccess pread failed: fd=%d, position=\\d+, "
                    + "requested=\\d+";

    static void add(Map<String, PdfSessionTests.Case> cases) {
        cases.put("fileTruncatedAfterOpen", () -> {
            // Pages are read on demand; a page whose bytes are gone must not
            // come back as an empty page.
            Path copy = scratchCopy("large.pdf");
            RandomAccessFile file = openFile(copy, "rw");
            int fd = fd(file);
            long handle = PdfSession.open(fd);
            file.setLength(file.length() / 4);
            String expected = String.format(READ_FAILURE, fd);
            byte[] pixels = new byte[100 * 100 * 4];
            expectMatch(java.io.IOException.class, "renderPage", expected,
                    () -> PdfSession.renderPage(handle, 2, 100, 100, false, pixels));
            expectMatch(java.io.IOException.class, "renderPageStripe", expected,
                    () -> PdfSession.renderPageStripe(handle, 2, 0, 100, 100, 0, 100, pixels));
            expectMatch(java.io.IOException.class, "getPagesInfo", expected,
                    () -> PdfSession.getPagesInfo(handle, infos(2)));
            expectMatch(java.io.IOException.class, "flatten", expected,
                    () -> PdfSession.flatten(handle, new int[] {2}));
            expectMatch(java.io.IOException.class, "createCopy", expected,
                    () -> PdfSession.createCopy(handle, fd(openFile(scratchFile(".pdf"), "rw")),
                            outputPages(new OutputPageConfig(
                                    placements(PagePlacement.scaled(2, 1, 0, 0)), 612, 792))));
            PdfSession.close(handle);
        });

        cases.put("pdfExceptionCarriesTheLastError", () -> {
            int fd = fd(openFile(fixture("not_a_pdf.pdf"), "r"));
            Throwable t = expectThrow(PdfException.class, () -> PdfSession.open(fd));
            // FPDF_ERR_FORMAT: not a PDF.
            checkEq(PREFIX + "open: Failed to load source PDF document; pdfError=3",
                    t.getMessage(), "message");
        });

        cases.put("threadsRenderTheirOwnDocuments", () -> {
            // PDFium shares state between documents; the bridge serialises
            // it, so concurrent sessions give the same pixels as one alone.
            String[] names = {"shapes.pdf", "large.pdf"};
            byte[][] reference = new byte[names.length][];
            for (int i = 0; i < names.length; i++) {
                long handle = openPdf(fixture(names[i]));
                reference[i] = render(handle, 0, 153, 198);
                PdfSession.close(handle);
            }
            runThreads(8, id -> {
                try (RandomAccessFile file = new RandomAccessFile(
                        fixture(names[id % names.length]).toFile(), "r")) {
                    long handle = PdfSession.open(fd(file));
                    for (int round = 0; round < 10; round++) {
                        byte[] pixels = render(handle, 0, 153, 198);
                        check(Arrays.equals(reference[id % names.length], pixels), "pixels");
                        List<PageInfo> info = infos(0);
                        check(PdfSession.getPagesInfo(handle, info), "info");
                        check(PdfSession.flatten(handle, null), "flatten");
                    }
                    PdfSession.close(handle);
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
        });

        cases.put("errorsOnOneThreadDoNotLeakToAnother", () -> {
            runThreads(6, id -> {
                try {
                    for (int round = 0; round < 20; round++) {
                        if (id % 2 == 0) {
                            try (RandomAccessFile file = new RandomAccessFile(
                                    fixture("not_a_pdf.pdf").toFile(), "r")) {
                                int fd = fd(file);
                                Throwable t = expectThrow(PdfException.class,
                                        () -> PdfSession.open(fd));
                                check(t.getMessage().endsWith("; pdfError=3"), t.getMessage());
                            }
                        } else {
                            try (RandomAccessFile file = new RandomAccessFile(
                                    fixture("shapes.pdf").toFile(), "r")) {
                                long handle = PdfSession.open(fd(file));
                                checkEq(SHAPES_PAGES, PdfSession.getPagesCount(handle), "count");
                                PdfSession.close(handle);
                            }
                        }
                    }
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
        });
    }
}
