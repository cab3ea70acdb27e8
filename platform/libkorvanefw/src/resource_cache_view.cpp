/*
 * Reads a compact, precomputed form of one package's resources directly from a byte payload.
 * Create runs Validate over the whole layout, including the values and bags that entries name, and
 * returns a view only if it holds. Validation also fills the section offsets, keys_ and
 * type_counts_, which the later accessors combine with unchecked reads, so nothing may be read
 * before it has passed. GetEntry yields the values of a record, and DecodeBag expands a bag
 * reference found in one. The string pool is not part of the payload: it is loaded on request from
 * the table asset, which has to outlive the view.
 */
#include "korvanefw/resource_cache_view.h"

#include <string.h>

#include <bit>

namespace korvane {
namespace {

using View = BndAssets::ResourceCacheView;

constexpr uint32_t kHeaderSize = 80;
// Marks positions in set_ordinals_ where no configuration set begins.
constexpr uint32_t kNoSet = 0xFFFFFFFFu;
// Slot number for a configuration that is listed in a set but has no value.
constexpr uint16_t kPlaceholderSlot = 0xFFFE;
constexpr uint32_t kFirstQuantity = ResTable_map::ATTR_OTHER;
constexpr uint32_t kLastQuantity = ResTable_map::ATTR_MANY;
constexpr uint8_t kRefsAndStrings = 3;

// Rounds up to a multiple of 8: 81 gives 88, and 88 stays 88.
uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }
uint64_t Align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// Bounded little-endian reads over the payload: every read is checked, and
// the first failure sticks.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : b_(bytes) {}
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  bool Has(uint64_t at, uint64_t size) {
    // Subtracts from the size rather than adding to the offset, so a huge offset or size cannot
    // wrap past the check. Since the result is ok_, the call also fails after an earlier failure.
    if (at > b_.size() || size > b_.size() - at) ok_ = false;
    return ok_;
  }
  uint32_t U32(uint64_t at) {
    uint32_t v = 0;
    if (Has(at, 4)) memcpy(&v, b_.data() + at, 4);
    return v;
  }
  uint16_t U16(uint64_t at) {
    uint16_t v = 0;
    if (Has(at, 2)) memcpy(&v, b_.data() + at, 2);
    return v;
  }
  uint8_t U8(uint64_t at) { return Has(at, 1) ? b_[at] : 0; }
  // Bytes [from, to) must all be zero.
  void Zero(uint64_t from, uint64_t to) {
    if (from > to || !Has(from, to - from)) {
      ok_ = false;
      return;
    }
    for (uint64_t i = from; i < to; ++i) {
      if (b_[i] != 0) ok_ = false;
    }
  }
  // A NUL-terminated string starting exactly at `at`; returns the offset
  // after its NUL.
  uint64_t String(uint64_t at, uint64_t limit) {
    // The limit is exclusive, and the NUL has to lie before it. On failure the offset comes back
    // unchanged, so callers must look at ok() or let their next check do it.
    if (!ok_ || at >= limit || limit > b_.size()) {
      ok_ = false;
      return at;
    }
    const void* nul = memchr(b_.data() + at, 0, limit - at);
    if (nul == nullptr) {
      ok_ = false;
      return at;
    }
    return static_cast<const uint8_t*>(nul) - b_.data() + 1;
  }

 private:
  std::span<const uint8_t> b_;
  bool ok_ = true;
};

// Exchanges the two upper bytes: 0x7F010002 becomes 0x017F0002. Applying it twice gives back the
// input, so the same function serves both directions.
uint32_t Swap23(uint32_t v) {
  return (v & 0xFFFF) | ((v >> 24) << 16) | (((v >> 16) & 0xFF) << 24);
}

// A class-3 value back to its type and data: strings are stored as they
// are (their high byte is 0), references with their type and package bytes
// swapped (a reference's type byte is never 0), the null reference as
// 0x00FFFFFF.
Res_value LoadedValue(uint32_t stored, uint8_t type_class, uint8_t type) {
  Res_value v{sizeof(Res_value), 0, type, stored};
  if (type_class != kRefsAndStrings) return v;
  // This test has to come before the string test, because 0x00FFFFFF also has a zero high byte.
  if (stored == 0x00FFFFFF) {
    v.dataType = Res_value::TYPE_REFERENCE;
    v.data = 0;
  } else if ((stored >> 24) == 0) {
    v.dataType = Res_value::TYPE_STRING;
  } else {
    v.dataType = Res_value::TYPE_REFERENCE;
    v.data = Swap23(stored);
  }
  return v;
}

ResTable_map Item(uint32_t name, Res_value value) {
  ResTable_map m;
  m.name = name;
  m.value = value;
  return m;
}

// Decodes the bag at `at` (inside [bag_start, bag_end)) of format `format`;
// with `out` null it only checks.
bool ReadBag(Reader& r, uint64_t at, uint64_t end, uint32_t format, uint8_t type_class,
             View::Bag* out) {
  // Type class 0 means mixed types: the bag then stores one type byte per item. Otherwise all
  // stored values share type_class.
  const bool typed = type_class == 0;
  auto fits = [&](uint64_t from, uint64_t size) { return from <= end && size <= end - from; };
  switch (format) {
    case 0: {  // generic
      if (!fits(at, 8)) return false;
      const uint32_t parent = r.U32(at);
      const uint32_t count = r.U16(at + 4);
      // Mixed form: parent, count, type bytes, padding, then the names and the values as two
      // separate arrays. With 3 items the header is Align4(9) = 12 and the bag takes 12 + 24 = 36
      // bytes.
      const uint64_t header = typed ? Align4(6 + uint64_t{count}) : 8;
      if (!fits(at, header + 8 * uint64_t{count})) return false;
      if (typed) r.Zero(at + 6 + count, at + header); else r.Zero(at + 6, at + 8);
      if (out) {
        out->parent = parent;
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t type = typed ? r.U8(at + 6 + i) : type_class;
          out->items.push_back(Item(r.U32(at + header + 4 * i),
                                    LoadedValue(r.U32(at + header + 4 * (count + i)), type_class, type)));
        }
      }
      return r.ok();
    }
    case 1: {  // array
      if (!fits(at, 4)) return false;
      const uint32_t count = r.U16(at);
      // Arrays store no names or parent. With 3 mixed items the header is Align4(5) = 8 and the
      // bag takes 20 bytes; the names are rebuilt by counting up from ATTR_MIN.
      const uint64_t header = typed ? Align4(2 + uint64_t{count}) : 4;
      if (!fits(at, header + 4 * uint64_t{count})) return false;
      if (typed) r.Zero(at + 2 + count, at + header); else r.Zero(at + 2, at + 4);
      if (out) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t type = typed ? r.U8(at + 2 + i) : type_class;
          out->items.push_back(
              Item(ResTable_map::ATTR_MIN + i, LoadedValue(r.U32(at + header + 4 * i), type_class, type)));
        }
      }
      return r.ok();
    }
    case 2: {  // quantity: never with mixed types
      if (typed || !fits(at, 4)) return false;
      const uint32_t mask = r.U32(at);
      // One bit per quantity, at least one set and none beyond kLastQuantity. Mask 5 names
      // kFirstQuantity and kFirstQuantity + 2 and is followed by two values, 12 bytes in all.
      if (mask == 0 || mask >> (kLastQuantity - kFirstQuantity + 1)) return false;
      if (!fits(at + 4, 4 * uint64_t(std::popcount(mask)))) return false;
      if (out) {
        uint64_t v = at + 4;
        for (uint32_t k = 0; k <= kLastQuantity - kFirstQuantity; ++k, v += 0) {
          if (!(mask & (1u << k))) continue;
          out->items.push_back(Item(kFirstQuantity + k, LoadedValue(r.U32(v), type_class, type_class)));
          v += 4;
        }
      }
      return r.ok();
    }
    default: {  // attribute
      if (!fits(at, 4)) return false;
      const uint32_t summary = r.U32(at);
      // The summary word packs the type mask in bits 0 to 10, the presence of min and max in bits
      // 11 and 12, the l10n mark in bit 13 and the number of extra items in the upper half. Bits
      // 14 and 15 must be clear.
      if (summary & 0xC000) return false;
      const bool min = summary & (1u << 11), max = summary & (1u << 12);
      const uint32_t extra = summary >> 16;
      // Example: summary 0x00021803 has min, max and two extra items, so the size is 4 + 8 + 16 =
      // 28 bytes.
      const uint64_t size = 4 + 4 * (uint64_t{min} + max) + 8 * uint64_t{extra};
      if (!fits(at, size)) return false;
      if (out) {
        // Unpacks the type mask: the low byte stays, bit 8 stands for all of 0xFF00, and bits 9
        // and 10 move to 16 and 17.
        const uint32_t type_value = (summary & 0xFF) | ((summary & (1u << 8)) ? 0xFF00 : 0) |
                                    ((summary >> 9) & 3) << 16;
        out->items.push_back(Item(ResTable_map::ATTR_TYPE,
                                  Res_value{sizeof(Res_value), 0, type_class, type_value}));
        uint64_t v = at + 4;
        if (min) {
          out->items.push_back(Item(ResTable_map::ATTR_MIN, LoadedValue(r.U32(v), type_class, type_class)));
          v += 4;
        }
        if (max) {
          out->items.push_back(Item(ResTable_map::ATTR_MAX, LoadedValue(r.U32(v), type_class, type_class)));
          v += 4;
        }
        if (summary & (1u << 13)) {
          out->items.push_back(Item(ResTable_map::ATTR_L10N,
                                    Res_value{sizeof(Res_value), 0, Res_value::TYPE_INT_DEC, 1}));
        }
        for (uint32_t i = 0; i < extra; ++i) {
          out->items.push_back(Item(r.U32(v + 4 * i),
                                    LoadedValue(r.U32(v + 4 * (extra + i)), type_class, type_class)));
        }
      }
      // Runs even when out is null. Names of extra items up to kLastQuantity are refused, which
      // keeps them apart from the quantity names.
      for (uint32_t i = 0; i < extra && r.ok(); ++i) {
        if (r.U32(at + size - 8 * uint64_t{extra} + 4 * i) <= kLastQuantity) return false;
      }
      return r.ok();
    }
  }
}

}  // namespace

// Unchecked, unlike Reader::U32: callers pass offsets that Validate has proved to lie inside the
// payload.
uint32_t View::U32(size_t at) const {
  uint32_t v;
  memcpy(&v, p_.data() + at, 4);
  return v;
}
uint16_t View::U16(size_t at) const {
  uint16_t v;
  memcpy(&v, p_.data() + at, 2);
  return v;
}

// With copy set the view owns its bytes; otherwise it borrows the payload, which must then outlive
// it. The span is set before Validate because both Validate and the accessors read through p_. A
// null table is accepted, but then the string pool cannot be loaded later.
std::unique_ptr<View> View::Create(std::span<const uint8_t> payload, const Asset* table, bool copy) {
  std::unique_ptr<View> view(new View());
  if (copy) {
    view->copy_.assign(payload.begin(), payload.end());
    view->p_ = view->copy_;
  } else {
    view->p_ = payload;
  }
  if (!view->Validate(table)) return nullptr;
  view->table_ = table;
  return view;
}

uint8_t View::package_id() const { return p_[42]; }
std::string_view View::package_name() const {
  return {reinterpret_cast<const char*>(p_.data() + kHeaderSize), U32(72)};
}
bool View::full() const { return p_[43] & 1; }
uint8_t View::type_id_offset() const { return p_[76]; }
uint32_t View::entry_count() const { return U32(0); }
uint32_t View::config_count() const { return U32(8); }
uint32_t View::config_set_elements() const { return U32(12); }
uint32_t View::overflow_size() const { return U32(16); }
uint32_t View::bag_pool_offset() const { return U32(64); }
uint32_t View::by_name_offset() const { return U32(56); }
uint32_t View::dynamic_offset() const { return U32(60); }
uint32_t View::string_pool_size() const { return U32(20); }
uint16_t View::non_mipmap_configs() const { return U16(78); }
uint32_t View::package_chunks() const { return p_[77]; }
uint32_t View::type_bounds_count() const { return U32(32); }

uint8_t View::sub_package_type_id_offset(uint32_t ordinal) const {
  // Ordinal 0 is the package itself, whose offset is in the header; the records of the merged
  // chunks begin with ordinal 1.
  if (ordinal == 0 || ordinal >= package_chunks()) return type_id_offset();
  return p_[sub_packages_ + 8 * (ordinal - 1) + 4];
}
uint8_t View::sub_package_of_type(uint8_t type_id) const {
  // The type table exists only when at least two chunks were merged. Type ids outside it map to
  // ordinal 0.
  if (package_chunks() < 2 || type_id == 0 || type_id > U32(32)) return 0;
  return p_[type_table_ + type_id - 1u];
}

const ResTable_config& View::config(uint32_t index) const {
  // Used in place: Validate puts the array on an 8-byte boundary of the payload, with 64 bytes per
  // configuration.
  return *reinterpret_cast<const ResTable_config*>(p_.data() + configs_ + 64 * size_t{index});
}

// Checks the payload from front to back and records where the sections begin. Sections must lie
// exactly where the counts place them, with zero bytes as padding, so two sections cannot overlap
// or leave unexplained gaps. The order matters: sets and type bounds are checked before entries,
// because the entry checks and GetEntry use set_ordinals_ and keys_.
bool View::Validate(const Asset* table) {
  Reader r(p_);
  const uint64_t size = p_.size();
  if (size < kHeaderSize || size % 8 != 0 || size > UINT32_MAX) return false;
  // Held in 64 bits, so that the products and sums below cannot wrap for 32-bit counts.
  const uint64_t entries = r.U32(0), key_pool = r.U32(4), configs = r.U32(8),
                 set_elements = r.U32(12), overflow = r.U32(16), descriptors = r.U32(24),
                 bounds = r.U32(32), bag_size = r.U32(68), name_length = r.U32(72);
  const uint8_t flags = r.U8(43);
  const uint32_t merged = r.U8(77);
  if (r.U32(20) != 0 || (flags & ~3u) != 0 || merged == 0 || r.U16(78) > configs) return false;
  for (size_t at : {36, 38, 40}) {
    // 0xFFFF means that there is no descriptor; any other value must be a valid descriptor index.
    if (r.U16(at) != 0xFFFF && r.U16(at) >= descriptors) return false;
  }
  wide_keys_ = flags & 2;

  // The one layout the header's counts allow.
  if (!r.Has(kHeaderSize, name_length + 1)) return false;
  // The name may contain no NUL and must be followed by one, so its stored length and its
  // terminated form agree.
  if (memchr(p_.data() + kHeaderSize, 0, name_length) != nullptr ||
      p_[kHeaderSize + name_length] != 0) {
    return false;
  }
  uint64_t at = kHeaderSize + name_length + 1;
  // Places the next section after the current one and checks the padding between them. With a
  // 10-byte name, at is 80 + 10 + 1 = 91, so an aligned section starts at 96 and bytes 91 to 95
  // must be zero. A section that does not fit leaves the reader failed, and at is pulled back to
  // size to keep later sums small.
  auto place = [&](uint64_t bytes, bool aligned = true) {
    const uint64_t start = aligned ? Align8(at) : at;
    r.Zero(at, start);
    at = start + bytes;
    if (!r.Has(start, bytes)) at = size;
    return static_cast<uint32_t>(start);
  };
  key_pool_ = place(key_pool);
  entries_ = place(8 * entries);
  key_index_ = place(entries * (wide_keys_ ? 4 : 2), false);
  configs_ = place(64 * configs);
  config_sets_ = place(2 * set_elements);
  overflow_ = place(overflow);
  bag_pool_ = place(bag_size);
  descriptors_ = place(24 * descriptors);
  type_bounds_ = place(8 * bounds);
  // Two of the computed positions are also stored in the header, and they must agree.
  if (!r.ok() || bag_pool_ != r.U32(64) || type_bounds_ != r.U32(28)) return false;
  if (merged >= 2) {
    sub_packages_ = place(8 * uint64_t{merged - 1});
    type_table_ = place(std::min<uint64_t>(bounds, 255), false);
    // Records have 8 bytes: two descriptor indices, the type-id offset at byte 4 and three zero
    // bytes.
    for (uint32_t i = 0; i + 1 < merged && r.ok(); ++i) {
      const uint64_t rec = sub_packages_ + 8 * uint64_t{i};
      for (uint64_t f : {rec, rec + 2}) {
        if (r.U16(f) != 0xFFFF && r.U16(f) >= descriptors) return false;
      }
      r.Zero(rec + 5, rec + 8);
    }
    for (uint64_t t = 0; t < std::min<uint64_t>(bounds, 255); ++t) {
      if (r.U8(type_table_ + t) >= merged) return false;
    }
  }
  if (!r.ok()) return false;

  // Optional sections, each where the one before it ends.
  overlayable_ = r.U32(44);
  flags_ = r.U32(48);
  staged_ = r.U32(52);
  by_name_ = r.U32(56);
  dynamic_ = r.U32(60);

  // Overlayables: pairs, policies, runs, then the pair strings in order.
  if (overlayable_ != 0) {
    // An optional section has a stored offset, with 0 for absent, yet it still has to start right
    // after the previous one.
    if (overlayable_ != Align8(at)) return false;
    r.Zero(at, overlayable_);
    const uint64_t s = overlayable_;
    const uint64_t pairs = r.U32(s), policies = r.U32(s + 4), runs = r.U32(s + 8);
    const uint64_t strings = 12 + 8 * (pairs + policies) + 4 * runs;
    if (!r.Has(s, strings)) return false;
    uint64_t cursor = s + strings;
    for (uint64_t i = 0; i < pairs && r.ok(); ++i) {
      // String offsets are relative to the section and must follow one another without gaps, so
      // the cursor gives the only position accepted for the next string.
      if (s + r.U32(s + 12 + 8 * i) != cursor) return false;
      cursor = r.String(cursor, size);
      if (s + r.U32(s + 16 + 8 * i) != cursor) return false;
      cursor = r.String(cursor, size);
    }
    for (uint64_t i = 0; i < policies && r.ok(); ++i) {
      if (r.U32(s + 12 + 8 * pairs + 8 * i + 4) >= pairs) return false;
    }
    uint64_t next_record = 0;
    for (uint64_t i = 0; i < runs && r.ok(); ++i) {
      const uint64_t run = s + 12 + 8 * (pairs + policies) + 4 * i;
      const uint64_t first = r.U16(run), count = r.U8(run + 2), policy = r.U8(run + 3);
      // Runs are ascending and do not overlap: after a run with first 4 and count 3, the next may
      // start at record 7 or later.
      if (count == 0 || first < next_record || first + count > entries || policy >= policies) {
        return false;
      }
      next_record = first + count;
    }
    at = cursor;
  }
  // Feature flags: records ascending by index, then their names in order.
  if (flags_ != 0) {
    if (flags_ != Align8(at)) return false;
    r.Zero(at, flags_);
    const uint64_t s = flags_, count = r.U32(s);
    if (!r.Has(s, 4 + 12 * count)) return false;
    uint64_t cursor = s + 4 + 12 * count;
    for (uint64_t i = 0; i < count && r.ok(); ++i) {
      // A falling index is refused, while equal neighbours pass.
      if (i > 0 && r.U32(s + 4 + 12 * i) < r.U32(s + 4 + 12 * (i - 1))) return false;
      if (s + r.U32(s + 12 + 12 * i) != cursor) return false;
      cursor = r.String(cursor, size);
    }
    at = cursor;
  }
  if (staged_ != 0) {
    if (staged_ != Align8(at)) return false;
    r.Zero(at, staged_);
    const uint64_t count = r.U32(staged_);
    if (!r.Has(staged_, 4 + 8 * count)) return false;
    for (uint64_t i = 1; i < count; ++i) {
      if (r.U32(staged_ + 4 + 8 * i) < r.U32(staged_ + 4 + 8 * (i - 1))) return false;
    }
    at = staged_ + 4 + 8 * count;
  }
  // By-name map: size, counts, targets, entries, then the string area.
  if (by_name_ != 0) {
    if (by_name_ != Align8(at)) return false;
    r.Zero(at, by_name_);
    const uint64_t s = by_name_, total = r.U32(s), word = r.U32(s + 4);
    const uint64_t targets = word & 0xFFFF, names = word >> 16;
    const uint64_t area = s + 8 + 8 * (targets + names);
    if (!r.Has(s, total) || area > s + total) return false;
    auto check_name = [&](uint32_t ref) {
      // A name reference packs a 12-bit length above a 20-bit offset into the string area:
      // 0x00500010 is 5 bytes at offset 16. The byte after the name must lie inside the section
      // and be NUL, and the name itself may hold none.
      const uint64_t length = ref >> 20, offset = area + (ref & 0xFFFFF);
      if (offset + length >= s + total || r.U8(offset + length) != 0) return false;
      return memchr(p_.data() + offset, 0, length) == nullptr;
    };
    uint64_t next = 0;
    for (uint64_t i = 0; i < targets && r.ok(); ++i) {
      const uint64_t t = s + 8 + 8 * i;
      // Targets take their entries in order, so the first index of one must equal the sum of the
      // counts before it. The final sum must then use up all names.
      if (!check_name(r.U32(t)) || r.U16(t + 4) != next) return false;
      next += r.U16(t + 6);
    }
    if (next != names) return false;
    for (uint64_t i = 0; i < names && r.ok(); ++i) {
      if (!check_name(r.U32(s + 8 + 8 * targets + 8 * i + 4))) return false;
    }
    at = s + total;
  }
  if (dynamic_ != 0) {
    if (dynamic_ != Align8(at)) return false;
    r.Zero(at, dynamic_);
    const uint64_t s = dynamic_, count = r.U32(s);
    if (!r.Has(s, 4 + 8 * count)) return false;
    uint64_t cursor = s + 4 + 8 * count;
    for (uint64_t i = 0; i < count && r.ok(); ++i) {
      if (r.U32(s + 4 + 8 * i) > 0xFF || s + r.U32(s + 8 + 8 * i) != cursor) return false;
      cursor = r.String(cursor, size);
    }
    at = cursor;
  }
  // The last section has to reach the end of the payload, apart from zero padding up to a multiple
  // of 8.
  if (!r.ok() || Align8(at) != size) return false;
  r.Zero(at, size);
  if (!r.ok()) return false;

  // String-pool descriptors point into the table.
  for (uint64_t i = 0; i < descriptors; ++i) {
    const uint64_t d = descriptors_ + 24 * i;
    if (r.U32(d) != 3 || r.U32(d + 4) != r.U32(d + 12) || r.U32(d + 16) != 0 || r.U32(d + 20) != 0) {
      return false;
    }
    // The range check needs the table's length, so without a table it is left out;
    // EnsureGlobalStringPoolLoaded then returns false before it reads a descriptor.
    if (table != nullptr && uint64_t{r.U32(d + 8)} + r.U32(d + 4) > table->getLength()) return false;
  }

  // Configuration sets, walked from the start: each begins on a 4-byte
  // boundary and is numbered in order.
  set_ordinals_.assign(set_elements / 2 + 1, kNoSet);
  {
    uint64_t e = 0;
    uint32_t ordinal = 0;
    while (e < set_elements) {
      const uint16_t head = r.U16(config_sets_ + 2 * e);
      const uint64_t n = head & 0x7FFF;
      const bool sequential = head & 0x8000;
      // Counted in 2-byte elements: the head, two for the flags, n configuration indices and,
      // unless sequential, n slots. Two configurations with slots take 7 elements and one of
      // padding; three sequential ones take 6.
      const uint64_t length = 3 + n + (sequential ? 0 : n);
      if (n == 0 || e + length > set_elements) return false;
      if (r.U32(config_sets_ + 2 * e + 2) & 0x60000000u) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (r.U16(config_sets_ + 2 * (e + 3 + i)) >= configs) return false;
      }
      // Only true starts get an ordinal, so a reference into the middle of a set finds kNoSet and
      // fails below.
      set_ordinals_[e / 2] = ordinal++;
      e += length;
      if (e % 2 != 0) {
        if (e >= set_elements || r.U16(config_sets_ + 2 * e) != 0) return false;
        ++e;
      }
    }
  }

  if (!ValidateTypeBounds()) return false;

  // Entry records, each with every value it names.
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t w1 = r.U32(entries_ + 8 * uint64_t{i} + 4);
    const bool bag = w1 & (1u << 5), multi = w1 & (1u << 6);
    const uint32_t marks = (w1 >> 10) & 3, field = w1 >> 12;
    // For a single value the field is a configuration index. The marks are reserved for bags, and
    // bit 11 is allowed only together with bit 10.
    if (!multi && ((marks & 2 && !(marks & 1)) || (marks && !bag) || field >= configs)) return false;
    if (!r.ok()) return false;
    // GetEntry reads without checks, so check its inputs here first.
    if (multi) {
      const uint64_t block = 4 * uint64_t{field};
      if (block + 4 > overflow) return false;
      const uint32_t ref = r.U32(overflow_ + block);
      const uint64_t set = 2 * uint64_t{ref >> 14};
      // The upper 18 bits give the set's position in 4-byte units and the low 14 its ordinal; both
      // must describe the same set.
      if (set >= set_elements || set_ordinals_[set / 2] != (ref & 0x3FFF)) return false;
      const uint16_t head = r.U16(config_sets_ + 2 * set);
      const uint64_t n = head & 0x7FFF;
      const bool sequential = head & 0x8000;
      const uint32_t mode = marks;
      // Bytes per overflow value: 2, 3 or 4, or 4 plus a type byte. The first value is in the
      // record itself, so n configurations need n - 1 more: mode 1 with n = 4 takes 4 + 9 = 13
      // bytes, including the reference.
      const uint64_t width = mode == 0 ? 2 : mode == 1 ? 3 : mode == 2 ? 4 : 5;
      if (block + 4 + width * (n - 1) > overflow) return false;
      if (!sequential) {
        for (uint64_t k = 0; k < n; ++k) {
          const uint16_t slot = r.U16(config_sets_ + 2 * (set + 3 + n + k));
          // Slot 0, the value in the record, belongs to the first configuration and to no other.
          // The remaining slots are either placeholders or distinct numbers below n.
          if ((k == 0) != (slot == 0)) return false;
          if (slot != kPlaceholderSlot && slot >= n) return false;
          for (uint64_t j = 0; j < k && slot != kPlaceholderSlot; ++j) {
            if (r.U16(config_sets_ + 2 * (set + 3 + n + j)) == slot) return false;
          }
        }
      }
    }
    const Entry entry = GetEntry(i);
    // A single-value bag with marks is stored inline and does not point into the bag pool, so
    // there is no bag to check.
    if (bag && !(!multi && marks)) {
      for (const Value& v : entry.values) {
        if (v.placeholder) continue;
        // Bags begin on 4-byte boundaries, which frees the low two bits of the reference for the
        // format.
        const uint64_t offset = v.data & ~3u;
        if (offset >= bag_size ||
            !ReadBag(r, bag_pool_ + offset, uint64_t{bag_pool_} + bag_size, v.data & 3, v.type,
                     nullptr)) {
          return false;
        }
      }
    } else if (!bag) {
      for (const Value& v : entry.values) {
        if (v.type > 31) return false;
      }
    }
  }

  return r.ok();
}

// Type bounds give each entry record its key: the records of type t follow
// those of t - 1, indexed densely (entry index = position) or through a list
// or bitmap index in the key pool.
bool View::ValidateTypeBounds() {
  Reader r(p_);
  const uint32_t entries = U32(0), bounds = U32(32);
  const uint64_t key_pool = U32(4);
  keys_.clear();
  keys_.reserve(entries);
  type_counts_.assign(bounds, 0);
  for (uint32_t t = 1; t <= bounds; ++t) {
    const uint64_t b = type_bounds_ + 8 * uint64_t{t - 1};
    const uint32_t w0 = r.U32(b), w1 = r.U32(b + 4);
    // This pair of words marks a type without entries; its count stays 0.
    if (w0 == 0x00FFFFFFu && w1 == 0xFFFFC000u) continue;
    const uint32_t first = w0 & 0xFFFFFF, highest = w1 >> 16;
    const size_t before = keys_.size();
    // The first record of a type must equal the number of keys so far, so the types cover the
    // records without gaps or overlaps.
    if (first != before) return false;
    const bool list = w1 & 0x8000, bitmap = w1 & 0x4000;
    if (!list && !bitmap) {
      if ((w0 >> 24) != 0 || (w1 & 0xFFFF) != 0) return false;
      // Dense form: highest 4 gives entries 0 to 4. The size test stops the loop one key past the
      // limit, which is enough for the check below to reject the type without building a huge
      // list.
      for (uint32_t e = 0; e <= highest && keys_.size() <= entries; ++e) keys_.push_back(t << 16 | e);
    } else if (list && bitmap) {
      return false;
    } else {
      // The offset has 22 bits, the low 8 of them from the top byte of w0, and counts 2-byte
      // units: parts 1 and 4 give 2 * (256 + 4) = 520.
      const uint64_t offset = 2 * ((uint64_t{w1 & 0x3FFF} << 8) | (w0 >> 24));
      if (list) {
        const uint32_t count = r.U16(key_pool_ + offset);
        if (count == 0 || offset + 2 + 2 * uint64_t{count} > key_pool) return false;
        for (uint32_t k = 0; k < count && keys_.size() <= entries; ++k) {
          const uint32_t e = r.U16(key_pool_ + offset + 2 + 2 * k);
          if (k > 0 && e <= (keys_.back() & 0xFFFF)) return false;
          keys_.push_back(t << 16 | e);
        }
      } else {
        const uint32_t words = highest / 64 + 1;
        // A bitmap of several words is followed by 16-bit counts: the total, then the running
        // count after each word but the last. Highest 130 needs 3 words, so 24 + 6 = 30 bytes,
        // rounded up to 32.
        const uint64_t bytes = words == 1 ? 8 : Align8(10 * uint64_t{words});
        if (offset % 8 != 0 || offset + bytes > key_pool) return false;
        uint32_t running = 0;
        for (uint32_t w = 0; w < words && keys_.size() <= entries; ++w) {
          uint64_t word;
          memcpy(&word, p_.data() + key_pool_ + offset + 8 * w, 8);
          for (uint32_t bit = 0; bit < 64; ++bit) {
            if (word >> bit & 1) keys_.push_back(t << 16 | (w * 64 + bit));
          }
          running += std::popcount(word);
          // FindEntry turns these running counts into record positions without counting the
          // earlier words again, so they must match the bits.
          if (words > 1 && w + 1 < words &&
              r.U16(key_pool_ + offset + 8 * words + 2 + 2 * w) != running) {
            return false;
          }
        }
        if (words > 1 && r.U16(key_pool_ + offset + 8 * words) != running) return false;
      }
    }
    // Each listed type must add at least one key, stay within the record count and end exactly at
    // its declared highest entry.
    if (keys_.size() > entries || keys_.size() == before ||
        (keys_.back() & 0xFFFF) != highest) {
      return false;
    }
    type_counts_[t - 1] = static_cast<uint32_t>(keys_.size() - before);
  }
  // All records need a key, and the last type bound must not be an empty one.
  return r.ok() && keys_.size() == entries && (entries == 0 || (keys_.back() >> 16) == bounds);
}

// Decodes one record into its values, one per configuration. It checks nothing itself: the index
// must be below entry_count(), and Validate has already tested the offsets used here.
View::Entry View::GetEntry(uint32_t index) const {
  Entry e;
  const uint32_t value = U32(entries_ + 8 * size_t{index});
  const uint32_t w1 = U32(entries_ + 8 * size_t{index} + 4);
  e.key = keys_[index];
  e.bag = w1 & (1u << 5);
  e.multi = w1 & (1u << 6);
  e.spec_public = w1 & (1u << 7);
  e.spec_staged = w1 & (1u << 8);
  e.weak = w1 & (1u << 9);
  e.key_string = wide_keys_ ? U32(key_index_ + 4 * size_t{index}) : U16(key_index_ + 2 * size_t{index});
  // Widens the 16-bit mark to the 32-bit one, so callers have a single value to test whatever the
  // key width.
  if (!wide_keys_ && e.key_string == 0xFFFF) e.key_string = 0xFFFFFFFF;
  const uint8_t type = w1 & 0x1F;
  const uint32_t field = w1 >> 12;
  // A single value is complete in the record: its configuration index is in the field and its data
  // in the first word.
  if (!e.multi) {
    e.inline_attribute = w1 & (1u << 10);
    e.inline_l10n = w1 & (1u << 11);
    e.values.push_back({static_cast<uint16_t>(field), false, type, value});
    return e;
  }
  const uint32_t mode = (w1 >> 10) & 3;
  const size_t block = overflow_ + 4 * size_t{field};
  const uint32_t ref = U32(block);
  // The set position counts 4-byte units here, the same place that Validate reaches as twice as
  // many 2-byte elements.
  const size_t set = config_sets_ + 4 * size_t{ref >> 14};
  const uint16_t head = U16(set);
  const uint32_t n = head & 0x7FFF;
  const bool sequential = head & 0x8000;
  e.config_flags = U16(set + 2) | uint32_t{U16(set + 4)} << 16;
  const uint8_t* values = p_.data() + block + 4;
  auto overflow_value = [&](uint32_t k, uint8_t* t) {
    uint32_t v = 0;
    switch (mode) {
      case 0: v = uint32_t{values[2 * k]} | uint32_t{values[2 * k + 1]} << 8; break;
      case 1: v = values[3 * k] | values[3 * k + 1] << 8 | uint32_t{values[3 * k + 2]} << 16; break;
      default: memcpy(&v, values + 4 * size_t{k}, 4); break;
    }
    *t = mode == 3 ? values[4 * size_t{n - 1} + k] : type;
    return v;
  };
  for (uint32_t k = 0; k < n; ++k) {
    Value v;
    v.config = U16(set + 6 + 2 * size_t{k});
    const uint16_t slot = sequential ? static_cast<uint16_t>(k) : U16(set + 6 + 2 * size_t{n + k});
    if (slot == 0) {
      v.type = type;
      v.data = value;
    } else if (slot == kPlaceholderSlot) {
      v.placeholder = true;
    } else {
      // Slot 1 is the first overflow value, because slot 0 is the one in the record.
      v.data = overflow_value(slot - 1u, &v.type);
    }
    e.values.push_back(v);
  }
  return e;
}

// Finds the record of a key (type id in the upper half, entry id in the lower) through whichever
// index form the type uses. Nullopt covers type 0, types beyond the table, empty types and entries
// that are not listed.
std::optional<uint32_t> View::FindEntry(uint32_t key) const {
  const uint32_t type_id = key >> 16, entry = key & 0xFFFF;
  if (type_id == 0 || type_id > type_bounds_count()) return std::nullopt;
  const TypeBounds b = GetTypeBounds(type_id - 1);
  if (b.count == 0 || entry > b.highest) return std::nullopt;
  const uint32_t w0 = U32(type_bounds_ + 8 * size_t{type_id - 1});
  const uint32_t w1 = U32(type_bounds_ + 8 * size_t{type_id - 1} + 4);
  // Dense types need no search, as the entry id is the position within the type.
  if (!(w1 & 0xC000)) return b.first + entry;
  const size_t offset = key_pool_ + 2 * ((size_t{w1 & 0x3FFF} << 8) | (w0 >> 24));
  if (w1 & 0x8000) {
    const uint16_t count = U16(offset);
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      const uint16_t at = U16(offset + 2 + 2 * size_t{mid});
      if (at == entry) return b.first + mid;
      if (at < entry) lo = mid + 1; else hi = mid;
    }
    return std::nullopt;
  }
  const uint32_t words = b.highest / 64 + 1, w = entry / 64;
  uint64_t word;
  memcpy(&word, p_.data() + offset + 8 * size_t{w}, 8);
  if (!(word >> (entry % 64) & 1)) return std::nullopt;
  // The record's position is the number of set bits before it. For entry 130, w is 2: the running
  // count at index 1 covers words 0 and 1, and the bits below bit 2 of word 2 are added.
  const uint32_t before = w == 0 ? 0 : U16(offset + 8 * size_t{words} + 2 + 2 * size_t{w - 1});
  const uint64_t below = (entry % 64) == 0 ? 0 : word & ((uint64_t{1} << (entry % 64)) - 1);
  return b.first + before + static_cast<uint32_t>(std::popcount(below));
}

View::TypeBounds View::GetTypeBounds(uint32_t type_index) const {
  TypeBounds b;
  if (type_index >= type_bounds_count()) return b;
  const uint32_t w0 = U32(type_bounds_ + 8 * size_t{type_index});
  const uint32_t w1 = U32(type_bounds_ + 8 * size_t{type_index} + 4);
  // An empty type returns the default-built bounds, the same answer as for an index past the
  // table.
  if (w0 == 0x00FFFFFFu && w1 == 0xFFFFC000u) return b;
  b.first = w0 & 0xFFFFFF;
  b.highest = w1 >> 16;
  b.count = type_counts_[type_index];
  return b;
}

// Returns the whole key, with the type id in its upper half, for the index-th entry of a type.
// Type ids start at 1, so 0 cannot be a real key and serves for out of range.
uint32_t View::GetEntryId(uint32_t type_index, uint32_t index) const {
  const TypeBounds b = GetTypeBounds(type_index);
  if (index >= b.count) return 0;
  return keys_[b.first + index];
}

// Expands a bag reference taken from an entry's value; type_class must be that value's type, since
// it decides how the items are laid out. Validate has already run ReadBag on these references
// without output.
View::Bag View::DecodeBag(uint32_t reference, uint8_t type_class) const {
  Bag bag;
  Reader r(p_);
  ReadBag(r, bag_pool_ + size_t{reference & ~3u}, uint64_t{bag_pool_} + U32(68), reference & 3,
          type_class, &bag);
  return bag;
}

void View::ForEachFlag(
    const std::function<void(uint32_t, uint32_t, std::string_view)>& f) const {
  if (flags_ == 0) return;
  for (uint32_t i = 0, n = U32(flags_); i < n; ++i) {
    const size_t rec = flags_ + 4 + 12 * size_t{i};
    // Building the view from a bare pointer depends on the terminating NUL that Validate found for
    // each name.
    f(U32(rec), U32(rec + 4), reinterpret_cast<const char*>(p_.data() + flags_ + U32(rec + 8)));
  }
}

void View::ForEachStagedAlias(const std::function<void(uint32_t, uint32_t)>& f) const {
  if (staged_ == 0) return;
  for (uint32_t i = 0, n = U32(staged_); i < n; ++i) {
    f(U32(staged_ + 4 + 8 * size_t{i}), U32(staged_ + 8 + 8 * size_t{i}));
  }
}

void View::ForEachDynamicPackage(const std::function<void(std::string_view, uint32_t)>& f) const {
  if (dynamic_ == 0) return;
  for (uint32_t i = 0, n = U32(dynamic_); i < n; ++i) {
    const size_t rec = dynamic_ + 4 + 8 * size_t{i};
    f(reinterpret_cast<const char*>(p_.data() + dynamic_ + U32(rec + 4)), U32(rec));
  }
}

// One word holds both counts, with targets in the low half and entries in the high half.
uint32_t View::by_name_targets() const { return by_name_ == 0 ? 0 : U32(by_name_ + 4) & 0xFFFF; }
uint32_t View::by_name_entries() const { return by_name_ == 0 ? 0 : U32(by_name_ + 4) >> 16; }

void View::ForEachByNameTarget(
    const std::function<void(std::string_view,
                             std::span<const std::pair<uint32_t, std::string_view>>)>& f) const {
  const uint32_t targets = by_name_targets(), names = by_name_entries();
  const size_t area = by_name_ + 8 + 8 * (size_t{targets} + names);
  auto name = [&](uint32_t ref) {
    return std::string_view(reinterpret_cast<const char*>(p_.data() + area + (ref & 0xFFFFF)),
                            ref >> 20);
  };
  std::vector<std::pair<uint32_t, std::string_view>> entries;
  for (uint32_t t = 0; t < targets; ++t) {
    const size_t rec = by_name_ + 8 + 8 * size_t{t};
    // The vector is reused for the next target, so the span passed to f is valid only during that
    // call.
    entries.clear();
    for (uint32_t k = 0; k < U16(rec + 6); ++k) {
      const size_t e = by_name_ + 8 + 8 * (size_t{targets} + U16(rec + 4) + k);
      entries.emplace_back(U32(e), name(U32(e + 4)));
    }
    f(name(U32(rec)), entries);
  }
}

void View::ForEachOverlayable(
    const std::function<void(uint32_t, std::string_view, std::string_view, uint32_t)>& f) const {
  if (overlayable_ == 0) return;
  const size_t s = overlayable_;
  const uint32_t pairs = U32(s), policies = U32(s + 4), runs = U32(s + 8);
  auto text = [&](uint32_t offset) {
    return std::string_view(reinterpret_cast<const char*>(p_.data() + s + offset));
  };
  // Calls f once for each record of a run, not once per run: first 4 and count 3 report records 4,
  // 5 and 6 with the same pair of strings and the same policy word.
  for (uint32_t i = 0; i < runs; ++i) {
    const size_t run = s + 12 + 8 * (size_t{pairs} + policies) + 4 * size_t{i};
    const size_t policy = s + 12 + 8 * size_t{pairs} + 8 * size_t{p_[run + 3]};
    const uint32_t pair = U32(policy + 4);
    for (uint32_t k = 0; k < p_[run + 2]; ++k) {
      f(U16(run) + k, text(U32(s + 12 + 8 * size_t{pair})), text(U32(s + 16 + 8 * size_t{pair})),
        U32(policy));
    }
  }
}

bool View::EnsureGlobalStringPoolLoaded() {
  // Success is remembered, while a failure is not, so a later call tries again.
  if (strings_) return true;
  const uint16_t index = U16(40);
  if (table_ == nullptr || index == 0xFFFF) return false;
  const size_t d = descriptors_ + 24 * size_t{index};
  auto pool = std::make_unique<ResStringPool>();
  const auto* base = static_cast<const uint8_t*>(table_->getBuffer(true));
  // The descriptor's offset and size were checked against this table's length in Validate.
  if (base == nullptr || pool->setTo(base + U32(d + 8), U32(d + 4)) != kResNoError) return false;
  strings_ = std::move(pool);
  return true;
}

// Null until EnsureGlobalStringPoolLoaded has returned true.
const ResStringPool* View::global_string_pool() const { return strings_.get(); }

}  // namespace korvane
