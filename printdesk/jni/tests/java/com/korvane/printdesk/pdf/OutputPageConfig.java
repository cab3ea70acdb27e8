package com.korvane.printdesk.pdf;

import java.util.List;

/** One output page of createCopy: its size and the source pages placed on it. */
public final class OutputPageConfig {
    private final List<PagePlacement> placements;
    private final double width, height;

    public OutputPageConfig(List<PagePlacement> placements, double width, double height) {
        this.placements = placements;
        this.width = width;
        this.height = height;
    }

    public List<PagePlacement> getPagePlacements() { return placements; }
    public double getWidth() { return width; }
    public double getHeight() { return height; }
}
