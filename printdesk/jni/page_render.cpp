// Page information and rendering natives: getPagesInfo, renderPage,
// renderPageStripe.
#include <memory>

#include "content_box.h"
#include "exports.h"
#include "java_env.h"
#include "korvane-format/format.h"
#include "managed_types.h"
#include "native_pdf_session.h"

namespace korvane::printdesk {
namespace {

using ScopedPage = std::unique_ptr<fpdf_page_t__, PageCloser>;
using ScopedBitmap = std::unique_ptr<fpdf_bitmap_t__, BitmapDestroyer>;

// Size and content box of one loaded page; false with a PdfException raised
// when a page object is missing.
bool measureContent(JavaEnv& env, FPDF_PAGE page, int index, const FS_SIZEF& size,
                    ContentBox* box) {
  PageFrame frame;
  frame.width = size.width;
  frame.height = size.height;
  FS_RECTF bounds;
  if (FPDF_GetPageBoundingBox(page, &bounds)) {
    frame.left = bounds.left, frame.bottom = bounds.bottom;
    frame.right = bounds.right, frame.top = bounds.top;
  } else {
    // Without a bounding box the frame runs from the origin to the page size; left and bottom are
    // not set here.
    frame.right = size.width, frame.top = size.height;
  }
  int rotation = FPDFPage_GetRotation(page);
  // A rotation is a number of quarter turns from 0 to 3; any other answer is treated as unrotated.
  frame.rotation = rotation >= 0 && rotation <= 3 ? rotation : 0;
  ContentBoxBuilder builder(frame);
  int count = FPDFPage_CountObjects(page);
  for (int i = 0; i < count; ++i) {
    FPDF_PAGEOBJECT object = FPDFPage_GetObject(page, i);
    if (object == nullptr) {
      env.throwPdfException(korvane::fmt::format("Failed to get page object {} for page {}", i, index));
      return false;
    }
    float left = 0, bottom = 0, right = 0, top = 0;
    // An object whose bounds cannot be had is left out of the box and does not fail the page.
    if (!FPDFPageObj_GetBounds(object, &left, &bottom, &right, &top)) continue;
    builder.add(left, bottom, right, top);
  }
  *box = builder.box();
  return true;
}

// Handles one list element: reads its page index, measures that page in PDFium, then writes six
// values back. The order keeps PDFium work together between the managed calls, which drop the
// lock.
bool fillPageInfo(JavaEnv& env, NativePdfSession& session, jobject list, jint position,
                  int pageCount) {
  // The wrapper frees the element's local reference on return, so a long list does not pile up
  // references in one native call.
  JavaObjectRef element(env, managed::listElementAt(env, list, position));
  if (env.failed()) return false;
  jint index = env.callIntMethod(element.get(), managed::pageInfoGetIndex);
  // The index is 0 after a failed call, which is a valid page, so the failure has to be caught
  // before the range check.
  if (env.failed()) return false;
  if (index < 0 || index >= pageCount) {
    env.throwIllegalArgumentException(korvane::fmt::format(
        "Invalid page index in list element at index {}: {}", position, index));
    return false;
  }
  // Made after the managed calls, so it watches only the reads of this page's own PDFium work.
  ReadWatch reads(session);
  FS_SIZEF size{0, 0};
  bool sized = FPDF_GetPageSizeByIndexF(session.document, index, &size);
  // Read failures are checked before the PDFium result, so a broken descriptor surfaces as an
  // IOException and not as a PdfException about the page.
  if (reads.failed(env)) return false;
  if (!sized) {
    env.throwPdfException(korvane::fmt::format("Failed to get page size for index {}", index));
    return false;
  }
  ScopedPage page(FPDF_LoadPage(session.document, index));
  if (reads.failed(env)) return false;
  if (!page) {
    env.throwPdfException(korvane::fmt::format("Failed to load page for index {}", index));
    return false;
  }
  ContentBox box;
  if (!measureContent(env, page.get(), index, size, &box)) return false;
  page.reset();  // before the setters: they run managed code
  // No check is needed between the setters: once one fails, callMethod skips the rest. Setters
  // that ran before it keep their effect on the element.
  env.callVoidMethod(element.get(), managed::pageInfoSetWidth, size.width);
  env.callVoidMethod(element.get(), managed::pageInfoSetHeight, size.height);
  env.callVoidMethod(element.get(), managed::pageInfoSetContentMinX, box.minX);
  env.callVoidMethod(element.get(), managed::pageInfoSetContentMaxX, box.maxX);
  env.callVoidMethod(element.get(), managed::pageInfoSetContentMinY, box.minY);
  env.callVoidMethod(element.get(), managed::pageInfoSetContentMaxY, box.maxY);
  return !env.failed();
}

// What differs between a whole-page render and a stripe.
struct RenderTarget {
  int bitmapWidth, bitmapRows;
  int startX, startY, sizeX, sizeY;
  int rotate;
  int flags;
};

// Callers have already checked that pageIndex is not negative, that jbuffer is not null and that
// the sizes are positive. The upper bound of the index is checked here because it needs the
// document.
bool renderInto(JavaEnv& env, NativePdfSession& session, jint pageIndex, jbyteArray jbuffer,
                uint64_t expected, const RenderTarget& target) {
  JNIEnv* jni = env.env();
  jsize length = jni->GetArrayLength(jbuffer);
  // A longer array is accepted and the bytes past the expected size are left alone. As length is a
  // jsize and there is at least one row, this also ensures that bitmapWidth * 4 below fits in an
  // int.
  if (expected > static_cast<uint64_t>(length)) {
    env.throwIllegalArgumentException(
        korvane::fmt::format("Invalid jbuffer length: length={}, expected={}", length, expected));
    return false;
  }
  ReadWatch reads(session);
  int pageCount = FPDF_GetPageCount(session.document);
  if (reads.failed(env)) return false;
  if (pageIndex >= pageCount) {
    env.throwIllegalArgumentException(
        korvane::fmt::format("Invalid pageIndex={}, srcPageCount={}", pageIndex, pageCount));
    return false;
  }
  ScopedPage page(FPDF_LoadPage(session.document, pageIndex));
  if (reads.failed(env)) return false;
  if (!page) {
    env.throwPdfException(korvane::fmt::format("Failed to load page at index {}", pageIndex));
    return false;
  }
  jbyte* pixels = jni->GetByteArrayElements(jbuffer, nullptr);
  if (pixels == nullptr) {
    // When an exception is pending this marks the call failed, which turns the throw below into a
    // no-op. Otherwise that throw reports the failure.
    env.checkPendingException();  // an OutOfMemoryError, if any, stands
    env.throwIllegalArgumentException("Failed to get byte array elements");
    return false;
  }
  // JNI_ABORT frees the elements without copying them back, and 0 copies them back. Starting from
  // abort means that failure paths need no extra step, though it undoes nothing if the runtime
  // handed out the array itself and not a copy.
  int releaseMode = JNI_ABORT;
  {
    // The bitmap draws straight into pixels and does not own them. The inner scope destroys it
    // before the elements are released, so it does not outlive its memory.
    ScopedBitmap bitmap(FPDFBitmap_CreateEx(target.bitmapWidth, target.bitmapRows,
                                            FPDFBitmap_BGRA, pixels, target.bitmapWidth * 4));
    if (!bitmap) {
      env.throwPdfException("Failed to create FPDF_BITMAP");
    } else if (!FPDFBitmap_FillRect(bitmap.get(), 0, 0, target.bitmapWidth, target.bitmapRows,
                                    0xFFFFFFFF)) {
      env.throwPdfException("Failed to fill FPDF_BITMAP with white");
    } else {
      FPDF_RenderPageBitmap(bitmap.get(), page.get(), target.startX, target.startY, target.sizeX,
                            target.sizeY, target.rotate, target.flags);
      // PDFium draws what it could read; a failed read must not pass as
      // a finished page.
      if (!reads.failed(env)) releaseMode = 0;
    }
  }
  // Reached on success and failure alike, and JNI permits this release while an exception is
  // pending.
  jni->ReleaseByteArrayElements(jbuffer, pixels, releaseMode);
  return !env.failed();
}

}  // namespace
}  // namespace korvane::printdesk

using namespace korvane::printdesk;

extern "C" {

PDF_EXPORT jboolean Java_com_korvane_printdesk_pdf_PdfSession_getPagesInfo(
    JNIEnv* jni, jobject, jlong handle, jobject pageInfoList) {
  JavaEnv env(__func__, jni);
  NativePdfSession* session = openSession(env, handle);
  if (session == nullptr) return JNI_FALSE;
  if (pageInfoList == nullptr) {
    env.throwIllegalArgumentException("pageInfoList=nullptr");
    return JNI_FALSE;
  }
  // Watches the page count alone; fillPageInfo makes its own watch for each element.
  ReadWatch reads(*session);
  int pageCount = FPDF_GetPageCount(session->document);
  if (reads.failed(env)) return JNI_FALSE;
  JavaObjectRef list(env, pageInfoList);
  jint size = managed::listSizeOf(env, list.get());
  // A size of -1 from a failed call skips the loop. When an element fails, the ones before it keep
  // the values already written.
  for (jint i = 0; i < size && !env.failed(); ++i) {
    if (!fillPageInfo(env, *session, list.get(), i, pageCount)) break;
  }
  return env.failed() ? JNI_FALSE : JNI_TRUE;
}

PDF_EXPORT jboolean Java_com_korvane_printdesk_pdf_PdfSession_renderPage(
    JNIEnv* jni, jobject, jlong handle, jint pageIndex, jint width, jint height,
    jboolean grayscale, jbyteArray jbuffer) {
  JavaEnv env(__func__, jni);
  NativePdfSession* session = openSession(env, handle);
  if (session == nullptr) return JNI_FALSE;
  if (pageIndex < 0 || width < 1 || height < 1 || jbuffer == nullptr) {
    env.throwIllegalArgumentException(
        korvane::fmt::format("pageIndex={}, width={}, height={}, jbuffer={}", pageIndex, width,
                             height, formatReference(jbuffer)));
    return JNI_FALSE;
  }
  // Both factors are positive, so the product fits in 64 unsigned bits.
  uint64_t expected = uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) * 4;
  // The page is stretched to exactly width by height, so keeping its proportions is up to the
  // caller.
  RenderTarget target{width, height, 0, 0, width, height, 0,
                      FPDF_PRINTING | (grayscale ? FPDF_GRAYSCALE : 0)};
  return renderInto(env, *session, pageIndex, jbuffer, expected, target) ? JNI_TRUE : JNI_FALSE;
}

PDF_EXPORT jboolean Java_com_korvane_printdesk_pdf_PdfSession_renderPageStripe(
    JNIEnv* jni, jobject, jlong handle, jint pageIndex, jint rotation, jint pageWidth,
    jint pageHeight, jint rowsOffset, jint rowsCount, jbyteArray jbuffer) {
  JavaEnv env(__func__, jni);
  NativePdfSession* session = openSession(env, handle);
  if (session == nullptr) return JNI_FALSE;
  // The sum is taken in 64 bits because rowsOffset + rowsCount can overflow an int: 2147483647 + 1
  // would turn negative and pass the test.
  if (pageIndex < 0 || rotation < 0 || rotation > 3 || pageWidth < 1 || pageHeight < 1 ||
      rowsOffset < 0 || rowsCount < 1 || int64_t{rowsOffset} + rowsCount > pageHeight ||
      jbuffer == nullptr) {
    env.throwIllegalArgumentException(korvane::fmt::format(
        "pageIndex={}, rotation={}, pageWidth={}, pageHeight={}, rowsOffset={}, rowsCount={}, "
        "jbuffer={}",
        pageIndex, rotation, pageWidth, pageHeight, rowsOffset, rowsCount,
        formatReference(jbuffer)));
    return JNI_FALSE;
  }
  // Counts the rows of the stripe and not of the whole page.
  uint64_t expected =
      uint64_t{static_cast<uint32_t>(rowsCount)} * static_cast<uint32_t>(pageWidth) * 4;
  // The page is laid out at full size and shifted up by rowsOffset. With pageHeight 3000,
  // rowsOffset 1000 and rowsCount 500, startY is -1000, so page rows 1000 to 1499 land on bitmap
  // rows 0 to 499. Unlike renderPage, this draws annotations and stores red before blue in each
  // pixel.
  RenderTarget target{pageWidth, rowsCount, 0, -rowsOffset, pageWidth, pageHeight, rotation,
                      FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER | FPDF_PRINTING};
  return renderInto(env, *session, pageIndex, jbuffer, expected, target) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
