// Feeds arbitrary bytes to the reader of the package cache's resource-table
// payload, then reads everything it accepted: every record in every
// configuration, every bag, every key looked up through the type bounds,
// and every side section.
#include <stddef.h>
#include <stdint.h>

#include "korvanefw/resource_cache_view.h"

using View = korvane::BndAssets::ResourceCacheView;

// An input the view refuses ends the run at once. For an accepted one, the loops take their limits
// from the view's own counts, so an index that fails inside them points to a count or offset that
// Create let through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<View> view = View::Create({data, size}, nullptr, /*copy=*/true);
  if (!view) return 0;
  volatile uint32_t sink = 0;
  sink = sink + view->package_name().size() + view->config_count();
  for (uint32_t i = 0; i < view->entry_count(); ++i) {
    const View::Entry entry = view->GetEntry(i);
    // Looking up a record's key must lead back to the same index. Two accepted records with equal
    // keys would break this, as one key cannot answer both 2 and 3. The trap turns a wrong answer
    // into a crash that the fuzzer reports.
    if (view->FindEntry(entry.key) != i) __builtin_trap();
    for (const View::Value& v : entry.values) {
      sink = sink + view->config(v.config).size + v.data;
      // Only values that pass this test have their data handed to DecodeBag; inline attributes and
      // placeholders are read as plain numbers above.
      if (entry.bag && !entry.inline_attribute && !v.placeholder) {
        for (const auto& item : view->DecodeBag(v.data, v.type).items) sink = sink + item.name;
      }
    }
  }
  for (uint32_t t = 0; t < view->type_bounds_count(); ++t) {
    const View::TypeBounds b = view->GetTypeBounds(t);
    for (uint32_t k = 0; k < b.count; ++k) sink = sink + view->GetEntryId(t, k);
    // Bounds are indexed from 0 but type ids start at 1, so index 0 asks for type 1.
    sink = sink + view->sub_package_of_type(static_cast<uint8_t>(t + 1));
  }
  for (uint32_t p = 0; p < view->package_chunks(); ++p) sink = sink + view->sub_package_type_id_offset(p);
  view->ForEachFlag([&](uint32_t i, uint32_t s, std::string_view n) { sink = sink + i + s + n.size(); });
  view->ForEachStagedAlias([&](uint32_t a, uint32_t b) { sink = sink + a + b; });
  view->ForEachDynamicPackage([&](std::string_view n, uint32_t id) { sink = sink + id + n.size(); });
  // Each target carries its own list of value and name pairs, hence the inner loop.
  view->ForEachByNameTarget([&](std::string_view t, auto entries) {
    sink = sink + t.size();
    for (const auto& [value, name] : entries) sink = sink + value + name.size();
  });
  view->ForEachOverlayable([&](uint32_t r, std::string_view n, std::string_view a, uint32_t f) {
    sink = sink + r + n.size() + a.size() + f;
  });
  return 0;
}
