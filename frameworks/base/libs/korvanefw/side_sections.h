// The side sections of the resource-table chunk, built from the sorted entry
// records and the package chunks of the cached package. Each writes nothing
// when its section is absent, and returns false with the warning that makes
// the whole chunk skip when a limit is hit; a section whose offsets would
// not fit the payload's 32-bit fields is one of them.
//
//   overlayable   u32 pairs N, u32 policies P, u32 runs R; N {u32 name,
//                 u32 actor}; P {u32 flags, u32 pair}; R {u16 first record,
//                 u8 count, u8 policy}; the strings (offsets from the start)
//   flags         u32 count; {u32 index, u32 status, u32 name offset}; names
//   staged        u32 count; {u32 staged id, u32 finalized id}, ascending
//   by-name       u32 size, u32 entries << 16 | targets; targets {u32 name
//                 length << 20 | offset, u16 first entry, u16 count};
//                 entries {u32 value, u32 name}; the string area
//   dynamic       u32 count; {u32 package id, u32 name offset}; names
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvanefw/bnd_assets.h"

namespace korvane {

using PackageChunks = std::span<const LoadedPackage* const>;

bool BuildOverlayableSection(PackageChunks chunks, uint8_t package_id,
                             std::span<const uint32_t> keys, std::vector<uint8_t>* out,
                             std::string* warning);
bool BuildFlagBlock(const BndAssets& assets, std::vector<uint8_t>* out, std::string* warning);
bool BuildStagedAliases(PackageChunks chunks, std::vector<uint8_t>* out, std::string* warning);
bool BuildByNameMap(PackageChunks chunks, std::vector<uint8_t>* out, std::string* warning);
bool BuildDynamicPackageMap(PackageChunks chunks, std::vector<uint8_t>* out,
                            std::string* warning);

// Every offset and count a section holds is below its size, so one check of
// the size (against `limit`, the 32-bit fields' reach) covers them all.
bool SectionFitsOffsets(size_t size, std::string_view section, std::string* warning,
                        uint64_t limit = UINT32_MAX);

}  // namespace korvane
