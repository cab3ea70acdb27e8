// The fixed-size records that live inside shared data regions: their
// memory layouts (sizes and offsets, alike on 32- and 64-bit targets) and
// their parcel forms.
#include <cstddef>

#include <gtest/gtest.h>

#include "test_util.h"

namespace contexthub_test {
namespace {

using Config = Region::DataFlowElementConfig;

// The layouts peers share, stated independently of the generated checks.
#define LAYOUT(T, size) static_assert(sizeof(Region::T) == (size) && std::is_standard_layout_v<Region::T>)
// Each entry also requires standard layout, which offsetof below depends on. Peers map these
// records from shared memory, so a changed size breaks them even where all the code here still
// builds.
LAYOUT(Version, 4);
LAYOUT(EndpointIdFixedSize, 16);
LAYOUT(DataFlowElementConfig::FixedSize, 8);
LAYOUT(DataFlowElementConfig::VariableSize, 8);
// Tag byte, three bytes of padding and the eight-byte alternative make 12. Both alternatives have
// to stay at eight bytes for this to hold.
LAYOUT(DataFlowElementConfig, 12);
LAYOUT(DataFlowSourceMetadata, 24);
LAYOUT(DataFlowSourceMetadataV6, 24);
LAYOUT(DataFlowSinkMetadata, 56);
LAYOUT(DataFlowMetadata, 56);
LAYOUT(DataFlowBlockHeader, 48);
LAYOUT(DataFlowBlockHeaderV6, 48);
LAYOUT(DataFlowVariableSizeBlockHeader, 64);
LAYOUT(DataFlowVariableSizeBlockHeaderV6, 64);
LAYOUT(DataFlowVariableSizeElementHeader, 4);
#undef LAYOUT
static_assert(offsetof(Region::Version, patch) == 2);
static_assert(offsetof(Region::EndpointIdFixedSize, hubId) == 8);
static_assert(offsetof(Config::FixedSize, reserved) == 6);
static_assert(offsetof(Config::VariableSize, reserved) == 2);
static_assert(offsetof(Region::DataFlowSourceMetadata, reserved) == 12);
// Offset 16 lies within the bytes that the plain record reserves from 12 to 24, so the V6 field
// uses reserved space and both records stay 24 bytes long.
static_assert(offsetof(Region::DataFlowSourceMetadataV6, lastError) == 16);
static_assert(offsetof(Region::DataFlowSinkMetadata, sink) == 16);
static_assert(offsetof(Region::DataFlowSinkMetadata, active) == 44);
static_assert(offsetof(Region::DataFlowSinkMetadata, reserved) == 45);
static_assert(offsetof(Region::DataFlowMetadata, source) == 8);
// The 16-byte source id starts at 8 and ends at 24, and two int32 fields lead up to 32. The
// 12-byte union then ends at 44, where the state byte sits, and eleven reserved bytes fill 45 to
// 56 without hidden padding.
static_assert(offsetof(Region::DataFlowMetadata, elementConfig) == 32);
static_assert(offsetof(Region::DataFlowMetadata, state) == 44);
static_assert(offsetof(Region::DataFlowMetadata, reserved) == 45);
static_assert(offsetof(Region::DataFlowBlockHeader, blockIndex) == 24);
static_assert(offsetof(Region::DataFlowBlockHeaderV6, reserved) == 44);
// The variable-size header begins with the 48 bytes of the plain block header, so its own fields
// start right behind them.
static_assert(offsetof(Region::DataFlowVariableSizeBlockHeader, usedBytes) == 48);
static_assert(offsetof(Region::DataFlowVariableSizeBlockHeaderV6, usedBytes) == 48);

TEST(ContextHubLayouts, UnionInMemory) {
  // A one-byte tag, then the eight-byte value at the next four-byte boundary.
  Region::DataFlowMetadata m = SampleMetadata();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&m.elementConfig);
  EXPECT_EQ(bytes[0], 1);
  uint16_t alignment = 0;
  memcpy(&alignment, bytes + 4, 2);
  EXPECT_EQ(alignment, 16);
  // The value starts at 4, its reserved bytes follow the two-byte alignment, and index 5 is the
  // last of six. That is byte 11, the final byte of the union.
  EXPECT_EQ(bytes[4 + 2 + 5], 6);
}

TEST(ContextHubLayouts, RecordsStartZeroed) {
  // Built over a dirty buffer: every member is set by the constructor.
  alignas(8) unsigned char storage[sizeof(Region::DataFlowMetadata)];
  memset(storage, 0xA5, sizeof(storage));
  auto* m = new (storage) Region::DataFlowMetadata();
  EXPECT_EQ(m->version.major, 0);
  EXPECT_EQ(m->source.hubId, 0);
  EXPECT_EQ(m->elementConfig.getTag(), Config::fixedSize);
  EXPECT_EQ(m->elementConfig.get<Config::fixedSize>().elementSize, 0);
  EXPECT_EQ(m->reserved, (std::array<int8_t, 11>{}));
  // The record was built in place in a local buffer, so its destructor has to be called by hand.
  m->~DataFlowMetadata();
}

TEST(ContextHubLayouts, FixedRecordsOnTheWire) {
  Region::DataFlowMetadata m = SampleMetadata();
  Region::DataFlowMetadata back;
  ASSERT_EQ(RoundTrip(m, &back), STATUS_OK);
  EXPECT_TRUE(back == m);
  EXPECT_EQ(memcmp(&back.elementConfig.get<Config::variableSize>(),
                   &m.elementConfig.get<Config::variableSize>(), 8), 0);

  // The union field: marker, the tag widened, marker, the alternative.
  ndk::ScopedKParcel p = NewParcel();
  ASSERT_EQ(ndk::writeData(p.get(), m.elementConfig), STATUS_OK);
  // The 20 is the frame size of the alternative: 4 for the size itself, 4 for the alignment, 4 for
  // the array length and 8 for six bytes padded to whole words.
  EXPECT_EQ(Words(p.get()), (std::vector<int32_t>{1, 1, 1, 20, 16, 6, 0x04030201, 0x0605}));

  // byte[11] written by a peer as 10 or 12 bytes is refused.
  for (int32_t length : {10, 12}) {
    ndk::ScopedKParcel q = NewParcel();
    // Placeholder for the frame size, which is known only once the last field is written. The
    // fields that follow must keep the order in which the record reads them.
    KParcel_writeInt32(q.get(), 0);
    ASSERT_EQ(ndk::writeData(q.get(), m.version), STATUS_OK);
    KParcel_writeInt32(q.get(), 0);
    ASSERT_EQ(ndk::writeData(q.get(), m.source), STATUS_OK);
    KParcel_writeInt32(q.get(), 0);
    KParcel_writeInt32(q.get(), 0);
    ASSERT_EQ(ndk::writeData(q.get(), m.elementConfig), STATUS_OK);
    KParcel_writeByte(q.get(), 0);
    std::vector<int8_t> tail(length, 1);
    KParcel_writeByteArray(q.get(), tail.data(), length);
    const int32_t end = KParcel_getDataPosition(q.get());
    KParcel_setDataPosition(q.get(), 0);
    // The frame starts at position 0 and its size counts this word too, so the end position is the
    // size. A wrong size could cause a refusal for another reason than the array length.
    KParcel_writeInt32(q.get(), end);
    KParcel_setDataPosition(q.get(), 0);
    EXPECT_EQ(back.readFromParcel(q.get()), STATUS_BAD_VALUE) << length;
  }

  // A source record whose frame covers the three int32 keeps its bytes.
  Region::DataFlowSourceMetadata s;
  s.reserved[0] = 9;
  // The size 16 covers itself and three int32 values, so reading stops before the reserved bytes
  // and the 9 set above survives.
  ndk::ScopedKParcel shortFrame = FromWords({16, 1, 2, 3});
  ASSERT_EQ(s.readFromParcel(shortFrame.get()), STATUS_OK);
  EXPECT_EQ(s.flags, 3);
  EXPECT_EQ(s.reserved[0], 9);
}

TEST(ContextHubLayouts, ByteTagOfTheUnion) {
  struct Case {
    int32_t tag;
    binder_status_t expect;
    Config::Tag read;
  } cases[] = {{1, STATUS_OK, Config::variableSize}, {257, STATUS_OK, Config::variableSize},
               {256, STATUS_OK, Config::fixedSize}, {2, STATUS_BAD_VALUE, Config::variableSize},
               {258, STATUS_BAD_VALUE, Config::variableSize}, {-1, STATUS_BAD_VALUE, Config::variableSize}};
  for (const Case& c : cases) {
    Config config = SampleMetadata().elementConfig;
    // The payload has to match the alternative that the low byte selects: 257 gives 1,
    // variableSize, and 256 gives 0, fixedSize. Both payloads are 20-byte frames, so only the tag
    // decides the outcome.
    ndk::ScopedKParcel in = c.tag % 256 == 0 ? FromWords({c.tag, 1, 20, 64, 3, 2, 0})
                                             : FromWords({c.tag, 1, 20, 8, 6, 0, 0});
    EXPECT_EQ(config.readFromParcel(in.get()), c.expect) << c.tag;
    ASSERT_EQ(config.getTag(), c.read) << c.tag;
    if (c.read == Config::variableSize) {
      // The sample starts with alignment 16 and the payload carries 8, so the value tells a
      // completed read from a refused one that left the union alone.
      EXPECT_EQ(config.get<Config::variableSize>().alignment, c.expect == STATUS_OK ? 8 : 16) << c.tag;
    }
  }
  // Marker 0 after the tag: refused, union unchanged.
  Config config;
  // The union starts as fixedSize, so a reader that switched to tag 1 before checking the marker
  // would be caught by the last check.
  ndk::ScopedKParcel in = FromWords({1, 0});
  EXPECT_EQ(config.readFromParcel(in.get()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(config.getTag(), Config::fixedSize);
}

}  // namespace
}  // namespace contexthub_test
