package com.korvane.printdesk.pdf;

import java.io.File;
import java.io.FileDescriptor;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.lang.reflect.Field;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.AbstractList;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Pattern;

/**
 * JVM tests of libprintpdf_jni.
 *
 *   java -Xcheck:jni --add-opens java.base/java.io=ALL-UNNAMED \
 *       -Djava.library.path=LIBDIR -cp CLASSES \
 *       com.korvane.printdesk.pdf.PdfSessionTests FIXTURE_DIR GROUP
 *
 * Each group is one ctest entry; the process exits non-zero when a case fails.
 */
public final class PdfSessionTests {
    interface Case { void run() throws Exception; }
    interface Call { void run() throws Exception; }

    static final String PREFIX = "In Java_com_korvane_printdesk_pdf_PdfSession_";
    static Path fixtures;
    static Path scratch;
    static final List<RandomAccessFile> openFiles = new ArrayList<>();

    // Shapes.pdf page catalogue (see pdf_fixtures.py).
    static final int SHAPES_PAGES = 7;

    public static void main(String[] args) throws Exception {
        fixtures = Path.of(args[0]);
        String group = args[1];
        scratch = Files.createTempDirectory("pdf-jni-test-");
        Map<String, Case> cases = new LinkedHashMap<>();
        switch (group) {
            case "lifecycle": LifecycleCases.add(cases); break;
            case "info": InfoCases.add(cases); break;
            case "render": RenderCases.add(cases); break;
            case "flatten": FlattenCases.add(cases); break;
            case "copy": CopyCases.add(cases); break;
            case "faults": FaultCases.add(cases); break;
            default: throw new IllegalArgumentException("unknown group " + group);
        }
        int failures = 0;
        for (Map.Entry<String, Case> c : cases.entrySet()) {
            try {
                c.getValue().run();
                System.out.println("[ PASS ] " + group + "." + c.getKey());
            } catch (Throwable t) {
                failures++;
                System.out.println("[ FAIL ] " + group + "." + c.getKey() + ": " + t);
                t.printStackTrace(System.out);
            } finally {
                closeOpenFiles();
            }
        }
        deleteTree(scratch.toFile());
        System.out.println(failures == 0 ? "ALL PASSED" : failures + " FAILED");
        System.exit(failures == 0 ? 0 : 1);
    }

    // ---- descriptors and files -------------------------------------------

    static int fdOf(FileDescriptor descriptor) throws Exception {
        Field field = FileDescriptor.class.getDeclaredField("fd");
        field.setAccessible(true);
        return field.getInt(descriptor);
    }

    static RandomAccessFile openFile(Path path, String mode) throws Exception {
        RandomAccessFile file = new RandomAccessFile(path.toFile(), mode);
        openFiles.add(file);
        return file;
    }

    static int fd(RandomAccessFile file) throws Exception { return fdOf(file.getFD()); }

    static void closeOpenFiles() {
        for (RandomAccessFile f : openFiles) {
            try { f.close(); } catch (IOException ignored) { }
        }
        openFiles.clear();
    }

    static Path fixture(String name) { return fixtures.resolve(name); }

    static Path scratchCopy(String name) throws IOException {
        Path copy = Files.createTempFile(scratch, "copy-", "-" + name);
        Files.copy(fixture(name), copy, StandardCopyOption.REPLACE_EXISTING);
        return copy;
    }

    static Path scratchFile(String suffix) throws IOException {
        return Files.createTempFile(scratch, "out-", suffix);
    }

    static void deleteTree(File f) {
        File[] children = f.listFiles();
        if (children != null) for (File c : children) deleteTree(c);
        f.delete();
    }

    /** Opens a PDF file through the bridge; the descriptor closes after the case. */
    static long openPdf(Path path) throws Exception {
        long handle = PdfSession.open(fd(openFile(path, "r")));
        check(handle != 0, "open returned 0");
        return handle;
    }

    // ---- checks ----------------------------------------------------------

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    static void checkEq(Object expected, Object actual, String what) {
        if (!expected.equals(actual)) {
            throw new AssertionError(what + ": expected <" + expected + "> got <" + actual + ">");
        }
    }

    static void checkNear(double expected, double actual, double slack, String what) {
        if (Math.abs(expected - actual) > slack) {
            throw new AssertionError(what + ": expected " + expected + " got " + actual);
        }
    }

    /** Runs the call and returns what it threw, checking the class. */
    static Throwable expectThrow(Class<? extends Throwable> type, Call call) {
        try {
            call.run();
        } catch (Throwable t) {
            if (!type.isInstance(t)) {
                throw new AssertionError("expected " + type.getSimpleName() + ", got " + t, t);
            }
            return t;
        }
        throw new AssertionError("expected " + type.getSimpleName() + ", nothing thrown");
    }

    /** Expects exactly "In <export>: <message>". */
    static void expectMessage(Class<? extends Throwable> type, String export, String message,
            Call call) {
        Throwable t = expectThrow(type, call);
        checkEq(PREFIX + export + ": " + message, t.getMessage(), "message");
    }

    /** Expects "In <export>: " followed by text matching the pattern. */
    static void expectMatch(Class<? extends Throwable> type, String export, String regex,
            Call call) {
        Throwable t = expectThrow(type, call);
        String message = t.getMessage();
        String prefix = PREFIX + export + ": ";
        check(message.startsWith(prefix), "prefix of <" + message + ">");
        check(Pattern.matches(regex, message.substring(prefix.length())),
                "<" + message + "> does not match " + regex);
    }

    // ---- pixels ----------------------------------------------------------

    /** Renders a whole page (B, G, R, A) at the given size. */
    static byte[] render(long handle, int page, int width, int height) throws Exception {
        byte[] pixels = new byte[width * height * 4];
        check(PdfSession.renderPage(handle, page, width, height, false, pixels), "renderPage");
        return pixels;
    }

    /** The pixel at (x, y) from the top left, as 0xAARRGGBB. */
    static int bgraAt(byte[] pixels, int width, int x, int y) {
        int i = (y * width + x) * 4;
        return argb(pixels[i + 3], pixels[i + 2], pixels[i + 1], pixels[i]);
    }

    static int rgbaAt(byte[] pixels, int width, int x, int y) {
        int i = (y * width + x) * 4;
        return argb(pixels[i + 3], pixels[i], pixels[i + 1], pixels[i + 2]);
    }

    static int argb(byte a, byte r, byte g, byte b) {
        return (a & 0xff) << 24 | (r & 0xff) << 16 | (g & 0xff) << 8 | (b & 0xff);
    }

    static final int WHITE = 0xffffffff, RED = 0xffff0000, GREEN = 0xff00ff00, BLUE = 0xff0000ff;

    static void checkPixel(int expected, int actual, String what) {
        if (expected != actual) {
            throw new AssertionError(what + String.format(": expected %08x got %08x", expected,
                    actual));
        }
    }

    /** Bounding box [x0, y0, x1, y1) of the pixels of one colour, or null. */
    static int[] bboxOf(byte[] pixels, int width, int height, int colour) {
        int x0 = width, y0 = height, x1 = 0, y1 = 0;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                if (bgraAt(pixels, width, x, y) == colour) {
                    x0 = Math.min(x0, x); y0 = Math.min(y0, y);
                    x1 = Math.max(x1, x + 1); y1 = Math.max(y1, y + 1);
                }
            }
        }
        return x1 == 0 ? null : new int[] {x0, y0, x1, y1};
    }

    // ---- lists that misbehave ---------------------------------------------

    static <T> List<T> listOf(int size, java.util.function.IntFunction<T> get) {
        return new AbstractList<T>() {
            @Override public T get(int i) { return get.apply(i); }
            @Override public int size() { return size; }
        };
    }

    static List<PageInfo> infos(int... pages) {
        List<PageInfo> list = new ArrayList<>();
        for (int p : pages) list.add(new PageInfo(p));
        return list;
    }

    static List<PagePlacement> placements(PagePlacement... ps) {
        return new ArrayList<>(Arrays.asList(ps));
    }

    static List<OutputPageConfig> outputPages(OutputPageConfig... pages) {
        return new ArrayList<>(Arrays.asList(pages));
    }

    static <T> List<T> none() { return Collections.emptyList(); }

    static void runThreads(int count, java.util.function.IntConsumer body) throws Exception {
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread[] threads = new Thread[count];
        for (int i = 0; i < count; i++) {
            final int id = i;
            threads[i] = new Thread(() -> {
                try { body.accept(id); } catch (Throwable t) { failure.compareAndSet(null, t); }
            });
            threads[i].start();
        }
        for (Thread t : threads) {
            t.join(120_000);
            check(!t.isAlive(), "thread did not finish");
        }
        if (failure.get() != null) throw new AssertionError("thread failed", failure.get());
    }
}
