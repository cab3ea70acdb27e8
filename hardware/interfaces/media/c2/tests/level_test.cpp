// The platform level matrix: each case runs this binary again in a fresh
// process whose properties say the level (read once per process). The
// names tables come with level 36; graphics buffers and native windows
// travel from level 34 and, below it, fail where they are written or read
// while every other call works.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <ndk-testing/levels.h>
#include <ndk-testing/loopback.h>

#include "codec_services.h"

namespace codec_test {
namespace {

class Levels : public ndk_testing::LoopbackTest {};

// Runs in the spawned process only.
TEST_F(Levels, Child) {
  const char* expect = getenv("CODEC_LEVEL_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "run by LevelMatrix";
  const bool names = expect[0] == '1', graphics = expect[1] == '1';
  const binder_status_t noBuffer = graphics ? STATUS_OK : STATUS_FAILED_TRANSACTION;
  const int fdsBefore = OpenFds();
  {
    auto component = Serve<Component>(nullptr);
    ndk::SpKIBinder local = component->asBinder();
    const KIBinder_Class* clazz = KIBinder_getClass(local.get());
    EXPECT_EQ(KBinderTest_getFunctionName(clazz, 14) != nullptr, names);
    if (names) {
      EXPECT_STREQ(KBinderTest_getFunctionName(clazz, 14), "configureBatching");
    }
    EXPECT_EQ(KBinderTest_shellCommand(local.get(), -1, -1, -1, nullptr, 0), STATUS_OK);

    // A base block's graphics buffer, both ways; the marker comes first.
    ndk::ScopedKParcel p = NewParcel();
    EXPECT_EQ(c2::BaseBlock::make<c2::BaseBlock::hwbBlock>(NewBuffer()).writeToParcel(p.get()), noBuffer);
    c2::BaseBlock block;
    EXPECT_EQ(ReadWords(&block, {1, 0}), STATUS_UNEXPECTED_NULL);
    if (!graphics) {
      EXPECT_EQ(ReadWords(&block, {1, 1}), STATUS_FAILED_TRANSACTION);
    }

    // Work without graphics is queued at every level; with a buffer the
    // proxy cannot write it below 34.
    auto proxy = Proxy<c2::IComponent>(component);
    EXPECT_TRUE(proxy->queue(Bundle(1, false)).isOk());
    EXPECT_EQ(proxy->queue(Bundle(1, true)).getStatus(), noBuffer);
    c2::WorkBundle flushed;
    EXPECT_EQ(proxy->flush(&flushed).getStatus(), noBuffer);  // the stub cannot write the reply

    // The allocator runs and then its result cannot be written.
    auto graphic = Serve<GraphicAllocator>();
    auto allocator = Proxy<c2::IGraphicBufferAllocator>(graphic);
    c2::IGraphicBufferAllocator::Allocation allocation;
    EXPECT_EQ(allocator->allocate({4, 4, 1, 0}, &allocation).getStatus(), noBuffer);
    EXPECT_TRUE(graphic->saw("allocate"));
    bool freed = false;
    EXPECT_TRUE(allocator->deallocate(5, &freed).isOk());
    ndk::ScopedFileDescriptor waitable;
    EXPECT_TRUE(allocator->getWaitableFd(&waitable).isOk());

    // A native window fails with INVALID_OPERATION instead.
    auto surface = Serve<InputSurface>();
    auto surfaceProxy = Proxy<c2::IInputSurface>(surface);
    ::ifgen::korvane::hardware::NativeWindow window;
    EXPECT_EQ(surfaceProxy->getSurface(&window).getStatus(), graphics ? STATUS_OK : STATUS_INVALID_OPERATION);
    std::shared_ptr<c2::IInputSurfaceConnection> connection;
    EXPECT_TRUE(surfaceProxy->connect(nullptr, &connection).isOk());
  }
  EXPECT_EQ(OpenFds(), fdsBefore);
}

TEST(LevelMatrix, FreshProcesses) {
  const struct {
    const char* sdk;
    const char* codename;
    const char* expect;  // names, graphics
  } cases[] = {
      {nullptr, nullptr, "11"}, {"33", "REL", "00"}, {"34", "REL", "01"},
      {"35", "REL", "01"},      {"36", "REL", "11"}, {"33", "Vanilla", "11"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ndk_testing::RunAtLevel(c.sdk, c.codename, "Levels.Child",
                                        {std::string("CODEC_LEVEL_EXPECT=") + c.expect}))
        << (c.sdk ? c.sdk : "(unset)") << " " << (c.codename ? c.codename : "(unset)");
  }
}

}  // namespace
}  // namespace codec_test
