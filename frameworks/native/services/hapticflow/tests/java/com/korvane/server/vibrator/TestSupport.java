package com.korvane.server.vibrator;

/** Test-only natives of the suite's host library (see jvm_test_support.cpp). */
final class TestSupport {
    static {
        System.loadLibrary(System.getProperty("hapticflow.library", "hapticflow_jni"));
    }

    private TestSupport() {}

    static native int createRing(int size);

    static native void closeFd(int fd);

    static native void resetServices();

    static native void declareManager();

    static native void startManager(int packetMs, boolean errorInOpen, boolean closeInOpen);

    static native void startRemoteManager();

    static native void script(int command, int replyTag, int status, int state,
            boolean withholdReply, boolean withholdCallback, boolean errorAfterReply,
            int occurrence);

    static native String[] commands();

    static native int packets();

    static native int controlCloses();

    static native void sendError();

    static native void captureLog(boolean on);

    static native String[] logLines();

    /** An empty native of nativeAdvancePlayhead's shape: the benchmark's yardstick. */
    static native void nothing(long handle, long deltaMs);
}
