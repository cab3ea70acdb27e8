/*
 * Builds, checks and prints the resource-table chunk of a package cache. WriteChunk loads the
 * table, registers configurations and string pools, encodes either the whole table or the
 * resources the manifest reaches, sorts the records by key, derives the side sections from the
 * sorted keys and has Assemble copy everything into one zero-filled string. These steps share a
 * CacheBuilder kept in the worker's context, and their order matters because later steps use
 * indexes and sizes fixed by earlier ones. IsChunkUpToDate compares the stored flag statuses with
 * fresh answers, and AnalyzeChunk prints a stored chunk through the resource library's view.
 */
#include "rescache/resource_chunk_handler.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache/context_types.h"
#include "cache_builder.h"
#include "korvane-base/logging.h"
#include "korvane-base/properties.h"
#include "korvane-format/format.h"
#include "korvanefw/asset_manager.h"
#include "korvanefw/resource_cache_view.h"
#include "payload_layout.h"
#include "rescache/manifest_scan.h"
#include "side_sections.h"
#include "zip_chunk_handler.h"

// Pairs with the extern template declaration in the header, which keeps other translation units
// from instantiating this tag themselves.
template struct korvane::bndcache::ChunkOperationContext::TypeTag<korvane::ResourceCacheOptions>;

namespace korvane {
namespace {

using bndcache::BndCache;
using bndcache::BndCacheWriter;
using bndcache::ChunkOperationContext;
using bndcache::ChunkType;
using bndcache::ZipArchivePtr;

constexpr char kLogSource[] = "frameworks/base/libs/korvanefw/ResourceChunkHandler";
constexpr uint32_t kPropertyFlags = 0x290;
constexpr uint32_t kScanDepth = 5;
constexpr uint16_t kNoPool = 0xFFFF;

// The builder's slot in a worker's context. Its type is private to this
// file, so its tag is too: no other library can reach a worker's scratch.
struct WorkerBuilder {
  CacheBuilder builder;
};

// Every skip is one WARNING line, recorded as coming from the handler.
void Skip(const std::string& message) {
  if (!base::ShouldLog(base::WARNING, nullptr)) return;
  base::LogMessage(kLogSource, __LINE__, base::WARNING, nullptr, 0).stream() << message;
}

// An option in the context wins even when it is false. Otherwise the persist property decides,
// then the debug property, and with neither set the full cache is built.
bool WantFullCache(const ChunkOperationContext& context) {
  if (const ResourceCacheOptions* options = context.Find<ResourceCacheOptions>()) {
    return options->full_resource_cache;
  }
  return base::GetBoolProperty(
      "persist.debug.bnd_cache.full_resource_cache",
      base::GetBoolProperty("debug.bnd_cache.full_resource_cache", true));
}

// The package's table asset loaded through the archive the zip handler
// parked in the context, else through one opened here. 0 with null assets
// when the package has no table.
int LoadAssets(const std::string& path, ChunkOperationContext& context,
               std::shared_ptr<BndAssets>* out) {
  ZipEntry64 entry;
  ZipArchiveHandle archive = nullptr;
  bool own = false;
  if (const ZipArchivePtr* parked = context.FindLocal<ZipArchivePtr>(); parked && *parked) {
    archive = parked->get();
    const int32_t found = FindEntry(archive, kResourcesTableName, &entry);
    // The parked archive belongs to the context, so these early returns leave it open, unlike the
    // branch below, which closes the handle it opened.
    if (found == kZipEntryNotFound) return 0;
    if (found != kZipSuccess) return -EINVAL;
  } else {
    if (OpenArchive(path.c_str(), &archive) != kZipSuccess || archive == nullptr) {
      // OpenArchive can hand back a handle even when it fails, and that handle still has to be
      // closed.
      if (archive != nullptr) CloseArchive(archive);
      return -EINVAL;
    }
    const int32_t found = FindEntry(archive, kResourcesTableName, &entry);
    if (found != kZipSuccess) {
      CloseArchive(archive);
      return found == kZipEntryNotFound ? 0 : -EINVAL;
    }
    // From here on this function no longer closes the handle; the flag goes to LoadFromHandle
    // together with the archive.
    own = true;
  }
  const FeatureFlagResolver* resolver = context.Find<FeatureFlagResolver>();
  std::shared_ptr<BndAssets> assets = BndAssets::LoadFromHandle(
      archive, path, resolver ? *resolver : FeatureFlagResolver(), kPropertyFlags, own);
  if (!assets) return -EINVAL;
  assets->EnsureFullBndLoaded();
  if (assets->GetLoadedRtbl() == nullptr) return -EINVAL;
  assets->ResolveFlags();
  *out = std::move(assets);
  return 0;
}

// The chunks one payload may merge: one package, no type twice.
bool CheckPackageChunks(const std::string& path, const LoadedRtbl& table) {
  const auto& chunks = table.GetPackages();
  // The header stores the chunk count in one byte and the type table stores a chunk's ordinal in
  // one byte, so 255 is the largest count that fits.
  if (chunks.size() > 255) {
    Skip(fmt::format("Skipping resource cache for '{}': {} package chunks exceed the sub-package "
                     "limit", path, chunks.size()));
    return false;
  }
  if (chunks.size() < 2) return true;
  const LoadedPackage& primary = *chunks[0];
  bool seen[256] = {};
  for (const auto& chunk : chunks) {
    if (chunk->GetPackageId() != primary.GetPackageId() ||
        chunk->GetPackageName() != primary.GetPackageName()) {
      Skip(fmt::format("Skipping resource cache for '{}': package chunk '{}' (0x{:x}) differs "
                       "from primary package '{}' (0x{:x})",
                       path, chunk->GetPackageName(), unsigned{chunk->GetPackageId()},
                       primary.GetPackageName(), unsigned{primary.GetPackageId()}));
      return false;
    }
    for (unsigned type_id = 1; type_id <= 255; ++type_id) {
      if (!chunk->HasTypeId(static_cast<uint8_t>(type_id))) continue;
      // The type table has one slot per type, so a second chunk with the same type would overwrite
      // the first one's ordinal in RegisterPools.
      if (seen[type_id]) {
        Skip(fmt::format("Skipping resource cache for '{}': type 0x{:x} is defined by several "
                         "package chunks", path, type_id));
        return false;
      }
      seen[type_id] = true;
    }
  }
  return true;
}

// One match is enough: the path, a package id of 0x01 or the package name. WriteChunk then skips
// the manifest scan and encodes the whole table.
bool IsFrameworkPackage(const std::string& path, const LoadedRtbl& table) {
  if (path.find("framework-res") != std::string::npos) return true;
  for (const auto& chunk : table.GetPackages()) {
    if (chunk->GetPackageId() == 0x01 || chunk->GetPackageName() == "korvane") return true;
  }
  return false;
}

// Calls `fn(absolute type index, spec)` for every type the chunk has.
template <typename Fn>
void ForEachType(const LoadedPackage& chunk, Fn&& fn) {
  for (size_t relative = 0; relative < chunk.TypeSpecSlots(); ++relative) {
    const size_t type_index = relative + chunk.GetTypeIdOffset();
    // A type id is the index plus one and must fit 8 bits, so 254 is the last usable index. Slots
    // are relative to the chunk: slot 2 in a chunk with offset 3 is type index 5, type id 6.
    if (type_index > 254) break;
    if (const TypeSpec* spec = chunk.GetTypeSpecByTypeIndex(relative)) fn(type_index, *spec);
  }
}

// The chunk's type names are stored relative to its type id offset, which is why the offset is
// subtracted. A type without a readable name counts as non-mipmap.
bool IsMipmap(const LoadedPackage& chunk, size_t type_index) {
  const auto name = chunk.GetTypeStringPool()->string8ObjectAt(type_index - chunk.GetTypeIdOffset());
  return name && *name == "mipmap";
}

// Configurations of every type chunk: the non-mipmap types first, so the
// mipmap-only configurations end the table.
void RegisterConfigurations(std::span<const LoadedPackage* const> chunks, CacheBuilder& b) {
  for (const bool mipmap : {false, true}) {
    for (const LoadedPackage* chunk : chunks) {
      ForEachType(*chunk, [&](size_t type_index, const TypeSpec& spec) {
        if (IsMipmap(*chunk, type_index) != mipmap) return;
        for (const ResTable_type* type : spec.type_entries) b.encoder.pools().GetOrAddConfig(type->config);
      });
    }
    // Taken between the two passes, when only non-mipmap types have been registered.
    // Configurations from this index on were added by mipmap types alone.
    if (!mipmap) b.non_mipmap_configs = static_cast<uint16_t>(b.encoder.pools().configs().size());
  }
}

struct PoolIndexes {
  uint16_t global = kNoPool, type_names = kNoPool, keys = kNoPool;
};

// The global pool is added first, then the type names and keys of the chunks in order. The first
// chunk's indexes go to the header and the others to sub_packages, so sub_packages[k] describes
// chunk k + 1. Without a table base there is nothing to measure offsets from, and the indexes stay
// at kNoPool.
PoolIndexes RegisterPools(const LoadedRtbl& table, const void* base,
                          std::span<const LoadedPackage* const> chunks, CacheBuilder& b) {
  PoolIndexes primary;
  auto add = [&](const ResStringPool* pool) {
    return base ? b.descriptors.Add(pool, base, &b.capacity_exceeded) : kNoPool;
  };
  primary.global = add(table.GetStringPool());
  for (size_t ordinal = 0; ordinal < chunks.size(); ++ordinal) {
    const LoadedPackage& chunk = *chunks[ordinal];
    ForEachType(chunk, [&](size_t type_index, const TypeSpec&) {
      b.type_to_sub_package[type_index] = static_cast<uint8_t>(ordinal);
    });
    const uint16_t type_names = add(chunk.GetTypeStringPool());
    const uint16_t keys = add(chunk.GetKeyStringPool());
    if (ordinal == 0) {
      primary.type_names = type_names;
      primary.keys = keys;
    } else {
      b.sub_packages.push_back({type_names, keys, chunk.GetTypeIdOffset(), {0, 0, 0}});
    }
  }
  return primary;
}

void EncodeAll(const BndAssets& assets, const LoadedRtbl& table,
               std::span<const LoadedPackage* const> chunks, uint8_t package_id, CacheBuilder& b) {
  size_t total = 0;
  for (const LoadedPackage* chunk : chunks) {
    ForEachType(*chunk, [&](size_t, const TypeSpec& spec) { total += spec.entry_count(); });
  }
  b.encoder.records().reserve(total);
  const bool single = chunks.size() == 1;
  // A single chunk yields each type and entry pair once in this loop, so no key check is
  // requested; merged chunks are encoded with the check by key.
  const DedupPolicy policy = single ? DedupPolicy::kNone : DedupPolicy::kByKey;
  for (const LoadedPackage* chunk : chunks) {
    ForEachType(*chunk, [&](size_t type_index, const TypeSpec&) {
      const TypeSpec* spec = b.encoder.EnsurePrecomputedTypeSpec(*chunk, type_index, true);
      if (spec == nullptr) return;
      // The cap keeps the entry index within 16 bits; the highest entry encoded here is 0xFFFE.
      const uint32_t count = std::min<uint32_t>(spec->entry_count(), 0xFFFF);
      for (uint32_t e = 0; e < count; ++e) {
        b.encoder.ProcessSingleResource(assets, table, package_id, single,
                                        static_cast<uint8_t>(type_index + 1),
                                        static_cast<uint16_t>(e), policy);
      }
    });
  }
}

// One resource id, looked up in whichever chunk holds its type.
void EncodeOne(const BndAssets& assets, const LoadedRtbl& table,
               std::span<const LoadedPackage* const> chunks, uint8_t package_id, uint32_t resid,
               CacheBuilder& b) {
  const uint8_t type_id = get_type_id(resid);
  const uint16_t entry = get_entry_id(resid);
  // Ids from the manifest may belong to other packages, such as the framework, and these are
  // dropped. Type 0 is dropped too, since type_id - 1u would wrap around.
  if (get_package_id(resid) != package_id || type_id == 0) return;
  for (const LoadedPackage* chunk : chunks) {
    if (!chunk->HasTypeId(type_id)) continue;
    const TypeSpec* spec = b.encoder.EnsurePrecomputedTypeSpec(*chunk, type_id - 1u, false);
    // An id may name an entry beyond the end of its type, as references are taken from files
    // unchecked. Such an id adds no record.
    if (spec == nullptr || spec->entry_count() <= entry) continue;
    // The same id can arrive twice, once from the manifest scan and once from an overlayable set,
    // so duplicates are checked by key even with a single chunk.
    b.encoder.ProcessSingleResource(assets, table, package_id, chunks.size() == 1, type_id, entry,
                                    DedupPolicy::kByKey);
  }
}

void EncodeLinked(const BndAssets& assets, const LoadedRtbl& table,
                  std::span<const LoadedPackage* const> chunks, uint8_t package_id,
                  const ManifestScanResult& scan, CacheBuilder& b) {
  // In id order: the same input always gives the same payload, and each
  // type is prepared once.
  std::vector<uint32_t> ids;
  ids.reserve(scan.linked_resources.size());
  for (const auto& [id, depth] : scan.linked_resources) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) EncodeOne(assets, table, chunks, package_id, id, b);
  for (const LoadedPackage* chunk : chunks) {
    // Overlayable resources are encoded whether or not the manifest reaches them. This runs after
    // the linked ids, so records can end up out of key order until WriteChunk sorts them.
    if (!chunk->DefinesOverlayable()) continue;
    for (const OverlayableSet& set : chunk->GetOverlayableSets()) {
      for (uint32_t id : set.resids) EncodeOne(assets, table, chunks, package_id, id, b);
    }
  }
}

// Side sections and type bounds; false after logging the skip.
bool BuildSideSections(const BndAssets& assets, std::span<const LoadedPackage* const> chunks,
                       uint8_t package_id, CacheBuilder& b) {
  std::string warning;
  if (!BuildOverlayableSection(chunks, package_id, b.keys, &b.overlayable, &warning)) {
    Skip(warning);
    return false;
  }
  if (!BuildFlagBlock(assets, &b.flags, &warning) ||
      !BuildStagedAliases(chunks, &b.staged, &warning) ||
      !BuildByNameMap(chunks, &b.by_name, &warning) ||
      !BuildDynamicPackageMap(chunks, &b.dynamic, &warning)) {
    Skip(warning);
    return false;
  }
  if (!BuildTypeBounds(b.keys, &b.bounds, &b.key_pool)) {
    Skip("Skipping resource cache: key pool size exceeds 22-bit offset limit");
    return false;
  }
  return true;
}

// Copies bytes because `at` need not be aligned for T. There is no bounds check: `out` must
// already have its final size.
template <typename T>
void Put(std::string& out, size_t at, T value) {
  memcpy(out.data() + at, &value, sizeof(T));
}
void PutBytes(std::string& out, size_t at, const void* data, size_t size) {
  // Absent sections come with size 0, and the data pointer of an empty vector may be null, which
  // memcpy does not allow even for zero bytes.
  if (size != 0) memcpy(out.data() + at, data, size);
}

struct HeaderValues {
  PoolIndexes pools;
  uint8_t package_id;
  bool full;
  uint8_t type_id_offset;
  // Borrowed from the loaded package, which has to stay alive until Assemble returns.
  const std::string* name;
};

// Lays the payload out and writes it; false after logging the skip.
bool Assemble(CacheBuilder& b, const HeaderValues& h, std::string* out) {
  ResourceEncoder& enc = b.encoder;
  const std::vector<EntryRecord>& records = enc.records();
  // WriteChunk filled b.key_index using the same test on the same records, so its size equals the
  // record count times the width chosen here. If the two differed, the copy into the payload would
  // not match the space laid out for it.
  const bool wide = KeyIndexIsWide(records);
  PayloadSizes sizes;
  sizes.name_length = h.name->size();
  sizes.key_pool = b.key_pool.size();
  sizes.entries = records.size();
  sizes.key_index_width = wide ? 4 : 2;
  sizes.configs = enc.pools().configs().size();
  sizes.config_sets = enc.pools().config_sets().size();
  sizes.overflow = enc.pools().overflow().size();
  sizes.bag_pool = enc.bag_pool().size();
  sizes.descriptors = b.descriptors.descriptors().size();
  sizes.type_bounds = b.bounds.size();
  sizes.sub_packages = b.sub_packages.size();
  sizes.overlayable = b.overlayable.size();
  sizes.flags = b.flags.size();
  sizes.staged = b.staged.size();
  sizes.by_name = b.by_name.size();
  sizes.dynamic = b.dynamic.size();
  std::string warning;
  const std::optional<PayloadLayout> layout = LayoutPayload(sizes, &warning);
  if (!layout) {
    Skip(warning);
    return false;
  }
  const PayloadLayout& l = *layout;
  std::string& p = *out;
  // The zero fill supplies the name's NUL, the gaps between sections and the tail, so equal input
  // gives equal bytes.
  p.assign(l.total, '\0');
  // The header holds offsets for the type bounds, the bag pool and the optional sections from
  // overlayables on. The other sections are stored as counts only, and their positions follow from
  // the placement rules in LayoutPayload, so a change to the order or alignment there changes the
  // format.
  Put<uint32_t>(p, 0, static_cast<uint32_t>(sizes.entries));
  Put<uint32_t>(p, 4, static_cast<uint32_t>(sizes.key_pool));
  Put<uint32_t>(p, 8, static_cast<uint32_t>(sizes.configs));
  Put<uint32_t>(p, 12, static_cast<uint32_t>(sizes.config_sets));
  Put<uint32_t>(p, 16, static_cast<uint32_t>(sizes.overflow));
  Put<uint32_t>(p, 20, 0);
  Put<uint32_t>(p, 24, static_cast<uint32_t>(sizes.descriptors));
  Put<uint32_t>(p, 28, l.type_bounds);
  Put<uint32_t>(p, 32, static_cast<uint32_t>(sizes.type_bounds));
  Put<uint16_t>(p, 36, h.pools.type_names);
  Put<uint16_t>(p, 38, h.pools.keys);
  Put<uint16_t>(p, 40, h.pools.global);
  Put<uint8_t>(p, 42, h.package_id);
  // Bit 0 marks a full cache and bit 1 the 32-bit key indexes, so a partial cache with wide
  // indexes stores 2 and a full one stores 3.
  Put<uint8_t>(p, 43, static_cast<uint8_t>((h.full ? 1 : 0) | (wide ? 2 : 0)));
  Put<uint32_t>(p, 44, l.overlayable);
  Put<uint32_t>(p, 48, l.flags);
  Put<uint32_t>(p, 52, l.staged);
  Put<uint32_t>(p, 56, l.by_name);
  Put<uint32_t>(p, 60, l.dynamic);
  Put<uint32_t>(p, 64, l.bag_pool);
  Put<uint32_t>(p, 68, static_cast<uint32_t>(sizes.bag_pool));
  Put<uint32_t>(p, 72, static_cast<uint32_t>(sizes.name_length));
  Put<uint8_t>(p, 76, h.type_id_offset);
  // Counts the primary chunk as well: two merged chunks leave one sub-package record and store 2.
  // CheckPackageChunks keeps the sum within a byte.
  Put<uint8_t>(p, 77, static_cast<uint8_t>(1 + b.sub_packages.size()));
  Put<uint16_t>(p, 78, b.non_mipmap_configs);

  PutBytes(p, kResourceCacheHeaderSize, h.name->data(), h.name->size());
  PutBytes(p, l.key_pool, b.key_pool.data(), b.key_pool.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const PayloadEntry e = PackEntryRecord(records[i]);
    // Record i here, element i of the key-index table and key i in b.keys describe the same
    // resource, so the three must keep the same order.
    PutBytes(p, l.entries + 8 * i, &e, sizeof(e));
  }
  PutBytes(p, l.key_index, b.key_index.data(), b.key_index.size());
  PutBytes(p, l.configs, enc.pools().configs().data(), enc.pools().configs().size() * 64);
  PutBytes(p, l.config_sets, enc.pools().config_sets().data().data(), sizes.config_sets * 2);
  PutBytes(p, l.overflow, enc.pools().overflow().data().data(), sizes.overflow);
  PutBytes(p, l.bag_pool, enc.bag_pool().data().data(), sizes.bag_pool);
  PutBytes(p, l.descriptors, b.descriptors.descriptors().data(), sizes.descriptors * 24);
  PutBytes(p, l.type_bounds, b.bounds.data(), sizes.type_bounds * 8);
  if (!b.sub_packages.empty()) {
    PutBytes(p, l.sub_packages, b.sub_packages.data(), b.sub_packages.size() * 8);
    // The table is cut to the number of type bounds, so with 20 bounds the first 20 of its slots
    // are written.
    PutBytes(p, l.type_table, b.type_to_sub_package.data(), l.type_table_size);
  }
  PutBytes(p, l.overlayable, b.overlayable.data(), b.overlayable.size());
  PutBytes(p, l.flags, b.flags.data(), b.flags.size());
  PutBytes(p, l.staged, b.staged.data(), b.staged.size());
  PutBytes(p, l.by_name, b.by_name.data(), b.by_name.size());
  PutBytes(p, l.dynamic, b.dynamic.data(), b.dynamic.size());
  return true;
}

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

int ResourceChunkHandler::WriteChunk(BndCacheWriter& writer, ChunkOperationContext& context) const {
  const std::string& path = writer.bnd_path();
  const bool full_wanted = WantFullCache(context);
  std::shared_ptr<BndAssets> assets;
  // Covers two cases: a negative error is passed on, while 0 with null assets means the package
  // has no table and the write succeeds without a chunk.
  if (const int loaded = LoadAssets(path, context, &assets); loaded != 0 || !assets) return loaded;
  const LoadedRtbl& table = *assets->GetLoadedRtbl();
  if (table.GetPackages().empty() || !CheckPackageChunks(path, table)) return 0;

  WorkerBuilder* slot = context.FindLocal<WorkerBuilder>();
  if (slot == nullptr) slot = &context.Add(WorkerBuilder());
  CacheBuilder* b = &slot->builder;
  // The slot outlives one package when a worker handles several, so what the previous package left
  // in the builder has to go before anything is registered.
  b->Reset();

  std::vector<const LoadedPackage*> chunks;
  for (const auto& chunk : table.GetPackages()) chunks.push_back(chunk.get());
  const LoadedPackage& primary = *chunks[0];
  const uint8_t package_id = primary.GetPackageId();
  const bool framework = package_id == 0x01 || IsFrameworkPackage(path, table);

  const Asset* asset = assets->GetOrOpenResourcesAsset();
  // Descriptor offsets are measured from this address, so the buffer has to be the one the loaded
  // table's pools point into.
  const void* base = asset != nullptr ? asset->getBuffer(true) : nullptr;
  // Has to precede encoding: non_mipmap_configs is read from the size of the shared pool and would
  // also count configurations added by an earlier step.
  RegisterConfigurations(chunks, *b);
  const PoolIndexes pools = RegisterPools(table, base, chunks, *b);

  bool full = true;
  ManifestScanResult scan;
  if (!full_wanted && !framework && package_id != 0) {
    AssetManager2 manager;
    const BndAssets* one[] = {assets.get()};
    // The manager holds this package alone, so references into other packages are not followed
    // through them.
    manager.SetBndAssets(one);
    scan = ScanManifestForLinkedResources(manager, *assets, kScanDepth);
    // Falls back to the whole table when the scan found nothing, because a partial cache would
    // then hold no resource the manifest uses, and for splits and overlays.
    full = scan.linked_resources.empty() || scan.split_or_overlay;
  }
  if (full) {
    EncodeAll(*assets, table, chunks, package_id, *b);
  } else {
    EncodeLinked(*assets, table, chunks, package_id, scan, *b);
  }

  std::vector<EntryRecord>& records = b->encoder.records();
  auto by_key = [](const EntryRecord& x, const EntryRecord& y) { return x.key < y.key; };
  // Encoding a single chunk in full visits types and entries in ascending order, so the linear
  // check can save the sort. Merged chunks and overlayable ids can break that order.
  if (!std::is_sorted(records.begin(), records.end(), by_key)) {
    std::sort(records.begin(), records.end(), by_key);
  }
  // Capacity is tested once after encoding rather than at every step. Past a limit the indexes
  // already stored in records may be wrong, so the whole chunk is dropped and the call still
  // returns 0.
  if (b->capacity_exceeded || b->encoder.pools().capacity_exceeded() ||
      records.size() >= 0xFFFFFF) {
    Skip("Skipping resource cache: format capacity limit exceeded");
    return 0;
  }
  b->keys.reserve(records.size());
  // Copied after the sort, because the side sections and type bounds are built from these keys and
  // refer to the records by position.
  for (const EntryRecord& r : records) b->keys.push_back(r.key);
  if (!BuildSideSections(*assets, chunks, package_id, *b)) return 0;
  AppendKeyIndexTable(records, KeyIndexIsWide(records), &b->key_index);

  std::string payload;
  const HeaderValues header{pools, package_id, full, primary.GetTypeIdOffset(),
                            &primary.GetPackageName()};
  if (!Assemble(*b, header, &payload)) return 0;
  return writer.AddChunk(ChunkType::kResourceCache, kVersion, std::move(payload));
}

bool ResourceChunkHandler::IsChunkUpToDate(const BndCache& cache,
                                           const ChunkOperationContext& context) const {
  const std::span<const uint8_t> payload = cache.Chunk(ChunkType::kResourceCache, kVersion);
  if (payload.size() < kResourceCacheHeaderSize) return false;
  // Header offset 48 is where Assemble stores the start of the flag block; 0 there means the
  // payload has none.
  const FlagMapBlockView view = FlagMapBlockView::Create(payload, Le32(payload.data() + 48));
  if (!view.valid) return false;
  // Without recorded flags the content depends on no flag status, so the chunk counts as current
  // and the resolver is not called.
  if (view.count == 0) return true;
  std::unordered_map<uint32_t, FeatureFlagProperties> flags;
  for (uint32_t i = 0; i < view.count; ++i) {
    flags.emplace(view.index(i),
                  FeatureFlagProperties{std::string(view.name(i)), FeatureFlagStatus::Unresolved});
  }
  const FeatureFlagResolver* resolver = context.Find<FeatureFlagResolver>();
  if (resolver != nullptr && *resolver) {
    (*resolver)(flags);
  } else {
    // Without a resolver the flags count as Undefined, so a chunk passes only if that is the
    // status stored for each of them.
    for (auto& [index, properties] : flags) properties.status = FeatureFlagStatus::Undefined;
  }
  for (uint32_t i = 0; i < view.count; ++i) {
    // One changed status is enough to reject the chunk, since resources were chosen under the old
    // value.
    if (static_cast<uint32_t>(flags[view.index(i)].status) != view.status(i)) return false;
  }
  return true;
}

void ResourceChunkHandler::AnalyzeChunk(std::ostream& out, const BndCache& cache) const {
  const std::span<const uint8_t> payload = cache.Chunk(ChunkType::kResourceCache, kVersion);
  std::unique_ptr<BndAssets::ResourceCacheView> view =
      BndAssets::ResourceCacheView::Create(payload, nullptr, false);
  if (!view) {
    out << "  Failed to create ResourceCacheView\n";
    return;
  }
  out << "  --- ResourceCache Header ---\n";
  out << fmt::format("  Package ID: 0x{:x}\n", unsigned{view->package_id()});
  out << "  Package Name: " << view->package_name() << "\n";
  out << "  Entry Count: " << view->entry_count() << "\n";
  out << "  Config Pool Count: " << view->config_count() << " configs\n";
  out << "  Config Set Pool Size: " << view->config_set_elements() << " elements\n";
  out << fmt::format("  Bag Pool Offset: 0x{:x}\n", view->bag_pool_offset());
  out << fmt::format("  ByName Map Offset: 0x{:x}\n", view->by_name_offset());
  out << fmt::format("  Dynamic Package Map Offset: 0x{:x}\n", view->dynamic_offset());
  out << "  String Pool Size: " << view->string_pool_size() << " bytes\n";
  // package_chunks includes the primary chunk, so an unmerged package gives 0 here and the list
  // below is skipped.
  const uint32_t subs = view->package_chunks() - 1;
  out << "  Sub-package Count: " << subs << "\n";
  if (subs > 0) {
    for (uint32_t ordinal = 0; ordinal < view->package_chunks(); ++ordinal) {
      out << fmt::format("    sub-package[{}] type_id_offset={} types=", ordinal,
                         unsigned{view->sub_package_type_id_offset(ordinal)});
      bool first = true;
      for (uint32_t t = 1; t <= std::min<uint32_t>(view->type_bounds_count(), 255); ++t) {
        if (view->sub_package_of_type(static_cast<uint8_t>(t)) != ordinal) continue;
        // The first chunk's types are listed only if they have cached records; later chunks also
        // list types whose bounds are empty.
        if (ordinal == 0 && view->GetTypeBounds(t - 1).count == 0) continue;
        out << fmt::format("{}0x{:x}", first ? "" : ",", t);
        first = false;
      }
      out << "\n";
    }
  }
  if (view->dynamic_offset() != 0) {
    uint32_t count = 0;
    // Walked twice because the heading prints the number of entries before the entries themselves.
    view->ForEachDynamicPackage([&count](std::string_view, uint32_t) { ++count; });
    out << "  --- Dynamic Package Map (" << count << " entries) ---\n";
    view->ForEachDynamicPackage([&out](std::string_view name, uint32_t id) {
      out << fmt::format("    pkg=\"{}\" id=0x{:x}\n", name, id);
    });
  }
  if (view->by_name_offset() != 0) {
    out << "  --- ByName Map (" << view->by_name_targets() << " targets, "
        << view->by_name_entries() << " entries) ---\n";
    view->ForEachByNameTarget(
        [&out](std::string_view target, std::span<const std::pair<uint32_t, std::string_view>> e) {
          out << fmt::format("    target=\"{}\" count={}\n", target, e.size());
        });
  }
  // If the pool cannot be loaded the pointer stays null, the heading shows 0 entries and the loop
  // does not run.
  const ResStringPool* strings =
      view->EnsureGlobalStringPoolLoaded() ? view->global_string_pool() : nullptr;
  out << "  --- String Pool (" << (strings ? strings->size() : 0) << " entries) ---\n";
  for (size_t i = 0; strings != nullptr && i < strings->size(); ++i) {
    out << "    [" << i << "] " << (strings->isUTF8() ? "" : "(utf16) ") << '"'
        << strings->string8ObjectAt(i).value_or("") << "\"\n";
  }
  out << "  --- Cached Entries ---\n";
  for (uint32_t i = 0; i < view->entry_count(); ++i) {
    const BndAssets::ResourceCacheView::Entry e = view->GetEntry(i);
    // The key holds the type and entry parts, so package 0x7f with key 0x010005 prints as
    // 0x7f010005. Widening to 32 bits first keeps the shift from overflowing int for package ids
    // of 0x80 and above.
    out << fmt::format("    #{} entry_id=0x{:x} type=0x{:x} data=0x{:x} multi={}\n", i,
                       uint32_t{view->package_id()} << 24 | e.key, unsigned{e.values[0].type},
                       e.values[0].data, e.multi ? 1 : 0);
    // values[0] is already on the main line, so the extra values start at 1 and are numbered from
    // 0.
    for (size_t k = 1; e.multi && k < e.values.size(); ++k) {
      out << fmt::format("      extra[{}] type=0x{:x} data=0x{:x}\n", k - 1, unsigned{e.values[k].type},
                         e.values[k].data);
    }
  }
}

FlagMapBlockView FlagMapBlockView::Create(std::span<const uint8_t> payload, uint32_t offset) {
  FlagMapBlockView view;
  if (offset == 0) {
    view.valid = true;
    return view;
  }
  // The offset is compared with the size before the subtraction, which would otherwise wrap for an
  // offset past the end.
  if (offset % 4 != 0 || offset > payload.size() || payload.size() - offset < 4) return view;
  const std::span<const uint8_t> bytes = payload.subspan(offset);
  const uint32_t count = Le32(bytes.data());
  // Done in 64 bits: a count of 0x15555556 times 12 would wrap to 8 in 32 bits and pass. Three
  // records need 3 * 12 + 4 = 40 bytes.
  if (uint64_t{count} * 12 + 4 > bytes.size()) return view;
  const uint8_t* records = bytes.data() + 4;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = records + 12 * size_t{i};
    const uint32_t name = Le32(r + 8);
    // The name must end with a NUL inside the payload, because name() reads up to that NUL without
    // a length.
    if (name >= bytes.size() || memchr(bytes.data() + name, 0, bytes.size() - name) == nullptr) {
      return view;
    }
    // Rejects descending indexes; equal neighbours pass. The first record has no predecessor,
    // hence the test on i.
    if (i > 0 && Le32(r) < Le32(r - 12)) return view;
  }
  // Filled in only after the checks pass, so a rejected view keeps a count of 0 and null records.
  view.bytes = bytes;
  view.records = records;
  view.count = count;
  view.valid = true;
  return view;
}

// The accessors do no range check: i must be below count. A record is 12 bytes, with index, status
// and name offset at 0, 4 and 8.
uint32_t FlagMapBlockView::index(uint32_t i) const { return Le32(records + 12 * size_t{i}); }
uint32_t FlagMapBlockView::status(uint32_t i) const { return Le32(records + 12 * size_t{i} + 4); }
std::string_view FlagMapBlockView::name(uint32_t i) const {
  // The returned view points into the payload and is valid only as long as those bytes are;
  // IsChunkUpToDate copies it into a string.
  return reinterpret_cast<const char*>(bytes.data() + Le32(records + 12 * size_t{i} + 8));
}

void RegisterResourceChunkHandler() {
  RegisterZipChunkHandler();
  static std::once_flag once;
  std::call_once(once, [] {
    // Registration passes a pointer, so the handler is static to stay alive after this function
    // returns.
    static ResourceChunkHandler handler;
    bndcache::RegisterChunkHandler(ChunkType::kResourceCache, &handler);
  });
}

}  // namespace korvane
