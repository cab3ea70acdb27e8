package com.korvane.printdesk.pdf;

import java.util.List;

/** The natives of libprintpdf_jni. A handle is the native document object. */
public final class PdfSession {
    static {
        System.loadLibrary("printpdf_jni");
    }

    private PdfSession() {}

    public static native long open(int inputFd);
    public static native void close(long handle);
    public static native int getPagesCount(long handle);
    public static native boolean getPagesInfo(long handle, List<PageInfo> pageInfoList);
    public static native boolean renderPage(long handle, int pageIndex, int width, int height,
            boolean grayscale, byte[] jbuffer);
    public static native boolean renderPageStripe(long handle, int pageIndex, int rotation,
            int pageWidth, int pageHeight, int rowsOffset, int rowsCount, byte[] jbuffer);
    public static native boolean flatten(long handle, int[] pageIndices);
    public static native boolean createCopy(long handle, int outputFd,
            List<OutputPageConfig> outputPages);
}
