// Element layouts, debug forms and the playing time of a window.
#include <gtest/gtest.h>
#include <log/log_test.h>

#include <stddef.h>

#include "queue_builder.h"
#include "vibrator_writer/haptic_output_stream_writer.h"

namespace korvane::vibrator_writer {
namespace {

// Each element opens with a four-byte tag and holds a fixed-size body: 4 + 32 = 36 bytes for
// commands and replies, 4 + 64 = 68 for data. Elements are copied to the queue as raw bytes, so a
// changed size or offset would break the other side without a compile error.
TEST(StreamElements, LayoutsAreTheWireForm) {
  EXPECT_EQ(sizeof(HapticStreamCommand), 36u);
  EXPECT_EQ(sizeof(HapticStreamReply), 36u);
  EXPECT_EQ(sizeof(HapticStreamData), 68u);
  EXPECT_EQ(offsetof(HapticStreamReply, status), 4u);
  EXPECT_EQ(offsetof(HapticStreamReply, current_state), 8u);
  EXPECT_EQ(offsetof(HapticStreamData, packet), 4u);

  // Copying the struct out shows the bytes as they would be sent. The tag's low byte comes first,
  // the flag takes one byte at offset 4, and the 31 bytes after it must be zero rather than stale
  // memory.
  const HapticStreamCommand start = HapticStreamCommand::WithFlag(CommandTag::kStart, true);
  uint8_t bytes[36];
  memcpy(bytes, &start, sizeof bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4], 1);
  for (size_t i = 5; i < 36; ++i) EXPECT_EQ(bytes[i], 0) << i;

  // Only the packet is assigned, so the 1 in element[0] is the tag a default HapticStreamData
  // already carries. The nested packet starts at offset 4 with a tag of its own, and the last 24
  // bytes (44 to 67) must stay zero for a PWLE packet.
  HapticStreamData data;
  data.packet = HapticPacket::Pwle(1.0f, 150.0f, 20);
  uint8_t element[68];
  memcpy(element, &data, sizeof element);
  EXPECT_EQ(element[0], 1);
  EXPECT_EQ(element[4], 4);  // the packet's own tag
  for (size_t i = 44; i < 68; ++i) EXPECT_EQ(element[i], 0) << i;
}

TEST(StreamElements, CommandDebugForms) {
  const struct {
    CommandTag tag;
    bool value;
    const char* text;
  } cases[] = {{CommandTag::kStart, true, "Start(true)"},
               {CommandTag::kBurst, true, "Burst(true)"},
               {CommandTag::kComplete, true, "Complete(true)"},
               {CommandTag::kStop, false, "Stop(false)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(HapticStreamCommand::WithFlag(c.tag, c.value).DebugString(), c.text);
  }
  // No flag constructor fits this command, so the tag and payload are set by hand. Its debug form
  // prints the payload as a number, here 7, where the four forms above print a bool.
  HapticStreamCommand exit;
  exit.tag = 5;
  exit.payload[0] = 7;
  EXPECT_EQ(exit.DebugString(), "HalReservedExit(7)");
}

// The unit is the largest one whose whole part is not zero, and trailing zeros of the fraction are
// dropped. So 1250 ms becomes 1.25s while 60 ms stays 60ms, and one nanosecond over a second keeps
// all nine decimals. Zero has no such unit and prints as 0ns.
TEST(Duration, DebugFormUsesTheLargestWholeUnit) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {{Duration::FromMillis(100), "100ms"},
               {Duration::FromMillis(1250), "1.25s"},
               {Duration::FromMillis(60), "60ms"},
               {Duration{}, "0ns"},
               {Duration::FromNanos(1500), "1.5\xC2\xB5s"},
               {Duration::FromNanos(999), "999ns"},
               {Duration::FromNanos(1'000'000'001), "1.000000001s"},
               {Duration::FromNanos(2'500'000), "2.5ms"}};
  for (const auto& c : cases) EXPECT_EQ(c.d.DebugString(), c.text);
}

// 700 ms + 800 ms must carry into the seconds to equal 1500 ms. The largest value has no second
// left to carry into, so adding 1 ns leaves it unchanged instead of wrapping to a tiny duration.
// Conversion to nanoseconds is capped at INT64_MAX in the same way.
TEST(Duration, AdditionCarriesAndSaturates) {
  EXPECT_EQ(Duration::FromMillis(700) + Duration::FromMillis(800), Duration::FromMillis(1500));
  const Duration huge{UINT64_MAX, 999'999'999};
  EXPECT_EQ(huge + Duration::FromNanos(1), huge);
  EXPECT_EQ(huge.ToNanosSaturated(), INT64_MAX);
  EXPECT_EQ(Duration::FromMillis(560).ToNanosSaturated(), 560'000'000);
}

TEST(DurationInfo, DebugForm) {
  DurationInfo info;
  EXPECT_EQ(info.DebugString(), "DurationInfo { primitive_durations: {}, preset_durations: {} }");
  // The values are printed through Duration's own debug form, which is why 1500 ms appears as 1.5s
  // here. The map keys are the plain ids.
  info.primitive_durations = {{1, Duration::FromMillis(20)}, {7, Duration::FromMillis(1500)}};
  info.preset_durations = {{0, Duration::FromMillis(30)}};
  EXPECT_EQ(info.DebugString(),
            "DurationInfo { primitive_durations: {1: 20ms, 7: 1.5s}, preset_durations: {0: 30ms} }");
}

// Builds a packet with any tag, including ones without a factory. The casts keep the bit pattern
// of negative arguments, so code that reads a word as signed gets -33 back.
HapticPacket Raw(int32_t tag, int32_t a, int32_t b, int32_t c) {
  HapticPacket p;
  p.tag = tag;
  p.payload = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)};
  return p;
}

// A window's playing time is the sum over its packets. A composite counts its delay, with a
// negative one taken as 0, plus the primitive's duration: 30 + 12 = 42 ms when known, 30 + 100 =
// 130 ms by fallback. In the tag 2 rows the offset counts from the packet's tag, so it is the
// second payload word; the 999s around it would show a misread.
TEST(PacketsDuration, TableOfPlayingTimes) {
  DurationInfo info;
  info.primitive_durations = {{1, Duration::FromMillis(12)}};
  info.preset_durations = {{2, Duration::FromMillis(45)}};
  const struct {
    const char* what;
    std::vector<HapticPacket> packets;
    bool with_info;
    uint64_t ms;
  } cases[] = {
      {"empty window", {}, false, 0},
      {"three PWLE points of 20 ms", {HapticPacket::Pwle(1, 150, 20), HapticPacket::Pwle(0, 150, 20),
                                      HapticPacket::Pwle(1, 150, 20)}, false, 60},
      {"negative PWLE duration", {HapticPacket::Pwle(1, 150, -5)}, false, 0},
      {"tag 0", {Raw(0, 100, 100, 100)}, false, 0},
      {"tag 2 milliseconds at offset 8", {Raw(2, 999, 33, 999)}, false, 33},
      {"tag 2 negative", {Raw(2, 0, -33, 0)}, false, 0},
      {"composite, delay 30, no info", {HapticPacket::Composite(30, 1, 1.0f)}, false, 130},
      {"composite, negative delay", {HapticPacket::Composite(-30, 1, 1.0f)}, false, 100},
      {"composite, known primitive", {HapticPacket::Composite(30, 1, 1.0f)}, true, 42},
      {"composite, unknown primitive", {HapticPacket::Composite(0, 9, 1.0f)}, true, 100},
      {"effect, no info", {Raw(3, 2, 0, 0)}, false, 100},
      {"effect, known", {Raw(3, 2, 0, 0)}, true, 45},
      {"effect, unknown", {Raw(3, 5, 0, 0)}, true, 100},
      {"unknown tag", {Raw(9, 50, 50, 50)}, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_packets_duration(c.packets, c.with_info ? std::optional(info) : std::nullopt),
              Duration::FromMillis(c.ms))
        << c.what;
  }
}

TEST(PacketsDuration, FallbackLinesNameWhatWasMissing) {
  logtest::LogCapture capture;
  DurationInfo info;
  // Every packet that falls back logs its own line, so the same primitive twice gives two lines.
  // Without any DurationInfo the line uses the effect's name.
  calculate_packets_duration({HapticPacket::Composite(30, 1, 1.0f), HapticPacket::Composite(0, 1, 1.0f)},
                             std::nullopt);
  calculate_packets_duration({Raw(3, 2, 0, 0)}, std::nullopt);
  // Here the info is present but empty, which takes the other branch: the wording differs and the
  // line gives the numeric id, 9 or 5.
  calculate_packets_duration({HapticPacket::Composite(0, 9, 1.0f), Raw(3, 5, 0, 0)}, info);
  std::vector<std::string> lines;
  for (const auto& m : capture.messages()) lines.push_back(m);
  const std::string p = "vibrator_v5_writer::stream: HapticOutputStreamWriter: ";
  EXPECT_EQ(lines, std::vector<std::string>({
                       p + "Missing DurationInfo for composite primitive r#CLICK, falling back to 100ms",
                       p + "Missing DurationInfo for composite primitive r#CLICK, falling back to 100ms",
                       p + "Missing DurationInfo for predefined effect r#TICK, falling back to 100ms",
                       p + "Missing duration info for composite primitive 9, falling back to 100ms",
                       p + "Missing duration info for predefined effect 5, falling back to 100ms",
                   }));
}

// A window's elements reach the queue as one element per packet, in order,
// whether they are kept in place or on the heap, and its playing time is
// the one calculate_packets_duration gives.
TEST(DataWindow, ElementsAndPlayingTimeOfEveryWindowSize) {
  for (const size_t count : {size_t{1}, size_t{64}, size_t{65}, size_t{200}}) {
    std::vector<HapticPacket> packets;
    for (size_t i = 0; i < count; ++i) {
      const int32_t n = static_cast<int32_t>(i);
      // Indexes 3, 8, 13 and so on are composites with the index as delay; the rest are PWLE
      // points lasting n - 2 ms. The first two durations are therefore -2 and -1, which must count
      // as 0 in the window's playing time too.
      packets.push_back(i % 5 == 3 ? HapticPacket::Composite(n, 1, 1.0f)
                                   : HapticPacket::Pwle(0.5f, 150.0f, n - 2));
    }
    // The queue holds exactly `count` elements, so the window has to fit without a spare slot. The
    // writer resets the queue's pointers, so it is created before the reader opens the same
    // descriptor.
    const MQDescriptor desc = vodara::testing::MakeQueueDescriptor(kDataSize, count);
    ErasedMessageQueue writer(desc, /*resetPointers=*/true, kDataSize);
    const std::unique_ptr<MessageQueueBase> reader = vodara::testing::OpenQueue(desc);

    const DataWindow window(packets, std::nullopt);
    EXPECT_EQ(window.playing_time(), calculate_packets_duration(packets, std::nullopt)) << count;
    ASSERT_TRUE(window.WriteTo(writer)) << count;
    std::vector<HapticStreamData> read(count);
    ASSERT_TRUE(reader->read(read.data(), count)) << count;
    for (size_t i = 0; i < count; ++i) {
      HapticStreamData expected;
      expected.packet = packets[i];
      // The whole element is compared, unused tail included, so leftover bytes in a stored element
      // would fail here even if the packet's fields were right.
      EXPECT_EQ(memcmp(&read[i], &expected, sizeof expected), 0) << count << " packets, element " << i;
    }
  }
}

}  // namespace
}  // namespace korvane::vibrator_writer
