package com.korvane.server.vibrator;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/** The producer side of a control-point ring, written from Java as the vibrator service does. */
final class Ring {
    static final int PERCEPTUAL = 1, PHYSICAL = 2, PRIMITIVE = 3, END = 4;
    private static final int HEADER = 40, SLOT = 24;
    private static final VarHandle INT =
            MethodHandles.byteBufferViewVarHandle(int[].class, ByteOrder.LITTLE_ENDIAN);

    final int fd;
    final int size;
    private final MappedByteBuffer map;
    private final int slots;

    Ring(int slotCount) throws IOException {
        size = HEADER + slotCount * SLOT;
        fd = TestSupport.createRing(size);
        if (fd < 0) throw new IOException("no ring memory");
        try (FileChannel channel = FileChannel.open(Path.of("/proc/self/fd/" + fd),
                StandardOpenOption.READ, StandardOpenOption.WRITE)) {
            map = channel.map(FileChannel.MapMode.READ_WRITE, 0, size);
        }
        map.order(ByteOrder.LITTLE_ENDIAN);
        slots = slotCount;
        map.putInt(8, 0x48415054);
        map.putInt(12, 1);
        map.putInt(16, slotCount);
    }

    int writeCount() {
        return (int) INT.getAcquire(map, 0);
    }

    /** Writes one slot and publishes it. */
    Ring point(int kind, long timeMs, float a, float b) {
        int n = writeCount();
        int at = HEADER + Integer.remainderUnsigned(n, slots) * SLOT;
        map.putInt(at, kind);
        map.putLong(at + 8, timeMs);
        map.putFloat(at + 16, a);
        map.putFloat(at + 20, b);
        INT.setRelease(map, 0, n + 1);
        return this;
    }

    Ring physical(long timeMs, float amplitude, float frequencyHz) {
        return point(PHYSICAL, timeMs, amplitude, frequencyHz);
    }

    Ring end(long timeMs) {
        return point(END, timeMs, 0, 0);
    }

    void close() {
        TestSupport.closeFd(fd);
    }
}
