// JNI_OnLoad starts PDFium once per process, however often it runs.
#include <jni.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {
std::atomic<int> initCalls{0};
}

// Takes the place of PDFium's own (the test program exports its symbols).
extern "C" __attribute__((visibility("default"))) void FPDF_InitLibrary() { ++initCalls; }

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

TEST(OnLoadTest, InitialisesPdfiumOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] { EXPECT_EQ(JNI_OnLoad(nullptr, nullptr), 0x10006); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(JNI_OnLoad(nullptr, nullptr), JNI_VERSION_1_6);
  EXPECT_EQ(initCalls.load(), 1);
}
