// Creating an engine over a ring: which regions, sizes, modes and headers are
// accepted.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "korvane-base/unique_fd.h"
#include "vibrator_chunking/chunking_engine.h"
#include "vibrator_chunking/testing/ring_script.h"

namespace korvane::vibrator_chunking {
namespace {

using testing::RingScript;

// Mode values as the plain integers from_shared_memory_fd takes. They are alternatives, not flags
// to combine: 1 | 2 gives 3, which is refused below just as 0 is.
constexpr uint32_t kStreaming = 1;
constexpr uint32_t kSeekable = 2;

// Mappings of the test regions in this process.
int CountRingMappings() {
  // The kernel lists one mapping per line and shows a memfd by its creation name, so counting
  // matching lines counts mappings. Callers compare two counts, never an absolute one.
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:ring_script") != std::string::npos) ++n;
  }
  return n;
}

TEST(RingCreationTest, RegionSizesAtAndAroundTheLimits) {
  struct Case {
    uint32_t size;
    bool accepted;
  };
  const Case cases[] = {
      {ring::kMinSize, true},                         // 88: 2 slots
      {ring::kMinSize + 1, true},                     // trailing bytes beyond the last whole slot
      {ring::kMinSize - 1, false},                    // 87
      {ring::kMaxSize, true},                         // 1,572,904: 65,536 slots
      {ring::kMaxSize + 1, false}, {40 + 24, false},  // one slot
  };
  for (const Case& c : cases) {
    // Region and size argument agree in each case, so a refusal comes from the limits and not from
    // a mismatch. Sizes are 40 header bytes plus 24 per slot: 40 + 2 * 24 = 88.
    RingScript ring = RingScript::WithSize(c.size);
    EXPECT_EQ(ChunkingEngine::from_shared_memory_fd(ring.fd(), c.size, kStreaming) != nullptr,
              c.accepted)
        << c.size;
  }
}

TEST(RingCreationTest, DescriptorSizeAndModeChecks) {
  RingScript ring(4);
  EXPECT_TRUE(ChunkingEngine::from_shared_memory_fd(ring.fd(), ring.size(), kStreaming));
  EXPECT_TRUE(ChunkingEngine::from_shared_memory_fd(ring.fd(), ring.size(), kSeekable));
  EXPECT_FALSE(ChunkingEngine::from_shared_memory_fd(ring.fd(), ring.size(), 0));
  EXPECT_FALSE(ChunkingEngine::from_shared_memory_fd(ring.fd(), ring.size(), 3));
  // With 4 slots this passes 136 - 24 = 112, a whole 3-slot size within the limits, so the limits
  // alone would not refuse it.
  EXPECT_FALSE(ChunkingEngine::from_shared_memory_fd(ring.fd(), ring.size() - 24, kStreaming))
      << "size differs from the region";
  EXPECT_FALSE(ChunkingEngine::from_shared_memory_fd(ring.fd(), 0, kStreaming));
  EXPECT_FALSE(ChunkingEngine::from_shared_memory_fd(-1, ring.size(), kStreaming));

  // An unsealed file could shrink under the mapping: refused.
  korvane::base::unique_fd plain(memfd_create("plain", MFD_CLOEXEC));
  ASSERT_GE(plain.get(), 0);
  // A new memfd is empty; growing it to the ring's size keeps the size comparison from being what
  // refuses it.
  ASSERT_EQ(ftruncate(plain.get(), ring.size()), 0);
  EXPECT_FALSE(ChunkingEngine::from_shared_memory_fd(plain.get(), ring.size(), kStreaming));

  // The descriptor stays the caller's.
  auto engine = ring.engine(RingMode::kStreaming);
  engine.reset();
  // F_GETFD fails with -1 on a closed descriptor, so this must follow the engine's destruction to
  // show that it left the descriptor open.
  EXPECT_NE(fcntl(ring.fd(), F_GETFD), -1);
}

TEST(RingCreationTest, HeaderChecks) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {"magic", ring::kMagicOffset, 0x54504148},
      {"version 0", ring::kVersionOffset, 0},
      {"version 2", ring::kVersionOffset, 2},
      {"slot count too small", ring::kSlotCountOffset, 3},
      {"slot count too large", ring::kSlotCountOffset, 5},
      {"slot count huge", ring::kSlotCountOffset, 0xffffffffu},
  };
  // Taken before any ring of this test exists; each ring dies at the end of its pass, so its own
  // mappings must be gone too.
  const int before = CountRingMappings();
  for (const Case& c : cases) {
    RingScript ring(4);
    // A fresh ring per case keeps one bad word from affecting the next. For the huge count,
    // 0xffffffff * 24 + 40 wraps to 16 in 32 bits.
    ring.set_header_word(c.offset, c.value);
    EXPECT_FALSE(ring.engine(RingMode::kSeekable)) << c.what;
  }
  EXPECT_EQ(CountRingMappings(), before) << "a refused header leaves no mapping behind";
}

TEST(RingCreationTest, EngineUnmapsTheRingWhenDestroyed) {
  RingScript ring(4);
  // Counted once the ring exists, so the one extra mapping below is the engine's own.
  const int before = CountRingMappings();
  auto engine = ring.engine(RingMode::kStreaming);
  ASSERT_TRUE(engine);
  EXPECT_EQ(CountRingMappings(), before + 1);
  engine.reset();
  EXPECT_EQ(CountRingMappings(), before);
}

}  // namespace
}  // namespace korvane::vibrator_chunking
