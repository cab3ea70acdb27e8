// The deliverable as the runtime sees it: its load hook answers JNI 1.6 and
// the eleven natives are exported under their JNI names; nothing else of
// the bridge leaks out.
#include <dlfcn.h>
#include <jni.h>

#include <gtest/gtest.h>

namespace {

TEST(HapticflowExports, LoadHookAndNatives) {
  void* library = dlopen(HAPTICFLOW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto on_load = reinterpret_cast<jint (*)(JavaVM*, void*)>(dlsym(library, "JNI_OnLoad"));
  ASSERT_NE(on_load, nullptr);
  EXPECT_EQ(on_load(nullptr, nullptr), 0x10006);
  for (const char* name : {"nativeInit", "nativeOpenHalStream", "nativeCloseHalStream", "nativeStart",
                           "nativeStop", "nativeFlush", "nativeSeekTo", "nativeAdvancePlayhead",
                           "nativeSetScaling", "nativeInjectPreset", "nativeClose"}) {
    const std::string symbol = std::string("Java_com_korvane_server_vibrator_HapticOutputStream_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  EXPECT_EQ(dlsym(library, "_ZN7korvane10hapticflow10get_streamEl"), nullptr);
  // Handles of streams that do not exist are ignored without a runtime.
  auto close = reinterpret_cast<void (*)(JNIEnv*, jobject, jlong)>(
      dlsym(library, "Java_com_korvane_server_vibrator_HapticOutputStream_nativeClose"));
  close(nullptr, nullptr, 42);
}

}  // namespace
