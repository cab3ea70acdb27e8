package com.korvane.printdesk.pdf;

/** One page's size and content box, filled in by getPagesInfo. */
public final class PageInfo {
    private final int index;
    public double width = Double.NaN, height = Double.NaN;
    public double contentMinX = Double.NaN, contentMaxX = Double.NaN;
    public double contentMinY = Double.NaN, contentMaxY = Double.NaN;
    /** Setter names in the order they were called, to check the order. */
    public final StringBuilder calls = new StringBuilder();

    public PageInfo(int index) { this.index = index; }

    public int getIndex() { return index; }
    public void setWidth(double v) { width = v; calls.append("w"); }
    public void setHeight(double v) { height = v; calls.append("h"); }
    public void setContentMinX(double v) { contentMinX = v; calls.append("x"); }
    public void setContentMaxX(double v) { contentMaxX = v; calls.append("X"); }
    public void setContentMinY(double v) { contentMinY = v; calls.append("y"); }
    public void setContentMaxY(double v) { contentMaxY = v; calls.append("Y"); }

    public boolean filled() { return !Double.isNaN(width); }
}
