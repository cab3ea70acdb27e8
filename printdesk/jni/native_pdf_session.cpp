/*
 * Lets PDFium read and write through file descriptors and turns failed reads into managed
 * exceptions. PDFium calls the static block functions, which return 1 only when the whole block
 * was moved and otherwise leave a message in the adapter. For reads a counter goes up too, and
 * ReadWatch compares it before and after PDFium work to raise an IOException.
 */
#include "native_pdf_session.h"

#include <errno.h>
#include <unistd.h>

#include <limits>

#include "korvane-format/format.h"

namespace korvane::printdesk {

FdFileAccess::FdFileAccess(int inputFd) : record{0, &GetBlockImpl, this}, fd(inputFd) {}

int FdFileAccess::GetBlockImpl(void* param, unsigned long position, unsigned char* buffer,
                               unsigned long size) {
  auto* self = static_cast<FdFileAccess*>(param);
  uint64_t missing = size;
  uint64_t at = position;
  // A read may return fewer bytes than asked, so the loop goes on from there: 100 bytes wanted at
  // 1000 with 60 delivered leaves 40 to read at 1060.
  while (missing > 0) {
    ssize_t got = -1;
    // A position beyond off64_t would turn negative in the cast, so got stays -1 and the block
    // fails.
    if (at <= static_cast<uint64_t>(std::numeric_limits<off64_t>::max())) {
      size_t chunk = missing > SSIZE_MAX ? SSIZE_MAX : static_cast<size_t>(missing);
      got = pread64(self->fd, buffer, chunk, static_cast<off64_t>(at));
      if (got < 0 && errno == EINTR) continue;
    }
    if (got <= 0) {
      // End of file counts as a failure: the file shrank since it was opened.
      self->ioMessage =
          korvane::fmt::format("FdFileAccess pread failed: fd={}, position={}, requested={}",
                               self->fd, static_cast<int64_t>(at), missing);
      ++self->readFailures;
      return 0;
    }
    buffer += got;
    at += static_cast<uint64_t>(got);
    missing -= static_cast<uint64_t>(got);
  }
  return 1;
}

FdFileWrite::FdFileWrite(int outputFd) : record{1, &WriteBlockImpl}, fd(outputFd) {}

int FdFileWrite::WriteBlockImpl(FPDF_FILEWRITE* writer, const void* data, unsigned long size) {
  auto* self = reinterpret_cast<FdFileWrite*>(writer);
  auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t missing = size;
  while (missing > 0) {
    size_t chunk = missing > SSIZE_MAX ? SSIZE_MAX : static_cast<size_t>(missing);
    ssize_t put = write(self->fd, bytes, chunk);
    if (put < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure, since retrying without progress could loop forever.
    if (put <= 0) {
      self->ioMessage = korvane::fmt::format("FdFileWrite write failed: fd={}, requested={}",
                                             self->fd, missing);
      return 0;
    }
    bytes += put;
    missing -= static_cast<uint64_t>(put);
  }
  return 1;
}

// Closing the document enters PDFium, so whoever deletes a session must hold the PDFium lock.
NativePdfSession::~NativePdfSession() {
  if (document != nullptr) FPDF_CloseDocument(document);
}

NativePdfSession* openSession(JavaEnv& env, jlong handle) {
  NativePdfSession* session = sessionFromHandle(handle);
  if (session == nullptr) env.throwIllegalStateException("PdfSession is closed");
  // A call made without an environment has failed from the start and must
  // not go on to its JNI calls.
  return env.failed() ? nullptr : session;
}

bool ReadWatch::failed(JavaEnv& env) {
  if (access_.readFailures == seen_) return false;
  // Moving the mark means one failure is reported once: with seen_ at 2 and a count of 3 this
  // returns true, and the next check returns false unless another read fails.
  seen_ = access_.readFailures;
  env.throwIOException(
      korvane::fmt::format("Error reading from inputFd: {}", access_.ioMessage));
  return true;
}

}  // namespace korvane::printdesk
