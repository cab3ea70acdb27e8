/*
 * Serialises the optional side data of one cached package into byte sections, with one independent
 * builder per section. Each builder clears `out`, gathers its items from the package chunks (flags
 * come from the assets instead), and writes a header, fixed-size tables and any names. Tables that
 * point at names are reserved first and patched as the names are appended, except in the by-name
 * map, which joins separately built buffers. True with an empty `out` means the section is absent.
 * After false, `out` must be ignored, since it can already hold bytes.
 */
#include "side_sections.h"

#include <string.h>

#include <algorithm>
#include <map>

#include "byte_writer.h"
#include "korvane-format/format.h"

namespace korvane {
namespace {


// A by-name reference keeps the length in its upper 12 bits and the offset in its lower 20, hence
// at most 4095 bytes per name and a start below 0x100000.
constexpr size_t kByNameMaxName = 4095;
constexpr size_t kByNameStringArea = 0x100000;

}  // namespace

bool SectionFitsOffsets(size_t size, std::string_view section, std::string* warning,
                        uint64_t limit) {
  // The check runs on the finished section, so an offset cast to 32 bits may already have wrapped;
  // the size is then over the limit too and the section is rejected. A size equal to the limit
  // passes.
  if (uint64_t{size} <= limit) return true;
  *warning = fmt::format("Skipping resource cache: {} section size {} exceeds 32-bit offset limit",
                         section, size);
  return false;
}

// Links records to overlayables in two steps: a run names a policy, and a policy names a
// name/actor pair. `keys` must be in the final record order, because runs store positions in it
// rather than resource ids. If a chunk defines an overlayable but no key belongs to one, the
// section is still written, without policies or runs.
bool BuildOverlayableSection(PackageChunks chunks, uint8_t package_id,
                             std::span<const uint32_t> keys, std::vector<uint8_t>* out,
                             std::string* warning) {
  out->clear();
  if (std::none_of(chunks.begin(), chunks.end(),
                   [](const LoadedPackage* p) { return p->DefinesOverlayable(); })) {
    return true;
  }
  // A run stores its first record in 16 bits; with at most 65535 keys the highest position is
  // 65534, so the cast below loses nothing.
  if (keys.size() > 0xFFFF) {
    *warning = fmt::format("Skipping resource cache: {} cached entries exceed overlayable 16-bit "
                           "index limit", keys.size());
    return false;
  }
  struct Pair {
    std::string_view name, actor;
    bool operator==(const Pair&) const = default;
  };
  struct Policy {
    uint32_t flags, pair;
    bool operator==(const Policy&) const = default;
  };
  struct Run {
    uint16_t first;
    uint8_t count, policy;
  };
  std::vector<Pair> pairs;
  auto pair_index = [&pairs](const OverlayableInfo& info) {
    const Pair p{info.name, info.actor};
    auto it = std::find(pairs.begin(), pairs.end(), p);
    if (it != pairs.end()) return static_cast<uint32_t>(it - pairs.begin());
    pairs.push_back(p);
    return static_cast<uint32_t>(pairs.size() - 1);
  };
  // Registering the pairs up front numbers them by chunk order, whichever keys are cached. The key
  // loop then finds its pair already present.
  for (const LoadedPackage* chunk : chunks) {
    for (const OverlayableInfo& info : chunk->GetOverlayableInfos()) pair_index(info);
  }
  std::vector<Policy> policies;
  std::vector<Run> runs;
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key is type id << 16 | entry index: package 0x7f with key 0x00010005 gives 0x7f010005.
    const uint32_t resid = uint32_t{package_id} << 24 | keys[i];
    const OverlayableSet* found = nullptr;
    const LoadedPackage* owner = nullptr;
    // The first matching set wins, in chunk order and then set order. The owning chunk is kept
    // because `info_index` counts within that chunk's infos.
    for (const LoadedPackage* chunk : chunks) {
      for (const OverlayableSet& set : chunk->GetOverlayableSets()) {
        if (set.Contains(resid)) {
          found = &set;
          owner = chunk;
          break;
        }
      }
      if (found) break;
    }
    if (!found) continue;
    const Policy policy{found->policy_flags,
                        pair_index(owner->GetOverlayableInfos()[found->info_index])};
    auto it = std::find(policies.begin(), policies.end(), policy);
    if (it == policies.end()) {
      // With 255 policies the highest index is 254, which fits the run's 8-bit field.
      if (policies.size() == 255) {
        *warning = fmt::format("Skipping resource cache: overlayable policy index {} exceeds "
                               "8-bit limit", policies.size());
        return false;
      }
      policies.push_back(policy);
      it = policies.end() - 1;
    }
    const auto policy_index = static_cast<uint8_t>(it - policies.begin());
    // A run grows only while the records are adjacent, share a policy and the 8-bit count has
    // room. 300 adjacent records of one policy become {first 0, count 255} and {first 255, count
    // 45}; a record outside all sets also ends the run.
    if (!runs.empty() && runs.back().policy == policy_index &&
        runs.back().first + runs.back().count == i && runs.back().count < 255) {
      ++runs.back().count;
    } else {
      runs.push_back(Run{static_cast<uint16_t>(i), 1, policy_index});
    }
  }
  Put32(out, static_cast<uint32_t>(pairs.size()));
  Put32(out, static_cast<uint32_t>(policies.size()));
  Put32(out, static_cast<uint32_t>(runs.size()));
  // Name offsets are known only once the policies and runs are in place, so the pair slots are
  // filled last. With one pair, policy and run, the first name lies at 12 + 8 + 8 + 4 = 32.
  const size_t pair_table = out->size();
  out->resize(out->size() + 8 * pairs.size());
  for (const Policy& p : policies) {
    Put32(out, p.flags);
    Put32(out, p.pair);
  }
  for (const Run& r : runs) {
    Put16(out, r.first);
    out->push_back(r.count);
    out->push_back(r.policy);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    Set32(out, pair_table + 8 * i, static_cast<uint32_t>(out->size()));
    PutName(out, pairs[i].name);
    Set32(out, pair_table + 8 * i + 4, static_cast<uint32_t>(out->size()));
    PutName(out, pairs[i].actor);
  }
  return SectionFitsOffsets(out->size(), "overlayable", warning);
}

bool BuildFlagBlock(const BndAssets& assets, std::vector<uint8_t>* out, std::string* warning) {
  out->clear();
  struct Flag {
    uint32_t index, status;
    std::string_view name;
  };
  std::vector<Flag> flags;
  assets.ForEachFlag([&](uint32_t index, std::string_view name) {
    // A flag whose status is not available is stored with status 2, so it still gets a row.
    const auto status = assets.GetFlagStatus(index);
    flags.push_back({index, status ? static_cast<uint32_t>(*status) : 2u, name});
  });
  if (flags.empty()) return true;
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag& a, const Flag& b) { return a.index < b.index; });
  Put32(out, static_cast<uint32_t>(flags.size()));
  // Offsets count from the section start: with two flags the table covers bytes 4 to 27 and the
  // first name is at 28.
  const size_t table = out->size();
  out->resize(table + 12 * flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    Set32(out, table + 12 * i, flags[i].index);
    Set32(out, table + 12 * i + 4, flags[i].status);
    Set32(out, table + 12 * i + 8, static_cast<uint32_t>(out->size()));
    PutName(out, flags[i].name);
  }
  return SectionFitsOffsets(out->size(), "feature-flag", warning);
}

bool BuildStagedAliases(PackageChunks chunks, std::vector<uint8_t>* out, std::string* warning) {
  out->clear();
  std::vector<StagedAlias> aliases;
  for (const LoadedPackage* chunk : chunks) {
    aliases.insert(aliases.end(), chunk->GetStagedAliases().begin(),
                   chunk->GetStagedAliases().end());
  }
  if (aliases.empty()) return true;
  // Aliases with the same staged id are all kept, in chunk order, since the sort is stable and
  // nothing is merged.
  std::stable_sort(aliases.begin(), aliases.end(), [](const auto& a, const auto& b) {
    return a.staged_resid < b.staged_resid;
  });
  Put32(out, static_cast<uint32_t>(aliases.size()));
  for (const StagedAlias& a : aliases) {
    Put32(out, a.staged_resid);
    Put32(out, a.finalized_resid);
  }
  return SectionFitsOffsets(out->size(), "staged-alias", warning);
}

bool BuildByNameMap(PackageChunks chunks, std::vector<uint8_t>* out, std::string* warning) {
  out->clear();
  // Targets by name: byte order, a prefix first; same-named targets merge.
  std::map<std::string_view, std::vector<const ByNameTarget::Entry*>> targets;
  size_t total = 0;
  for (const LoadedPackage* chunk : chunks) {
    for (const ByNameTarget& target : chunk->GetByNameTargets()) {
      // The lookup creates the target even if it has no entries, so it is still written, with
      // count 0. Map keys and entry pointers refer to the chunks' data, which must stay in place
      // until the tables are built.
      auto& entries = targets[target.name];
      for (const ByNameTarget::Entry& entry : target.entries) {
        if (entry.name.size() >= kByNameMaxName + 1) {
          *warning = fmt::format("Skipping resource cache: ByNameMap entry '{}' exceeds max "
                                 "string length", entry.name);
          return false;
        }
        entries.push_back(&entry);
        ++total;
      }
    }
  }
  if (targets.empty()) return true;
  if (targets.size() > 0xFFFF) {
    *warning = fmt::format("Skipping resource cache: ByNameMap target count {} exceeds 16-bit "
                           "limit", targets.size());
    return false;
  }
  // The bound on the total also keeps every target's first entry index and count within their
  // 16-bit fields.
  if (total > 0xFFFF) {
    *warning = fmt::format("Skipping resource cache: ByNameMap total entries {} exceeds 16-bit "
                           "limit", total);
    return false;
  }
  // The string area: each target's name, then its entries' names.
  std::vector<uint8_t> strings;
  // Appends a name and packs its reference, with the offset relative to the string area, not the
  // section. A 15-byte name at offset 0 gives 0x00F00000. Only the start must be below the area
  // limit, so the last name may run past it. On failure nothing is appended.
  auto reference = [&strings](std::string_view name, uint32_t* out_ref) {
    if (name.size() > kByNameMaxName || strings.size() >= kByNameStringArea) return false;
    *out_ref = static_cast<uint32_t>(name.size() << 20 | strings.size());
    PutName(&strings, name);
    return true;
  };
  std::vector<uint8_t> target_table, entry_table;
  uint32_t first = 0;
  for (auto& [name, entries] : targets) {
    uint32_t ref;
    if (!reference(name, &ref)) {
      *warning = fmt::format("Skipping resource cache: ByNameMap target package '{}' exceeds "
                             "string pool offset/length bounds", name);
      return false;
    }
    Put32(&target_table, ref);
    Put16(&target_table, static_cast<uint16_t>(first));
    Put16(&target_table, static_cast<uint16_t>(entries.size()));
    // Orders entries merged from several chunks by value within their target; equal values keep
    // chunk order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->value < b->value; });
    for (const ByNameTarget::Entry* entry : entries) {
      if (!reference(entry->name, &ref)) {
        *warning = fmt::format("Skipping resource cache: ByNameMap entry '{}' exceeds string "
                               "pool offset/length bounds", entry->name);
        return false;
      }
      Put32(&entry_table, entry->value);
      Put32(&entry_table, ref);
    }
    first += static_cast<uint32_t>(entries.size());
  }
  // The size includes the 8-byte header: one target with two entries takes 8 + 8 + 16 = 32 bytes
  // before the strings. The limits above keep the sum far below 32 bits, so no further size check
  // is needed.
  const size_t size = 8 + target_table.size() + entry_table.size() + strings.size();
  Put32(out, static_cast<uint32_t>(size));
  Put32(out, static_cast<uint32_t>(total << 16 | targets.size()));
  out->insert(out->end(), target_table.begin(), target_table.end());
  out->insert(out->end(), entry_table.begin(), entry_table.end());
  out->insert(out->end(), strings.begin(), strings.end());
  return true;
}

bool BuildDynamicPackageMap(PackageChunks chunks, std::vector<uint8_t>* out,
                            std::string* warning) {
  out->clear();
  // Entries keep chunk order and repeats are not merged. With two entries the first name is at 4 +
  // 2 * 8 = 20.
  std::vector<const DynamicPackageEntry*> entries;
  for (const LoadedPackage* chunk : chunks) {
    for (const DynamicPackageEntry& e : chunk->GetDynamicPackageMap()) entries.push_back(&e);
  }
  if (entries.empty()) return true;
  Put32(out, static_cast<uint32_t>(entries.size()));
  const size_t table = out->size();
  out->resize(table + 8 * entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Set32(out, table + 8 * i, entries[i]->package_id);
    Set32(out, table + 8 * i + 4, static_cast<uint32_t>(out->size()));
    PutName(out, entries[i]->package_name);
  }
  return SectionFitsOffsets(out->size(), "dynamic package map", warning);
}

}  // namespace korvane
