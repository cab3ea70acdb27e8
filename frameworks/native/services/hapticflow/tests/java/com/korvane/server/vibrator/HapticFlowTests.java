package com.korvane.server.vibrator;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Predicate;

/** The JVM suite of libhapticflow_jni: HapticFlowTests GROUP runs one group of cases. */
public final class HapticFlowTests {
    static final String MANAGER = "korvane.hardware.vibrator.IVibratorManager/default";
    static final int START = 1, BURST = 2, COMPLETE = 3, STOP = 4;
    static final float NAN = Float.NaN;

    interface Case {
        void run() throws Exception;
    }

    /** Records every event, in order, as text. */
    static class Recorder implements HapticOutputStream.Listener {
        final List<String> events = new ArrayList<>();

        @Override
        public synchronized void onStreamComplete() {
            events.add("complete");
            notifyAll();
        }

        @Override
        public synchronized void onStreamError(int code) {
            events.add("error(" + code + ")");
            notifyAll();
        }

        @Override
        public synchronized void onDataRequest(long newest, long position) {
            events.add("data(" + newest + "," + position + ")");
            notifyAll();
        }

        synchronized List<String> outcomes() {
            List<String> out = new ArrayList<>();
            for (String e : events) if (!e.startsWith("data")) out.add(e);
            return out;
        }

        /** Waits (at most 10 s, then fails) until `done` holds for the events. */
        synchronized void await(Predicate<List<String>> done, String what) throws InterruptedException {
            long limit = System.nanoTime() + 10_000_000_000L;
            while (!done.test(events)) {
                long left = limit - System.nanoTime();
                if (left <= 0) throw new AssertionError("timed out waiting for " + what + "; saw " + events);
                wait(Math.max(1, left / 1_000_000));
            }
        }

        void awaitOutcome(String outcome) throws InterruptedException {
            await(e -> e.contains(outcome), outcome);
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static void checkEq(Object expected, Object actual, String what) {
        if (!expected.equals(actual)) {
            throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
        }
    }

    interface Native {
        void run() throws IOException;
    }

    static void expectIOException(Native call, String message) {
        try {
            call.run();
        } catch (IOException e) {
            checkEq(message, e.getMessage(), "IOException message");
            return;
        }
        throw new AssertionError("no IOException, expected: " + message);
    }

    static boolean logged(String text) {
        for (String line : TestSupport.logLines()) if (line.contains(text)) return true;
        return false;
    }

    static void checkLogged(String text) {
        check(logged(text), "log line containing \"" + text + "\" in " + Arrays.toString(TestSupport.logLines()));
    }

    static long init(Ring ring, int mode, Object listener) {
        return HapticOutputStream.nativeInit(ring.fd, ring.size, mode, null, null, NAN, listener);
    }

    /** A seekable ring of physical points lasting `ms`, then its end marker. */
    static Ring effect(int ms) throws IOException {
        Ring ring = new Ring(64);
        for (int t = 0; t < ms; t += 20) ring.physical(t, (t / 20) % 2 == 0 ? 0.8f : 0.4f, 150f);
        ring.end(ms);
        return ring;
    }

    static void awaitCommands(int count) throws InterruptedException {
        long limit = System.nanoTime() + 10_000_000_000L;
        while (TestSupport.commands().length < count) {
            if (System.nanoTime() > limit) throw new AssertionError("commands: " + Arrays.toString(TestSupport.commands()));
            Thread.sleep(1);
        }
    }

    static void registry(Map<String, Case> cases) {
        // First in its JVM: handles count from 1.
        cases.put("handlesCountUpAndFailuresTakeNone", () -> {
            Ring ring = effect(100);
            checkEq(1L, init(ring, 2, null), "first handle");
            checkEq(0L, HapticOutputStream.nativeInit(ring.fd, -1, 2, null, null, NAN, null), "negative size");
            checkEq(0L, HapticOutputStream.nativeInit(ring.fd, ring.size, 7, null, null, NAN, null), "bad mode");
            checkEq(2L, init(ring, 2, new Recorder()), "next handle");
            HapticOutputStream.nativeClose(1);
            HapticOutputStream.nativeClose(2);
            ring.close();
        });
        cases.put("forwardingNativesIgnoreUnknownHandles", () -> {
            Ring ring = effect(100);
            long h = init(ring, 2, null);
            for (long handle : new long[] {0, h + 1000}) {
                HapticOutputStream.nativeFlush(handle);
                HapticOutputStream.nativeSeekTo(handle, 10);
                HapticOutputStream.nativeAdvancePlayhead(handle, 10);
                HapticOutputStream.nativeSetScaling(handle, NAN, -1f);
                HapticOutputStream.nativeInjectPreset(handle, 1, 1f);
                HapticOutputStream.nativeStart(handle);
                HapticOutputStream.nativeStop(handle);
                HapticOutputStream.nativeCloseHalStream(handle);
                HapticOutputStream.nativeClose(handle);
            }
            HapticOutputStream.nativeSeekTo(h, 40);
            HapticOutputStream.nativeSetScaling(h, -0f, 1e-40f);
            HapticOutputStream.nativeClose(h);
            HapticOutputStream.nativeClose(h);  // the second close does nothing
            HapticOutputStream.nativeFlush(h);
            ring.close();
        });
        cases.put("unequalProfileArraysStillMakeAStream", () -> {
            Ring ring = effect(100);
            TestSupport.captureLog(true);
            long h = HapticOutputStream.nativeInit(ring.fd, ring.size, 2, new float[] {100, 200},
                    new float[] {1}, 150f, null);
            check(h > 0, "handle");
            checkLogged("hapticflow_jni::haptic_output_stream: set_device_profile: no usable frequency profile");
            TestSupport.captureLog(false);
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        cases.put("openRefusals", () -> {
            Ring ring = effect(100);
            long h = init(ring, 2, null);
            TestSupport.captureLog(true);
            TestSupport.resetServices();
            check(!HapticOutputStream.nativeOpenHalStream(h, 1, false), "undeclared");
            checkLogged("open_hal_stream: " + MANAGER + " is not declared");
            TestSupport.declareManager();
            check(!HapticOutputStream.nativeOpenHalStream(h, 1, false), "not running");
            checkLogged("open_hal_stream: failed to connect to " + MANAGER + ": NAME_NOT_FOUND");
            TestSupport.resetServices();
            TestSupport.startRemoteManager();
            check(!HapticOutputStream.nativeOpenHalStream(h, 1, false), "remote manager");
            checkLogged("open_hal_stream: getHapticOutputStreamSpec failed for vibrator 1: ");
            TestSupport.resetServices();
            TestSupport.startManager(0, false, false);
            check(!HapticOutputStream.nativeOpenHalStream(h, 1, false), "packet duration 0");
            checkLogged("open_hal_stream: invalid packetDataDurationMillis 0");
            checkEq(0, TestSupport.commands().length, "no session was opened");
            check(!HapticOutputStream.nativeOpenHalStream(h + 1000, 1, false), "unknown handle");
            checkLogged("hapticflow_jni::jni: nativeOpenHalStream: unknown stream handle " + (h + 1000));
            TestSupport.captureLog(false);
            expectIOException(() -> HapticOutputStream.nativeStart(h),
                    "Failed to start stream: HAL stream is not open");
            HapticOutputStream.nativeStop(h);  // no session: nothing thrown
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
    }

    static void session(Map<String, Case> cases) {
        for (boolean async : new boolean[] {false, true}) {
            cases.put("playsToCompletion" + (async ? "Async" : "Sync"), () -> {
                TestSupport.resetServices();
                TestSupport.startManager(20, false, false);
                Ring ring = effect(100);
                Recorder listener = new Recorder();
                long h = init(ring, 2, listener);
                check(HapticOutputStream.nativeOpenHalStream(h, 1, async), "open");
                HapticOutputStream.nativeStart(h);
                listener.awaitOutcome("complete");
                List<String> commands = Arrays.asList(TestSupport.commands());
                checkEq("Start(true)", commands.get(0), "first command");
                checkEq("Stop(true)", commands.get(commands.size() - 1), "last command");
                checkEq("Complete(true)", commands.get(commands.size() - 2), "end of stream");
                check(TestSupport.packets() >= 5, "packets received: " + TestSupport.packets());
                HapticOutputStream.nativeClose(h);
                checkEq(List.of("complete"), listener.outcomes(), "one completion");
                checkEq(1, TestSupport.controlCloses(), "control closed once");
                ring.close();
            });
        }
        cases.put("stopInTheMiddleReportsNothing", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            Ring ring = effect(1200);
            Recorder listener = new Recorder();
            long h = init(ring, 2, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            HapticOutputStream.nativeStart(h);
            awaitCommands(4);
            HapticOutputStream.nativeStop(h);
            List<String> commands = Arrays.asList(TestSupport.commands());
            checkEq("Stop(true)", commands.get(commands.size() - 1), "stopped");
            HapticOutputStream.nativeStart(h);  // a stopped stream starts again
            HapticOutputStream.nativeStop(h);
            HapticOutputStream.nativeClose(h);
            Thread.sleep(200);
            checkEq(List.of(), listener.outcomes(), "no listener event");
            ring.close();
        });
        cases.put("startWhilePlayingIsRefused", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            Ring ring = effect(1000);
            long h = init(ring, 2, null);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            HapticOutputStream.nativeStart(h);
            expectIOException(() -> HapticOutputStream.nativeStart(h),
                    "Failed to start stream: Stream is already active");
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        cases.put("starves", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            Ring ring = new Ring(16);
            Recorder listener = new Recorder();
            long h = init(ring, 1, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            HapticOutputStream.nativeStart(h);
            listener.awaitOutcome("error(1)");
            checkEq("data(0,0)", listener.events.get(0), "data request first");
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        cases.put("desynchronises", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            Ring ring = new Ring(16);
            ring.physical(0, 0.5f, 150f).point(9, 20, 0, 0);
            Recorder listener = new Recorder();
            long h = init(ring, 1, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            HapticOutputStream.nativeStart(h);
            listener.awaitOutcome("error(2)");
            HapticOutputStream.nativeClose(h);
            checkEq(List.of("error(2)"), listener.outcomes(), "closed");
            ring.close();
        });
        cases.put("hardwareFailure", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            TestSupport.script(BURST, 1, 0, 0, false, false, true, 2);
            Ring ring = effect(1000);
            Recorder listener = new Recorder();
            long h = init(ring, 2, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            HapticOutputStream.nativeStart(h);
            listener.awaitOutcome("error(3)");
            expectIOException(() -> HapticOutputStream.nativeStart(h),
                    "Failed to start stream: Cannot start from ERROR state");
            // A new session leaves the error behind.
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "reopen");
            HapticOutputStream.nativeStart(h);
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        cases.put("errorDuringOpenIsReportedOnceBuilt", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, true, false);
            Ring ring = effect(100);
            Recorder listener = new Recorder();
            long h = init(ring, 2, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            listener.awaitOutcome("error(3)");
            expectIOException(() -> HapticOutputStream.nativeStart(h),
                    "Failed to start stream: Cannot start from ERROR state");
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        cases.put("closeDuringOpenRefusesStart", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, true);
            Ring ring = effect(100);
            long h = init(ring, 2, null);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            expectIOException(() -> HapticOutputStream.nativeStart(h),
                    "Failed to start stream: Cannot start a closed stream");
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        cases.put("throwingListenerIsLoggedAndTheNextEventArrives", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            TestSupport.captureLog(true);
            Ring ring = new Ring(16);
            Recorder listener = new Recorder() {
                @Override
                public synchronized void onDataRequest(long newest, long position) {
                    super.onDataRequest(newest, position);
                    throw new IllegalStateException("listener refuses");
                }
            };
            long h = init(ring, 1, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            HapticOutputStream.nativeStart(h);
            listener.awaitOutcome("error(1)");
            checkLogged("hapticflow_jni::jni: Java callback onDataRequest failed: java.lang.IllegalStateException: listener refuses");
            TestSupport.captureLog(false);
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
    }

    static void faults(Map<String, Case> cases) {
        // Closing a stream whose writer waits for the service does not hold
        // up the natives of other streams.
        cases.put("closeDoesNotStallOtherStreams", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            TestSupport.script(BURST, 1, 0, 0, true, false, false, 0);
            Ring ring = effect(1000);
            long a = init(ring, 2, null);
            long b = init(ring, 2, null);
            check(HapticOutputStream.nativeOpenHalStream(a, 1, false), "open");
            HapticOutputStream.nativeStart(a);
            awaitCommands(2);  // Start, Burst: the loop now waits for a reply
            Thread closer = new Thread(() -> HapticOutputStream.nativeClose(a));
            closer.start();
            Thread.sleep(50);
            HapticOutputStream.nativeAdvancePlayhead(b, 1);
            long c = init(ring, 2, null);
            check(closer.isAlive(), "other natives returned while the close still waited");
            closer.join();
            HapticOutputStream.nativeClose(b);
            HapticOutputStream.nativeClose(c);
            ring.close();
        });
        // A start that comes as soon as the play is over is never undone by
        // the completion's own stop of the writer.
        cases.put("startRacingTheCompletionIsNotKilled", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            Ring ring = effect(60);
            Recorder listener = new Recorder();
            long h = init(ring, 2, listener);
            check(HapticOutputStream.nativeOpenHalStream(h, 1, false), "open");
            TestSupport.captureLog(true);  // the refused starts below log a line each
            HapticOutputStream.nativeStart(h);
            for (int round = 1; round <= 5; round++) {
                while (true) {  // start again the moment the previous play is over
                    try {
                        HapticOutputStream.nativeStart(h);
                        break;
                    } catch (IOException e) {
                        checkEq("Failed to start stream: Stream is already active", e.getMessage(), "refusal");
                    }
                }
                final int done = round;
                listener.await(e -> listener.outcomes().size() >= done, "completion " + done);
            }
            listener.await(e -> listener.outcomes().size() >= 6, "the last play completes");
            TestSupport.captureLog(false);
            checkEq(List.of("complete", "complete", "complete", "complete", "complete", "complete"),
                    listener.outcomes(), "every play completed");
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
        // Opening again while a play completes never deadlocks on the writer
        // slot.
        cases.put("reopeningWhilePlayingNeverDeadlocks", () -> {
            TestSupport.resetServices();
            TestSupport.startManager(20, false, false);
            Ring ring = effect(40);
            long h = init(ring, 2, new Recorder());
            Thread[] threads = new Thread[2];
            for (int t = 0; t < threads.length; t++) {
                threads[t] = new Thread(() -> {
                    for (int i = 0; i < 15; i++) {
                        if (HapticOutputStream.nativeOpenHalStream(h, 1, false)) {
                            try {
                                HapticOutputStream.nativeSeekTo(h, 0);
                                HapticOutputStream.nativeStart(h);
                            } catch (IOException e) {
                                // another open replaced the session meanwhile
                            }
                        }
                    }
                });
                threads[t].start();
            }
            for (Thread t : threads) {
                t.join(30_000);
                check(!t.isAlive(), "deadlocked");
            }
            HapticOutputStream.nativeClose(h);
            ring.close();
        });
    }

    /** The showcase: one effect played end to end, told step by step. */
    static void showcase() throws Exception {
        TestSupport.resetServices();
        TestSupport.startManager(20, false, false);
        Ring ring = new Ring(32);
        ring.physical(0, 0.2f, 140f).physical(40, 1.0f, 160f).physical(80, 0.5f, 150f)
                .physical(120, 0.0f, 150f).end(140);
        System.out.println("managed side: wrote " + ring.writeCount() + " control points into a "
                + ring.size + "-byte ring (0-140 ms, then the end marker)");
        Recorder listener = new Recorder();
        long h = init(ring, 2, listener);
        System.out.println("nativeInit -> handle " + h);
        System.out.println("nativeOpenHalStream(vibrator 1, synchronous) -> "
                + HapticOutputStream.nativeOpenHalStream(h, 1, false));
        HapticOutputStream.nativeStart(h);
        listener.awaitOutcome("complete");
        System.out.println("listener: " + listener.events);
        System.out.println("the fake service received " + TestSupport.packets() + " packets with:");
        for (String command : TestSupport.commands()) System.out.println("  " + command);
        HapticOutputStream.nativeClose(h);
        ring.close();
    }

    public static void main(String[] args) throws Exception {
        Map<String, Case> cases = new LinkedHashMap<>();
        switch (args[0]) {
            case "showcase" -> {
                showcase();
                return;
            }
            case "registry" -> registry(cases);
            case "session" -> session(cases);
            case "faults" -> faults(cases);
            default -> throw new IllegalArgumentException(args[0]);
        }
        int failed = 0;
        for (Map.Entry<String, Case> c : cases.entrySet()) {
            try {
                c.getValue().run();
                System.out.println("[ OK ] " + c.getKey());
            } catch (Throwable t) {
                failed++;
                System.out.println("[FAIL] " + c.getKey() + ": " + t);
                t.printStackTrace(System.out);
            }
        }
        System.out.println(failed == 0 ? "ALL PASSED" : failed + " FAILED");
        System.exit(failed == 0 ? 0 : 1);
    }
}
