package com.korvane.server.vibrator;

/**
 * The managed side of a haptic output stream: the eleven natives of
 * libhapticflow_jni. The library loaded is "hapticflow_jni" unless the
 * property hapticflow.library names another build of the same objects.
 */
public final class HapticOutputStream {
    static {
        System.loadLibrary(System.getProperty("hapticflow.library", "hapticflow_jni"));
    }

    /** What the stream reports to the vibrator service. */
    public interface Listener {
        void onStreamComplete();

        void onStreamError(int code);

        void onDataRequest(long newestWrittenMs, long positionMs);
    }

    private HapticOutputStream() {}

    static native long nativeInit(int fd, int size, int mode, float[] frequencies,
            float[] accelerations, float resonantHz, Object listener);

    static native boolean nativeOpenHalStream(long handle, int vibratorId, boolean asyncMode);

    static native void nativeCloseHalStream(long handle);

    static native void nativeStart(long handle) throws java.io.IOException;

    static native void nativeStop(long handle) throws java.io.IOException;

    static native void nativeFlush(long handle);

    static native void nativeSeekTo(long handle, long positionMs);

    static native void nativeAdvancePlayhead(long handle, long deltaMs);

    static native void nativeSetScaling(long handle, float scaleFactor, float adaptiveScale);

    static native void nativeInjectPreset(long handle, int primitiveId, float scale);

    static native void nativeClose(long handle);
}
