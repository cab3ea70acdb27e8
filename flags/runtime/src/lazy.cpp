/*
 * Answers a flag of one package from mapped storage. compute() takes the package's lookup from
 * context() and the mapped values from value_file(), then reads the boolean at start index plus
 * offset. Both results sit in cells filled on first use, so later flags share them, and an error
 * kept there is not retried. Failures end in the caller's default.
 */
#include "flagstore_codegen/lazy.h"

#include "korvane-logging/logging.h"

namespace flagstore_codegen {

namespace api = flagstore_storage_read_api;
using flagstore_storage::PackageReadContext;
using flagstore_storage::StorageFileType;

// Only the first call's `package` is looked up; later calls get the kept result whatever they
// pass, so one storage object must serve one package.
const LazyFlagStorage::Context& LazyFlagStorage::context(const LazyPackage& package) const {
  return context_.get_or_init([&]() -> Context {
    auto map = api::get_mapped_file(storage_dir_, package.container, StorageFileType::package_map);
    if (const Error* error = std::get_if<Error>(&map)) return *error;
    auto found = api::get_package_read_context(*std::get<api::Mapping>(map), package.name);
    if (const Error* error = std::get_if<Error>(&found)) return *error;
    const auto& context = std::get<std::optional<PackageReadContext>>(found);
    if (!context.has_value()) return NoContext{};
    // Copied out, because `found` and the mapping both end with this lambda.
    return *context;
    // The package map is unmapped on leaving.
  });
}

const LazyFlagStorage::ValueFile& LazyFlagStorage::value_file(const LazyPackage& package) const {
  return value_file_.get_or_init(
      [&] { return api::get_mapped_file(storage_dir_, package.container, StorageFileType::flag_val); });
}

bool LazyFlagStorage::compute(const LazyPackage& package, const char* flag, uint32_t offset,
                              bool default_value) const {
  const Context& found = context(package);
  const auto* context = std::get_if<PackageReadContext>(&found);
  // Checked before value_file(), so a mismatch answers the default without mapping the value file.
  if (context != nullptr && context->fingerprint != package.fingerprint) {
    KLOG_ERROR(package.module, "Fingerprint mismatch for package {}; returning flag default ({}) for {}.",
               package.name, default_value, flag);
    return default_value;
  }
  if (std::holds_alternative<NoContext>(found)) {
    KLOG_INFO(package.module, "flagstore_safe_codegen: missing fingerprint; performing lookup.");
  }

  const ValueFile& values = value_file(package);
  if (const Error* error = std::get_if<Error>(&values)) {
    KLOG_ERROR(package.module, "flagstore_safe_codegen: error: {}", error->to_string());
    return default_value;
  }
  if (context == nullptr) {
    KLOG_ERROR(package.module, "no context found for package {}", package.name);
    return default_value;
  }

  // A start index near the top of the 32-bit range must not wrap round to
  // another package's booleans: such a flag answers its default, as any
  // other read failure does.
  const uint64_t index = uint64_t{context->boolean_start_index} + offset;
  // Start 4294967290 with offset 10 gives 4294967300, over the limit; in 32 bits it would have
  // become index 4.
  if (index > UINT32_MAX) return default_value;
  auto read = api::get_boolean_flag_value(*std::get<api::Mapping>(values),
                                          static_cast<uint32_t>(index));
  if (const bool* value = std::get_if<bool>(&read)) return *value;
  return default_value;
}

}  // namespace flagstore_codegen
