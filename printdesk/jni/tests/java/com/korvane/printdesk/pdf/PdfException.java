package com.korvane.printdesk.pdf;

/** A failure reported by PDFium. */
public class PdfException extends Exception {
    private static final long serialVersionUID = 1L;

    public PdfException(String message) { super(message); }
}
