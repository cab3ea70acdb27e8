// The open source document behind a PdfSession handle, and the descriptor
// adapters through which PDFium reads and writes PDF bytes.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <string>
#include <type_traits>
#include <vector>

#include "java_env.h"
#include "pdfium_api.h"

namespace korvane::printdesk {

// PDFium's reader over a borrowed descriptor. Positioned reads only, so the
// descriptor's offset is neither used nor moved.
struct FdFileAccess {
  FPDF_FILEACCESS record;  // first: PDFium is handed this record
  int fd;
  // Text of the latest read failure; empty when none happened yet.
  std::string ioMessage;
  // Number of read failures so far. PDFium often swallows a failed read
  // (a truncated content stream renders as an empty page), so callers
  // compare this count around each PDFium call instead of trusting it.
  uint64_t readFailures = 0;

  explicit FdFileAccess(int inputFd);
  static int GetBlockImpl(void* param, unsigned long position, unsigned char* buffer,
                          unsigned long size);
};

// PDFium's writer over a borrowed descriptor, at its current offset.
struct FdFileWrite {
  FPDF_FILEWRITE record;  // first: PDFium passes this record back to us
  int fd;
  std::string ioMessage;

  explicit FdFileWrite(int outputFd);
  static int WriteBlockImpl(FPDF_FILEWRITE* writer, const void* data, unsigned long size);
};
// WriteBlockImpl finds the writer from the record's address.
static_assert(std::is_standard_layout_v<FdFileWrite>);

struct NativePdfSession {
  FdFileAccess fileAccess;  // first: the object's address is the read record
  FPDF_DOCUMENT document = nullptr;
  // One bit per page index: set once the page needs no more flattening.
  std::vector<bool> flattenedPages;

  explicit NativePdfSession(int inputFd) : fileAccess(inputFd) {}
  ~NativePdfSession();
  NativePdfSession(const NativePdfSession&) = delete;
  NativePdfSession& operator=(const NativePdfSession&) = delete;
};

// The session behind a handle; null for 0.
inline NativePdfSession* sessionFromHandle(jlong handle) {
  return reinterpret_cast<NativePdfSession*>(static_cast<intptr_t>(handle));
}

// Raises IllegalStateException "PdfSession is closed" for a 0 handle. Null
// also when the call has already failed.
NativePdfSession* openSession(JavaEnv& env, jlong handle);

// Spots input read failures that happen during a PDFium call.
class ReadWatch {
 public:
  explicit ReadWatch(const NativePdfSession& session)
      : access_(session.fileAccess), seen_(access_.readFailures) {}

  // True, with IOException "Error reading from inputFd: ..." raised, when
  // a read failed since the watch was made or last checked.
  bool failed(JavaEnv& env);

 private:
  const FdFileAccess& access_;
  uint64_t seen_;
};

// Owners of PDFium objects that the bridge makes within one call.
struct PageCloser {
  void operator()(fpdf_page_t__* page) const { FPDF_ClosePage(page); }
};
struct DocumentCloser {
  void operator()(fpdf_document_t__* document) const { FPDF_CloseDocument(document); }
};
struct BitmapDestroyer {
  void operator()(fpdf_bitmap_t__* bitmap) const { FPDFBitmap_Destroy(bitmap); }
};

}  // namespace korvane::printdesk
