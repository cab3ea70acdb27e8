package com.korvane.printdesk.pdf;

/** A source page drawn through the matrix [a b c d e f] on an output page. */
public final class PagePlacement {
    private final int pageIndex;
    private final float a, b, c, d, e, f;

    public PagePlacement(int pageIndex, float a, float b, float c, float d, float e, float f) {
        this.pageIndex = pageIndex;
        this.a = a; this.b = b; this.c = c; this.d = d; this.e = e; this.f = f;
    }

    public static PagePlacement scaled(int pageIndex, float scale, float x, float y) {
        return new PagePlacement(pageIndex, scale, 0, 0, scale, x, y);
    }

    public int getPageIndex() { return pageIndex; }
    public float getScaleX() { return a; }
    public float getSkewY() { return b; }
    public float getSkewX() { return c; }
    public float getScaleY() { return d; }
    public float getTransX() { return e; }
    public float getTransY() { return f; }
}
