// Flattening and copying natives: flatten, createCopy.
#include <math.h>

#include <memory>
#include <vector>

#include "exports.h"
#include "java_env.h"
#include "korvane-format/format.h"
#include "managed_types.h"
#include "native_pdf_session.h"

namespace korvane::printdesk {
namespace {

using ScopedPage = std::unique_ptr<fpdf_page_t__, PageCloser>;
using ScopedDocument = std::unique_ptr<fpdf_document_t__, DocumentCloser>;

// Flattens one page at most once per session, using session.flattenedPages as the record of
// finished pages. The index is used unchecked, so the caller must have validated it and grown the
// vector to the page count first. On false an exception has been raised and the page stays
// unmarked, so a later call tries it again.
bool flattenPageIfNeeded(JavaEnv& env, NativePdfSession& session, int pageIndex) {
  if (session.flattenedPages[static_cast<size_t>(pageIndex)]) return true;
  ReadWatch reads(session);
  ScopedPage page(FPDF_LoadPage(session.document, pageIndex));
  // Read failures are tested before the null page, so a failing source is not reported as a plain
  // load error. The checks after flattening and content generation follow the same order.
  if (reads.failed(env)) return false;
  if (!page) {
    env.throwPdfException(korvane::fmt::format("Failed to load page at index {}", pageIndex));
    return false;
  }
  int result = FPDFPage_Flatten(page.get(), FLAT_PRINT);
  if (reads.failed(env)) return false;
  if (result == FLATTEN_FAIL) {
    env.throwPdfException(korvane::fmt::format("Failed to flatten page at index {}", pageIndex));
    return false;
  }
  // Content is regenerated only when flattening changed something. A page with nothing to flatten
  // skips this step but is still marked below, which spares the next call loading it again.
  if (result == FLATTEN_SUCCESS) {
    bool generated = FPDFPage_GenerateContent(page.get());
    if (reads.failed(env)) return false;
    if (!generated) {
      env.throwPdfException(
          korvane::fmt::format("Failed to generate content for page at index {}", pageIndex));
      return false;
    }
  }
  session.flattenedPages[static_cast<size_t>(pageIndex)] = true;
  return true;
}

// One source page and the matrix that puts it on an output page. The values are raw until
// buildOutputPage has checked the index range and that the matrix is finite.
struct Placement {
  jint pageIndex;
  FS_MATRIX matrix;
};

// Reads one PagePlacement; false when the call failed.
bool readPlacement(JavaEnv& env, jobject placement, Placement* out) {
  // The getters follow PDF matrix order: x' = a*x + c*y + e and y' = b*x + d*y + f, which is why
  // skewY lands in b and skewX in c. With scales of 0.5, no skew and a translation of (100, 50),
  // the point (10, 20) goes to (105, 60). Failure is tested once at the end, so the fields mean
  // something only when this returns true.
  out->pageIndex = env.callIntMethod(placement, managed::placementGetPageIndex);
  out->matrix.a = env.callFloatMethod(placement, managed::placementGetScaleX);
  out->matrix.b = env.callFloatMethod(placement, managed::placementGetSkewY);
  out->matrix.c = env.callFloatMethod(placement, managed::placementGetSkewX);
  out->matrix.d = env.callFloatMethod(placement, managed::placementGetScaleY);
  out->matrix.e = env.callFloatMethod(placement, managed::placementGetTransX);
  out->matrix.f = env.callFloatMethod(placement, managed::placementGetTransY);
  return !env.failed();
}

// One NaN or infinite element is enough to refuse the matrix.
bool isFinite(const FS_MATRIX& m) {
  return isfinite(m.a) && isfinite(m.b) && isfinite(m.c) && isfinite(m.d) && isfinite(m.e) &&
         isfinite(m.f);
}

// Puts one transformed copy of a source page on an output page.
bool placeSourcePage(JavaEnv& env, NativePdfSession& session, FPDF_DOCUMENT destination,
                     FPDF_PAGE page, const Placement& placement) {
  ReadWatch reads(session);
  // The XObject is created inside the destination document, from a page of the session's document.
  FPDF_XOBJECT xobject = FPDF_NewXObjectFromPage(destination, session.document, placement.pageIndex);
  if (reads.failed(env)) {
    // A read can fail and still leave an XObject behind, so it is closed on this path too.
    if (xobject != nullptr) FPDF_CloseXObject(xobject);
    return false;
  }
  if (xobject == nullptr) {
    env.throwPdfException(korvane::fmt::format("Failed to create XObject for source page {}",
                                               placement.pageIndex));
    return false;
  }
  FPDF_PAGEOBJECT form = FPDF_NewFormObjectFromXObject(xobject);
  // The form object stays valid after its XObject handle is closed, so one close here serves both
  // the success and the failure path.
  FPDF_CloseXObject(xobject);
  if (form == nullptr) {
    env.throwPdfException(korvane::fmt::format(
        "Failed to create FormObject from XObject for source page {}", placement.pageIndex));
    return false;
  }
  if (!FPDFPageObj_TransformF(form, &placement.matrix)) {
    env.throwPdfException(korvane::fmt::format("Failed to transform FormObject for source page {}",
                                               placement.pageIndex));
    FPDFPageObj_Destroy(form);  // never inserted, so still ours
    return false;
  }
  // Insertion hands the form object to the page, so it must not be destroyed here afterwards.
  FPDFPage_InsertObject(page, form);
  return true;
}

// Builds output page `position`; false when the call failed.
bool buildOutputPage(JavaEnv& env, NativePdfSession& session, FPDF_DOCUMENT destination,
                     jobject outputPages, jint position, int srcPageCount) {
  JavaObjectRef config(env, managed::listElementAt(env, outputPages, position));
  if (env.failed()) return false;
  // A failed call and a null result end at the same check below; the null case raises its own
  // exception only when none is there yet.
  jobject placementsRef = env.callObjectMethod(config.get(), managed::outputPageGetPagePlacements);
  if (!env.failed() && placementsRef == nullptr) {
    env.throwNullPointerException("OutputPageConfig.getPagePlacements() returned null");
  }
  JavaObjectRef placements(env, placementsRef);
  if (env.failed()) return false;
  // The size test is written as a negated comparison so that NaN is refused along with zero and
  // negative sizes.
  jdouble width = env.callDoubleMethod(config.get(), managed::outputPageGetWidth);
  jdouble height = env.callDoubleMethod(config.get(), managed::outputPageGetHeight);
  if (env.failed()) return false;
  // Infinite sizes are refused too: PDFium would write them as garbage.
  if (!(width > 0) || !(height > 0) || !isfinite(width) || !isfinite(height)) {
    env.throwIllegalArgumentException(korvane::fmt::format(
        "outputPage at index {} has invalid size: {}x{}", position, formatNumber(width),
        formatNumber(height)));
    return false;
  }
  jint count = managed::listSizeOf(env, placements.get());
  if (env.failed()) return false;
  // Positions arrive in rising order from 0, so each new page is appended at the end. The scoped
  // handle closes the page before createCopy saves or releases the document.
  ScopedPage page(FPDFPage_New(destination, position, width, height));
  if (!page) {
    env.throwPdfException(
        korvane::fmt::format("Failed to create output page at index {}", position));
    return false;
  }
  // Placements are inserted in list order, so later ones paint over earlier ones. An empty list
  // leaves a blank page.
  for (jint j = 0; j < count; ++j) {
    JavaObjectRef placementRef(env, managed::listElementAt(env, placements.get(), j));
    if (env.failed()) return false;
    Placement placement;
    if (!readPlacement(env, placementRef.get(), &placement)) return false;
    // Indices are zero-based: with 3 source pages, 0 to 2 pass and 3 is refused.
    if (placement.pageIndex < 0 || placement.pageIndex >= srcPageCount) {
      env.throwIllegalArgumentException(korvane::fmt::format(
          "Invalid source page index for output page {} and placement {}: pageIndex={}, "
          "srcPageCount={}",
          position, j, placement.pageIndex, srcPageCount));
      return false;
    }
    if (!isFinite(placement.matrix)) {
      const FS_MATRIX& m = placement.matrix;
      env.throwIllegalArgumentException(korvane::fmt::format(
          "Invalid placement matrix for output page {} and placement {}: [{}, {}, {}, {}, {}, {}]",
          position, j, formatNumber(m.a), formatNumber(m.b), formatNumber(m.c), formatNumber(m.d),
          formatNumber(m.e), formatNumber(m.f)));
      return false;
    }
    if (!placeSourcePage(env, session, destination, page.get(), placement)) return false;
  }
  // Inserted objects reach the page's content stream only through this call, so it has to follow
  // the last placement.
  if (!FPDFPage_GenerateContent(page.get())) {
    env.throwPdfException(
        korvane::fmt::format("Failed to generate content for output page {}", position));
    return false;
  }
  return true;
}

}  // namespace
}  // namespace korvane::printdesk

using namespace korvane::printdesk;

extern "C" {

// A null pageIndices means the whole document, while an empty array flattens nothing and succeeds.
// Repeated indices cost little because finished pages are skipped.
PDF_EXPORT jboolean Java_com_korvane_printdesk_pdf_PdfSession_flatten(JNIEnv* jni, jobject,
                                                                      jlong handle,
                                                                      jintArray pageIndices) {
  JavaEnv env(__func__, jni);
  NativePdfSession* session = openSession(env, handle);
  if (session == nullptr) return JNI_FALSE;
  ReadWatch reads(*session);
  int count = FPDF_GetPageCount(session->document);
  if (reads.failed(env)) return JNI_FALSE;
  if (count <= 0) {
    env.throwPdfException(korvane::fmt::format("Returned number of pages: {}", count));
    return JNI_FALSE;
  }
  // Only ever grows the record, keeping the marks of earlier calls. It must run before
  // flattenPageIfNeeded, which indexes the vector directly.
  if (session->flattenedPages.size() < static_cast<size_t>(count)) {
    session->flattenedPages.resize(static_cast<size_t>(count), false);
  }
  if (pageIndices == nullptr) {
    for (int i = 0; i < count; ++i) {
      if (!flattenPageIfNeeded(env, *session, i)) return JNI_FALSE;
    }
    return env.failed() ? JNI_FALSE : JNI_TRUE;
  }
  jsize length = jni->GetArrayLength(pageIndices);
  if (length <= 0) return env.failed() ? JNI_FALSE : JNI_TRUE;
  std::vector<jint> indices(static_cast<size_t>(length));
  jni->GetIntArrayRegion(pageIndices, 0, length, indices.data());
  if (env.checkPendingException()) return JNI_FALSE;
  for (jsize k = 0; k < length; ++k) {
    jint index = indices[static_cast<size_t>(k)];
    // Each index is checked just before its page is handled, so earlier pages stay flattened when
    // a later index is bad: with 5 pages, {0, 9} flattens page 0 and then throws.
    if (index < 0 || index >= count) {
      env.throwIllegalArgumentException(korvane::fmt::format(
          "Invalid page index at element {}: {}, srcPageCount={}", k, index, count));
      return JNI_FALSE;
    }
    if (!flattenPageIfNeeded(env, *session, index)) return JNI_FALSE;
  }
  return env.failed() ? JNI_FALSE : JNI_TRUE;
}

// Builds the whole output document in memory from the session's pages and writes it to outputFd in
// a single save at the end. It flattens nothing itself, but takes its pages from the same document
// that flatten changes.
PDF_EXPORT jboolean Java_com_korvane_printdesk_pdf_PdfSession_createCopy(JNIEnv* jni, jobject,
                                                                         jlong handle,
                                                                         jint outputFd,
                                                                         jobject outputPages) {
  JavaEnv env(__func__, jni);
  NativePdfSession* session = openSession(env, handle);
  if (session == nullptr) return JNI_FALSE;
  if (outputFd < 0 || outputPages == nullptr) {
    env.throwIllegalArgumentException(korvane::fmt::format(
        "outputFd={}, outputPages={}", outputFd, formatReference(outputPages)));
    return JNI_FALSE;
  }
  ReadWatch reads(*session);
  int srcPageCount = FPDF_GetPageCount(session->document);
  if (reads.failed(env)) return JNI_FALSE;
  ScopedDocument destination(FPDF_CreateNewDocument());
  if (!destination) {
    env.throwPdfException("Failed to create destination PDF document");
    return JNI_FALSE;
  }
  JavaObjectRef pages(env, outputPages);
  jint size = managed::listSizeOf(env, pages.get());
  if (env.failed()) return JNI_FALSE;
  if (size == 0) {
    env.throwIllegalArgumentException("outputPages cannot be empty");
    return JNI_FALSE;
  }
  for (jint i = 0; i < size; ++i) {
    if (!buildOutputPage(env, *session, destination.get(), pages.get(), i, srcPageCount)) {
      return JNI_FALSE;
    }
  }
  if (env.failed()) return JNI_FALSE;
  // The writer is created only after every page has been built, so an invalid placement or size
  // fails before anything is written to outputFd.
  FdFileWrite writer(outputFd);
  bool saved = FPDF_SaveAsCopy(destination.get(), &writer.record, 0);
  // A source read failure is reported ahead of the save result, so it is not mistaken for an
  // output error.
  if (reads.failed(env)) return JNI_FALSE;
  // PDFium reports success even when its final write failed: the writer's
  // own record decides.
  if (!saved || !writer.ioMessage.empty()) {
    env.throwIOException(korvane::fmt::format(
        "Failed to save destination PDF document: ioMessage={}", writer.ioMessage));
    return JNI_FALSE;
  }
  return env.failed() ? JNI_FALSE : JNI_TRUE;
}

}  // extern "C"
