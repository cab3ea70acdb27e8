// Load hook and the document lifecycle natives: open, close, getPagesCount.
#include <sys/stat.h>

#include <mutex>

#include "exports.h"
#include "java_env.h"
#include "korvane-format/format.h"
#include "native_pdf_session.h"

using korvane::printdesk::JavaEnv;
using korvane::printdesk::NativePdfSession;
using korvane::printdesk::ReadWatch;

extern "C" {

PDF_EXPORT jint JNI_OnLoad(JavaVM* /*vm*/, void* /*reserved*/) {
  static std::once_flag once;
  // The library must be initialised before other PDFium calls, and call_once keeps a repeated load
  // hook from doing it again.
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(korvane::printdesk::pdfiumMutex());
    FPDF_InitLibrary();
  });
  return JNI_VERSION_1_6;
}

// Returns the session's address as the handle, or 0 with the call failed. The caller owns it until
// close, and the descriptor must stay open that long because PDFium reads pages from it on demand.
PDF_EXPORT jlong Java_com_korvane_printdesk_pdf_PdfSession_open(JNIEnv* jni, jobject,
                                                                 jint inputFd) {
  JavaEnv env(__func__, jni);
  if (inputFd < 0) {
    env.throwIllegalArgumentException(korvane::fmt::format("inputFd={}", inputFd));
    return 0;
  }
  auto* session = new NativePdfSession(inputFd);
  struct stat64 st;
  if (fstat64(inputFd, &st) != 0) {
    session->fileAccess.ioMessage =
        korvane::fmt::format("fstat failed, fd={}, errno={}", inputFd, errno);
  } else {
    session->fileAccess.record.m_FileLen = static_cast<unsigned long>(st.st_size);
  }
  // A failed fstat sets the message without raising readFailures, so a ReadWatch would miss it.
  if (!session->fileAccess.ioMessage.empty()) {
    env.throwIOException(korvane::fmt::format("Error reading from inputFd: {}",
                                              session->fileAccess.ioMessage));
    delete session;
    return 0;
  }
  ReadWatch reads(*session);
  session->document = FPDF_LoadCustomDocument(&session->fileAccess.record, nullptr);
  // A failed read fails the open even if PDFium still produced a document; deleting the session
  // below then closes it.
  if (!reads.failed(env) && session->document == nullptr) {
    env.throwPdfException("Failed to load source PDF document");
  }
  // env still holds the PDFium lock here, as the session's destructor needs.
  if (env.failed()) {
    delete session;
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(session));
}

// Closing 0 does nothing. The handle is a plain address, so it must not be used again or closed
// twice.
PDF_EXPORT void Java_com_korvane_printdesk_pdf_PdfSession_close(JNIEnv*, jobject, jlong handle) {
  NativePdfSession* session = korvane::printdesk::sessionFromHandle(handle);
  if (session == nullptr) return;
  // There is no JavaEnv here to take the lock, so it is taken directly.
  std::lock_guard<std::mutex> lock(korvane::printdesk::pdfiumMutex());
  delete session;
}

PDF_EXPORT jint Java_com_korvane_printdesk_pdf_PdfSession_getPagesCount(JNIEnv* jni, jobject,
                                                                        jlong handle) {
  JavaEnv env(__func__, jni);
  NativePdfSession* session = korvane::printdesk::openSession(env, handle);
  if (session == nullptr) return -1;
  ReadWatch reads(*session);
  int count = FPDF_GetPageCount(session->document);
  // A document without pages counts as an error, so a result that is not -1 is at least 1.
  if (!reads.failed(env) && count <= 0) {
    env.throwPdfException(korvane::fmt::format("Returned number of pages: {}", count));
  }
  return env.failed() ? -1 : count;
}

}  // extern "C"
