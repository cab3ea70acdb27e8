// Resource tables and packages for the resource-table chunk's tests,
// benchmarks and demos.
//
//   restest::WritePackage(path, restest::SamplePackageFiles());
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "korvanefw_testing/table_builder.h"

namespace korvane::restest {

inline constexpr uint8_t kSamplePackageId = 0x7f;

// A table with every kind of resource the cache encodes: translated and
// mixed-type strings, compact entries, styles with parents, arrays, plurals,
// attributes, mipmaps, sparse and bitmap-indexed types, feature flags,
// overlayables, staged aliases, by-name targets and dynamic references.
// `variant` changes a few values so that packages differ.
TableBuilder SampleTable(uint32_t variant = 0, std::string name = "com.example.app",
                         uint8_t package_id = kSamplePackageId);

// The ids SampleTable's manifest links, and the members of its overlayable.
std::vector<uint32_t> SampleLinkedIds();
std::vector<uint32_t> SampleOverlayableIds();

// A manifest and a layout it references, both compiled.
std::map<std::string, std::string> SamplePackageFiles(uint32_t variant = 0,
                                                      std::string name = "com.example.app");

// A large table: `entries` resources of one string type with values in
// `configs` locale configurations (most of them translated), plus a style
// type with one bag per ten entries.
TableBuilder LargeTable(uint32_t entries, uint32_t configs);

}  // namespace korvane::restest
