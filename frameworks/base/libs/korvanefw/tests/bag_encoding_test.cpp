/*
 * Checks byte for byte how SerializeBagInto writes a bag, and which format and type class it
 * reports. Items are built in memory and serialized into a byte vector, which Words turns back
 * into 32-bit words to compare with a layout written out by hand. The numbers assume a
 * little-endian host. Where the items share a type class, no type bytes are stored; otherwise
 * there is one byte for each item.
 */
#include "bag_encoding.h"

#include <gtest/gtest.h>
#include <string.h>

namespace korvane {
namespace {

ResTable_map Item(uint32_t name, uint8_t type, uint32_t data) {
  ResTable_map m{};
  m.name = name;
  m.value.size = sizeof(Res_value);
  m.value.dataType = type;
  m.value.data = data;
  return m;
}

// Drops up to three trailing bytes, since the division rounds down. `from` must not exceed the
// size, because the subtraction is unsigned and would wrap.
std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes, size_t from) {
  std::vector<uint32_t> out((bytes.size() - from) / 4);
  memcpy(out.data(), bytes.data() + from, out.size() * 4);
  return out;
}

constexpr uint8_t kRef = Res_value::TYPE_REFERENCE, kStr = Res_value::TYPE_STRING,
                  kInt = Res_value::TYPE_INT_DEC;

TEST(BagEncodingTest, QuantityBagOfTwoStrings) {
  const ResTable_map items[] = {Item(ResTable_map::ATTR_ZERO, kStr, 5),
                                Item(ResTable_map::ATTR_TWO, kStr, 9)};
  std::vector<uint8_t> out;
  auto [format, type_class] = SerializeBagInto(0, items, &out);
  EXPECT_EQ(format, BagFormat::kQuantity);
  EXPECT_EQ(type_class, kStr);
  // The first word is a mask in which a bit's position is the name's distance from ATTR_OTHER:
  // ATTR_ZERO is 1 away and ATTR_TWO 3, giving 0b1010. The values follow in item order, without
  // names.
  EXPECT_EQ(Words(out, 0), (std::vector<uint32_t>{0b1010, 5, 9}));
}

TEST(BagEncodingTest, ArrayOfIntegersAndStringsCarriesTypeBytes) {
  const ResTable_map items[] = {Item(ResTable_map::ATTR_MIN, kInt, 7),
                                Item(ResTable_map::ATTR_MAX, kStr, 2),
                                Item(ResTable_map::ATTR_MAX + 1, kInt, 0x1234)};
  std::vector<uint8_t> out;
  auto [format, type_class] = SerializeBagInto(0, items, &out);
  EXPECT_EQ(format, BagFormat::kArray);
  EXPECT_EQ(type_class, 0);
  // u16 count, 3 type bytes, header 2 + 3 rounded up to 8.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{3, 0, kInt, kStr, kInt, 0, 0, 0}));
  EXPECT_EQ(Words(out, 8), (std::vector<uint32_t>{7, 2, 0x1234}));
}

TEST(BagEncodingTest, ReferencesAndStringsSwapTheHighBytesOfReferences) {
  const ResTable_map items[] = {Item(0x01010001, kRef, 0x7f020003), Item(0x01010002, kRef, 0),
                                Item(0x01010003, kStr, 0x7f020003)};
  std::vector<uint8_t> out;
  auto [format, type_class] = SerializeBagInto(0x7f030000, items, &out);
  EXPECT_EQ(format, BagFormat::kGeneric);
  // Class 3 covers references and strings together. Reference 0x7f020003 is stored as 0x027f0003
  // and the null reference as 0x00FFFFFF, while the string keeps its 0x7f020003.
  EXPECT_EQ(type_class, 3);
  // Parent, count, no types: an 8-byte header; names, then values.
  EXPECT_EQ(Words(out, 0), (std::vector<uint32_t>{0x7f030000, 3, 0x01010001, 0x01010002,
                                                  0x01010003, 0x027f0003, 0x00FFFFFF,
                                                  0x7f020003}));
}

TEST(BagEncodingTest, GenericAndEmptyBags) {
  std::vector<uint8_t> out;
  EXPECT_EQ(SerializeBagInto(0x7f030001, {}, &out).first, BagFormat::kGeneric);
  EXPECT_EQ(Words(out, 0), (std::vector<uint32_t>{0x7f030001, 0}));
  // The buffer already holds eight bytes from the first call; a size that stays at 8 shows that
  // the output is replaced, not appended to.
  EXPECT_EQ(SerializeBagInto(0, {}, &out).first, BagFormat::kGeneric);
  EXPECT_EQ(out.size(), 8u);

  // Mixed types with a parent: count + 6 bytes of header rounded up to 8.
  const ResTable_map mixed[] = {Item(0x01010001, kInt, 1), Item(0x01010002, 0x12, 1)};
  SerializeBagInto(0x7f030001, mixed, &out);
  // The types start at byte 6, after the 4-byte parent and the 2-byte count, so two of them fill
  // the header exactly. Two names and two values of 4 bytes each follow.
  EXPECT_EQ(out.size(), 8u + 8 + 8);
  EXPECT_EQ(out[6], kInt);
  EXPECT_EQ(out[7], 0x12);
  // A quantity bag with a parent, or with a repeated name, is generic.
  const ResTable_map twice[] = {Item(ResTable_map::ATTR_ONE, kStr, 1),
                                Item(ResTable_map::ATTR_ONE, kStr, 2)};
  EXPECT_EQ(BagFormatOf(0, twice), BagFormat::kGeneric);
  EXPECT_EQ(BagFormatOf(1, std::span(twice, 1)), BagFormat::kGeneric);
}

TEST(BagEncodingTest, AttributeSummary) {
  const ResTable_map items[] = {
      Item(ResTable_map::ATTR_TYPE, kInt, 0x0003FF10), Item(ResTable_map::ATTR_MIN, kInt, 1),
      Item(ResTable_map::ATTR_L10N, kInt, 1), Item(0x7f010005, kInt, 4),
      Item(0x7f010006, kInt, 8)};
  std::vector<uint8_t> out;
  EXPECT_EQ(SerializeBagInto(0, items, &out).first, BagFormat::kAttribute);
  // The low byte of the ATTR_TYPE data, 0x10, opens the summary, and the 2 at bit 16 counts the
  // items outside the built-in names. Only those two appear in the list of names, ahead of their
  // values 4 and 8.
  const uint32_t summary = 0x10 | 1u << 8 | 3u << 9 | 1u << 11 | 1u << 13 | 2u << 16;
  EXPECT_EQ(Words(out, 0), (std::vector<uint32_t>{summary, 1, 0x7f010005, 0x7f010006, 4, 8}));
}

TEST(BagEncodingTest, ImposedFormatAndClass) {
  const ResTable_map items[] = {Item(ResTable_map::ATTR_OTHER, kStr, 5)};
  std::vector<uint8_t> out;
  // Configurations disagreed: generic with the common class.
  auto r = SerializeBagInto(0, items, &out, uint8_t{kStr}, BagFormat::kGeneric);
  EXPECT_EQ(r.first, BagFormat::kGeneric);
  EXPECT_EQ(Words(out, 0), (std::vector<uint32_t>{0, 1, ResTable_map::ATTR_OTHER, 5}));
  // A quantity format without a common class is written as generic.
  r = SerializeBagInto(0, items, &out, uint8_t{0}, BagFormat::kQuantity);
  EXPECT_EQ(r.first, BagFormat::kGeneric);
}

}  // namespace
}  // namespace korvane
