// Rendering a dense letter page at 300 dpi three ways, in one run:
//   - through the bridge: PdfSession.renderPage called from an embedded JVM;
//   - a plain C loop over PDFium, the same calls without the bridge;
//   - pdftoppm (poppler) rendering the same page at the same size;
// and, to explain the first ratio, the runtime's own cost of handing the
// managed array's elements to native code and back.
// It prints the bridge's time against the two yardsticks.
//
//   render_bench CLASSES_DIR BRIDGE_LIB_DIR PDF [benchmark flags]
#include <fcntl.h>
#include <jni.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pdfium_api.h"
#include "korvane-bench/ratio_reporter.h"

extern char** environ;

namespace {

constexpr int kWidth = 2550;   // 8.5 in at 300 dpi
constexpr int kHeight = 3300;  // 11 in at 300 dpi

std::string gClasses, gLibDir, gPdf;

struct Jvm {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jclass session = nullptr;
  jmethodID open = nullptr, close = nullptr, render = nullptr;
};

Jvm& jvm() {
  static Jvm j = [] {
    Jvm j;
    std::string cp = "-Djava.class.path=" + gClasses;
    std::string lib = "-Djava.library.path=" + gLibDir;
    JavaVMOption options[] = {{const_cast<char*>(cp.c_str()), nullptr},
                              {const_cast<char*>(lib.c_str()), nullptr},
                              {const_cast<char*>("-Xmx1g"), nullptr}};
    JavaVMInitArgs args{JNI_VERSION_1_8, 3, options, JNI_FALSE};
    if (JNI_CreateJavaVM(&j.vm, reinterpret_cast<void**>(&j.env), &args) != JNI_OK) abort();
    jclass local = j.env->FindClass("com/korvane/printdesk/pdf/PdfSession");
    if (local == nullptr) abort();
    j.session = static_cast<jclass>(j.env->NewGlobalRef(local));
    j.open = j.env->GetStaticMethodID(j.session, "open", "(I)J");
    j.close = j.env->GetStaticMethodID(j.session, "close", "(J)V");
    j.render = j.env->GetStaticMethodID(j.session, "renderPage", "(JIIIZ[B)Z");
    if (!j.open || !j.close || !j.render) abort();
    return j;
  }();
  return j;
}

void BM_Bridge(benchmark::State& state) {
  Jvm& j = jvm();
  int fd = open(gPdf.c_str(), O_RDONLY | O_CLOEXEC);
  jlong handle = j.env->CallStaticLongMethod(j.session, j.open, fd);
  jbyteArray buffer = j.env->NewByteArray(kWidth * kHeight * 4);
  if (handle == 0 || buffer == nullptr || j.env->ExceptionCheck()) abort();
  for (auto _ : state) {
    jboolean ok = j.env->CallStaticBooleanMethod(j.session, j.render, handle, 0, kWidth, kHeight,
                                                 JNI_FALSE, buffer);
    if (!ok || j.env->ExceptionCheck()) abort();
  }
  j.env->CallStaticVoidMethod(j.session, j.close, handle);
  j.env->DeleteLocalRef(buffer);
  close(fd);
}

// What the runtime alone costs for handing the array to native code and
// back: HotSpot copies the elements out and in again.
void BM_ArrayElements(benchmark::State& state) {
  Jvm& j = jvm();
  jbyteArray buffer = j.env->NewByteArray(kWidth * kHeight * 4);
  if (buffer == nullptr) abort();
  for (auto _ : state) {
    jbyte* pixels = j.env->GetByteArrayElements(buffer, nullptr);
    if (pixels == nullptr) abort();
    benchmark::DoNotOptimize(pixels);
    j.env->ReleaseByteArrayElements(buffer, pixels, 0);
  }
  j.env->DeleteLocalRef(buffer);
}

int readBlock(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  return pread(*static_cast<int*>(param), buffer, size, static_cast<off_t>(position)) ==
         static_cast<ssize_t>(size);
}

void BM_PlainPdfium(benchmark::State& state) {
  jvm();  // PDFium is started by the bridge's load hook
  int fd = open(gPdf.c_str(), O_RDONLY | O_CLOEXEC);
  FPDF_FILEACCESS access{static_cast<unsigned long>(lseek(fd, 0, SEEK_END)), readBlock, &fd};
  FPDF_DOCUMENT document = FPDF_LoadCustomDocument(&access, nullptr);
  if (document == nullptr) abort();
  std::vector<unsigned char> pixels(size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    FPDF_PAGE page = FPDF_LoadPage(document, 0);
    FPDF_BITMAP bitmap =
        FPDFBitmap_CreateEx(kWidth, kHeight, FPDFBitmap_BGRA, pixels.data(), kWidth * 4);
    FPDFBitmap_FillRect(bitmap, 0, 0, kWidth, kHeight, 0xFFFFFFFF);
    FPDF_RenderPageBitmap(bitmap, page, 0, 0, kWidth, kHeight, 0, FPDF_PRINTING);
    FPDFBitmap_Destroy(bitmap);
    FPDF_ClosePage(page);
    benchmark::DoNotOptimize(pixels.data());
  }
  FPDF_CloseDocument(document);
  close(fd);
}

void BM_Pdftoppm(benchmark::State& state) {
  char dir[] = "/tmp/pdf-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  std::string out = std::string(dir) + "/page";
  // -scale-to-x/-y give exactly the bridge's pixel size.
  std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  const char* argv[] = {"pdftoppm", "-f", "1", "-l", "1", "-singlefile", "-scale-to-x",
                        w.c_str(), "-scale-to-y", h.c_str(), gPdf.c_str(), out.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "pdftoppm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("pdftoppm not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pdftoppm failed");
      break;
    }
  }
  unlink((out + ".ppm").c_str());
  rmdir(dir);
}

BENCHMARK(BM_Bridge)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainPdfium)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ArrayElements)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s CLASSES_DIR BRIDGE_LIB_DIR PDF [benchmark flags]\n", argv[0]);
    return 2;
  }
  gClasses = argv[1], gLibDir = argv[2], gPdf = argv[3];
  argv[3] = argv[0];
  argc -= 3;
  argv += 3;
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nrender of one dense letter page at 300 dpi (%dx%d):\n", kWidth, kHeight);
  reporter.PrintRatio("bridge / plain PDFium loop (the bridge's overhead)", "BM_Bridge",
                      "BM_PlainPdfium");
  reporter.PrintRatio("JVM array hand-over alone / bridge", "BM_ArrayElements", "BM_Bridge");
  reporter.PrintRatio("bridge / pdftoppm (process start and file write)", "BM_Bridge",
                      "BM_Pdftoppm");
  return 0;
}
