/*
 * Assigns payload offsets by walking the sections in file order with a running 64-bit end
 * position. Placer adds up sizes and notes the first value above 32 bits, while LayoutPayload
 * fixes the order and checks the counts that the header stores. Offsets are meaningful only if the
 * final ok() check passes, so a failed layout is dropped whole.
 */
#include "payload_layout.h"

#include <algorithm>

#include "korvane-format/format.h"

namespace korvane {
namespace {

constexpr uint64_t kLimit = UINT32_MAX;

uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// Places sections one after another, remembering the first thing that
// overflows the format's 32 bits.
class Placer {
 public:
  explicit Placer(std::string* warning) : warning_(warning) {}

  // A section of `size` bytes at the next multiple of 8 (or directly after
  // the previous one).
  uint32_t Place(const char* what, uint64_t size, bool aligned = true) {
    // The padding is added before the start is taken: after an end of 91 an aligned section starts
    // at 96, an unaligned one at 91.
    if (aligned) end_ = Align8(end_);
    const uint64_t start = end_;
    end_ += size;
    Check(what, end_);
    return static_cast<uint32_t>(start);
  }
  // A count the header stores in 32 bits.
  void Count(const char* what, uint64_t value) { Check(what, value); }
  uint64_t end() const { return end_; }
  bool ok() const { return ok_; }

 private:
  void Check(const char* what, uint64_t value) {
    // Sizes are at most 2^40 or so, so their sums never wrap 64 bits.
    if (!ok_ || value <= kLimit) return;
    // Later overflows follow from the first, so the warning keeps naming the section that crossed
    // the limit.
    ok_ = false;
    *warning_ = fmt::format("Skipping resource cache: {} reaches byte {} beyond the 32-bit "
                            "offset limit", what, value);
  }

  std::string* warning_;
  uint64_t end_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<PayloadLayout> LayoutPayload(const PayloadSizes& s, std::string* warning) {
  Placer p(warning);
  PayloadLayout l;
  p.Place("header", kResourceCacheHeaderSize, false);
  p.Place("package name", s.name_length + 1, false);
  p.Count("package name length", s.name_length);
  l.key_pool = p.Place("key pool", s.key_pool);
  l.entries = p.Place("entry records", s.entries * 8);
  p.Count("entry record count", s.entries);
  // Needs no padding: records are 8 bytes long, so the table starts on a multiple of 8 for either
  // index width.
  l.key_index = p.Place("key-index table", s.entries * s.key_index_width, false);
  l.configs = p.Place("configurations", s.configs * 64);
  p.Count("configuration count", s.configs);
  l.config_sets = p.Place("configuration-set pool", s.config_sets * 2);
  p.Count("configuration-set pool size", s.config_sets);
  l.overflow = p.Place("overflow pool", s.overflow);
  l.bag_pool = p.Place("bag pool", s.bag_pool);
  l.descriptors = p.Place("string-pool descriptors", s.descriptors * 24);
  p.Count("descriptor count", s.descriptors);
  l.type_bounds = p.Place("type bounds", s.type_bounds * 8);
  p.Count("type bounds count", s.type_bounds);
  if (s.sub_packages > 0) {
    l.sub_packages = p.Place("sub-package records", s.sub_packages * 8);
    // Type ids run from 1 to 255, so one byte per type never needs more than 255.
    l.type_table_size = static_cast<uint32_t>(std::min<uint64_t>(s.type_bounds, 255));
    l.type_table = p.Place("type-to-sub-package table", l.type_table_size, false);
  }
  auto optional = [&p](const char* what, uint64_t size) {
    // Zero can mark an absent section because the header occupies offset 0.
    return size == 0 ? 0u : p.Place(what, size);
  };
  l.overlayable = optional("overlayable section", s.overlayable);
  l.flags = optional("feature-flag block", s.flags);
  l.staged = optional("staged aliases", s.staged);
  l.by_name = optional("ByName map", s.by_name);
  l.dynamic = optional("dynamic package map", s.dynamic);
  const uint64_t total = Align8(p.end());
  // Checked again after rounding, since the tail padding alone can push the total past the limit.
  p.Count("payload size", total);
  if (!p.ok()) return std::nullopt;
  l.total = static_cast<uint32_t>(total);
  return l;
}

}  // namespace korvane
