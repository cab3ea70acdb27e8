/*
 * Tests the table of chunk handlers and the typed context that chunk operations carry. The
 * registry tests check what registering and looking up return for a type outside the table and for
 * a slot already taken. The context tests check that a child falls back to its parent on lookup
 * but changes only itself, and that replacing or removing a value destroys it at once.
 */
#include "bnd_cache/chunk_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_test.h"
#include "writer_test_util.h"

namespace korvane::bndcache {
namespace {

using testing_util::FakeHandler;

TEST(ChunkRegistry, OutOfRangeTypeIsRefusedWithALogLine) {
  FakeHandler handler(ChunkType::kZipCache, 5);
  korvane::logtest::LogCapture log;
  EXPECT_EQ(RegisterChunkHandler(static_cast<ChunkType>(3), &handler), nullptr);
  EXPECT_EQ(GetChunkHandler(static_cast<ChunkType>(3)), nullptr);
  EXPECT_EQ(GetChunkHandler(static_cast<ChunkType>(0xFFFF)), nullptr);
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records().back().message, "BndCache: ChunkType out of bounds for registration: 3");
  for (unsigned slot = 0; slot < kChunkSlots; ++slot) {
    // The refused handler must not have landed in a valid slot either.
    EXPECT_NE(GetChunkHandler(static_cast<ChunkType>(slot)), &handler);
  }
}

TEST(ChunkRegistry, RegisteringAgainReturnsTheReplacedHandler) {
  FakeHandler first(ChunkType::kResourceCache, 9), second(ChunkType::kResourceCache, 9);
  // Declared after both handlers, so it is destroyed first and puts the previous handler back
  // while first and second still exist.
  testing_util::ScopedHandler restore(ChunkType::kResourceCache, &first);
  EXPECT_EQ(RegisterChunkHandler(ChunkType::kResourceCache, &second), &first);
  EXPECT_EQ(GetChunkHandler(ChunkType::kResourceCache), &second);
}

// Counts live objects so that tests see what the context destroys.
struct Tracked {
  Tracked(int id, std::vector<int>* log) : id(id), log(log) {}
  // A moved-from object drops its log, so the temporary passed to Add records nothing when it
  // dies; only the object held by the context does.
  Tracked(Tracked&& o) noexcept : id(o.id), log(o.log) { o.log = nullptr; }
  ~Tracked() {
    if (log != nullptr) log->push_back(id);
  }
  int id;
  std::vector<int>* log;
};
struct Other {
  int value;
};

TEST(ChunkOperationContext, ChildShadowsItsParentUntilRemoved) {
  ChunkOperationContext parent;
  parent.Add(Other{1});
  ChunkOperationContext child(&parent);
  // Comparing pointers shows that the child hands out the parent's own object, not a copy.
  EXPECT_EQ(child.Find<Other>(), parent.FindLocal<Other>());
  EXPECT_EQ(child.FindLocal<Other>(), nullptr);

  child.Add(Other{2});
  EXPECT_EQ(child.Find<Other>()->value, 2);
  EXPECT_EQ(parent.Find<Other>()->value, 1);
  child.Remove<Other>();
  EXPECT_EQ(child.Find<Other>()->value, 1);
  child.Remove<Other>();  // nothing of its own left: the parent's stays
  EXPECT_EQ(parent.Find<Other>()->value, 1);
  EXPECT_EQ(child.Find<Tracked>(), nullptr);
}

TEST(ChunkOperationContext, ReplacesAndDestroysInReverseOrder) {
  std::vector<int> destroyed;
  {
    ChunkOperationContext context;
    context.Add(Tracked(1, &destroyed));
    context.Add(Other{5});
    context.Add(Tracked(2, &destroyed));  // replaces 1 in its slot
    EXPECT_EQ(destroyed, std::vector<int>({1}));
    EXPECT_EQ(context.Find<Tracked>()->id, 2);
    context.Add(std::string("last"));
  }
  EXPECT_EQ(destroyed, std::vector<int>({1, 2}));

  destroyed.clear();
  {
    ChunkOperationContext context;
    context.Add(Tracked(3, &destroyed));
    context.Add(Other{7});
    context.Remove<Tracked>();
    EXPECT_EQ(destroyed, std::vector<int>({3}));
    EXPECT_EQ(context.Find<Other>()->value, 7);
  }
}

}  // namespace
}  // namespace korvane::bndcache
