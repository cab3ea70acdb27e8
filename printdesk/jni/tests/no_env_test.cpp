// A native called without a JNI environment has failed from the start: it
// returns its failure value without touching the handle or the runtime.
#include <jni.h>

#include <gtest/gtest.h>

extern "C" {
// C linkage leaves parameter types out of the symbol, so a declaration that differs from its
// definition still links and then passes wrong arguments; keep the two in step by hand. The names
// follow JNI's package, class and method pattern, so a rename on the Java side changes them too.
jlong Java_com_korvane_printdesk_pdf_PdfSession_open(JNIEnv*, jobject, jint);
jint Java_com_korvane_printdesk_pdf_PdfSession_getPagesCount(JNIEnv*, jobject, jlong);
jboolean Java_com_korvane_printdesk_pdf_PdfSession_getPagesInfo(JNIEnv*, jobject, jlong,
                                                                jobject);
jboolean Java_com_korvane_printdesk_pdf_PdfSession_renderPage(JNIEnv*, jobject, jlong, jint,
                                                              jint, jint, jboolean, jbyteArray);
jboolean Java_com_korvane_printdesk_pdf_PdfSession_renderPageStripe(JNIEnv*, jobject, jlong,
                                                                    jint, jint, jint, jint, jint,
                                                                    jint, jbyteArray);
jboolean Java_com_korvane_printdesk_pdf_PdfSession_flatten(JNIEnv*, jobject, jlong, jintArray);
jboolean Java_com_korvane_printdesk_pdf_PdfSession_createCopy(JNIEnv*, jobject, jlong, jint,
                                                              jobject);
}

// The handle is nonzero, so a check for handle 0 alone would not stop these calls: the environment
// has to be tested first. A native that uses the handle crashes the test program instead of
// failing an expectation.
TEST(NoEnvironmentTest, EveryNativeFailsWithoutTouchingItsArguments) {
  // Neither is a real object: any use of them faults.
  const jlong handle = 0x10;
  // The casts to array types below change only the static type, since jni.h derives those classes
  // from _jobject in C++; they read nothing through the pointer.
  const auto object = reinterpret_cast<jobject>(0x20);
  // Failure is 0 here, the handle value that the last check passes on, while a failed count is -1,
  // which no real count can equal.
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_open(nullptr, nullptr, -1), 0);
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_getPagesCount(nullptr, nullptr, handle), -1);
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_getPagesInfo(nullptr, nullptr, handle,
                                                                   object),
            JNI_FALSE);
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_renderPage(
                nullptr, nullptr, handle, 0, 1, 1, JNI_FALSE, static_cast<jbyteArray>(object)),
            JNI_FALSE);
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_renderPageStripe(
                nullptr, nullptr, handle, 0, 0, 1, 1, 0, 1, static_cast<jbyteArray>(object)),
            JNI_FALSE);
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_flatten(nullptr, nullptr, handle,
                                                              static_cast<jintArray>(object)),
            JNI_FALSE);
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_createCopy(nullptr, nullptr, handle, 1,
                                                                 object),
            JNI_FALSE);
  // Handle 0 fails the same way.
  EXPECT_EQ(Java_com_korvane_printdesk_pdf_PdfSession_getPagesCount(nullptr, nullptr, 0), -1);
}
