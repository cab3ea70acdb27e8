package com.korvane.server.vibrator;

import java.util.concurrent.CyclicBarrier;

/**
 * nativeAdvancePlayhead from 8 threads on 8 streams against an empty native
 * call of the same shape, measured in the same JVM; prints the ratio of the
 * time per call (goal: at most 3x).
 */
public final class HapticFlowBench {
    static final int THREADS = 8;
    static final int CALLS = 2_000_000;

    interface Call {
        void run(long handle);
    }

    static double nanosPerCall(long[] handles, Call call) throws Exception {
        CyclicBarrier start = new CyclicBarrier(THREADS + 1);
        CyclicBarrier end = new CyclicBarrier(THREADS + 1);
        Thread[] threads = new Thread[THREADS];
        for (int t = 0; t < THREADS; t++) {
            final long handle = handles[t];
            threads[t] = new Thread(() -> {
                try {
                    start.await();
                    for (int i = 0; i < CALLS; i++) call.run(handle);
                    end.await();
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            threads[t].start();
        }
        start.await();
        long t0 = System.nanoTime();
        end.await();
        long elapsed = System.nanoTime() - t0;
        for (Thread t : threads) t.join();
        return (double) elapsed / CALLS;  // wall time per call on each thread
    }

    /** One row of scripts/bench.sh's table, when it asks for one. */
    static void appendTableRow(double ratio) throws java.io.IOException {
        String table = System.getenv("KORVANE_BENCH_TABLE");
        if (table == null || table.isEmpty()) return;
        String row = String.format(java.util.Locale.ROOT, "HapticFlowBench\tnativeAdvancePlayhead, %d threads on %d streams"
                + "\tempty native call\t%.2f\t<= 3.00x%n", THREADS, THREADS, ratio);
        java.nio.file.Files.writeString(java.nio.file.Path.of(table), row,
                java.nio.file.StandardOpenOption.CREATE, java.nio.file.StandardOpenOption.APPEND);
    }

    public static void main(String[] args) throws Exception {
        Ring[] rings = new Ring[THREADS];
        long[] handles = new long[THREADS];
        for (int t = 0; t < THREADS; t++) {
            rings[t] = new Ring(64);
            handles[t] = HapticOutputStream.nativeInit(rings[t].fd, rings[t].size, 2, null, null,
                    Float.NaN, null);
        }
        double subject = 0, yardstick = 0;
        for (int round = 0; round < 3; round++) {  // the last round counts; the first ones warm up
            yardstick = nanosPerCall(handles, (h) -> TestSupport.nothing(h, 1));
            subject = nanosPerCall(handles, (h) -> HapticOutputStream.nativeAdvancePlayhead(h, 1));
        }
        System.out.printf("empty native call, %d threads:            %8.1f ns per call%n", THREADS, yardstick);
        System.out.printf("nativeAdvancePlayhead, %d threads/streams: %8.1f ns per call%n", THREADS, subject);
        double ratio = subject / yardstick;
        System.out.printf("%nTime ratio (goal at most 3x):%n  nativeAdvancePlayhead vs empty native call  %8.2fx%n",
                ratio);
        appendTableRow(ratio);
        for (int t = 0; t < THREADS; t++) {
            HapticOutputStream.nativeClose(handles[t]);
            rings[t].close();
        }
    }
}
