// Naming of a pre-compiled file in the runtime's flat cache directory:
//   <mount>/<dirs...>/oat/<isa>/<stem>.<ext>
//     -> /data/brenna-cache/<isa>/<dirs joined by '@'>@<stem>.bnd@classes.<kind>
#include <vector>

#include "aotseed/aotseed.h"
#include "korvane-logging/logging.h"
#include "paths.h"
#include "utils/Unicode.h"

namespace aotseed {
namespace {

// The path components of `path` with the offset just past each one. A
// leading '/' is a component of its own; repeated separators and "."
// components after the first count for nothing.
struct Component {
  std::string_view text;
  size_t end;
};

std::vector<Component> Components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({"/", 1});
    i = 1;
  }
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view text = path.substr(i, end - i);
    if (text != "." || out.empty()) out.push_back({text, end});
    i = end;
  }
  return out;
}

// `path` below `base`, compared component by component, as written after
// the matched components (leading separators and "." dropped).
std::optional<std::string_view> StripPrefix(std::string_view path, std::string_view base) {
  const std::vector<Component> base_parts = Components(base);
  const std::vector<Component> path_parts = Components(path);
  if (base_parts.size() > path_parts.size()) return std::nullopt;
  for (size_t k = 0; k < base_parts.size(); ++k) {
    if (base_parts[k].text != path_parts[k].text) return std::nullopt;
  }
  // Offsets into `path`, not `base`: the two may spell the same components
  // with different separators or "." components.
  std::string_view rest =
      base_parts.empty() ? path : path.substr(path_parts[base_parts.size() - 1].end);
  while (!rest.empty()) {
    if (rest[0] == '/') {
      rest.remove_prefix(1);
    } else if (rest == "." || rest.starts_with("./")) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  return rest;
}

std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string_view KindOf(std::string_view extension) {
  if (extension == "vbcx") return "vbcx";
  if (extension == "vmi") return "vmi";
  return "bcx";
}

std::optional<std::string> Derive(std::string_view mount_point, std::string_view source) {
  const std::optional<std::string_view> rel = StripPrefix(source, mount_point);
  if (!rel.has_value() || !korvane::unicode::IsValidUtf8(*rel)) return std::nullopt;
  std::string_view s = *rel;
  if (s.starts_with('/')) s.remove_prefix(1);

  const std::vector<std::string_view> segments = Segments(s);
  const size_t n = segments.size();
  if (n != 6 && n != 7) {
    KLOG_WARN(kLogTarget,
              "Unexpected length for file-location. We expected 6 or 7 segments but found {} for {}",
              n, *rel);
  }
  if (n < 2 || segments[n - 2].empty()) {
    KLOG_ERROR(kLogTarget, "Unable to determine isa for file '{}', skipping", *rel);
    return std::nullopt;
  }
  const std::string_view isa = segments[n - 2];

  const size_t oat = s.find("/oat/");
  if (oat == std::string_view::npos) {
    KLOG_ERROR(kLogTarget, "Unable to find oat directory!");
    return std::nullopt;
  }
  std::string prefix(s.substr(0, oat));
  for (char& c : prefix) {
    if (c == '/') c = '@';
  }

  std::string_view stem, extension;
  if (!SplitExtension(segments[n - 1], &stem, &extension)) {
    KLOG_ERROR(kLogTarget, "Unable to determine bnd name from file name '{}'", *rel);
    return std::nullopt;
  }
  return JoinPath(JoinPath(kCacheDir, isa),
                  korvane::fmt::format("{}@{}.bnd@classes.{}", prefix, stem, KindOf(extension)));
}

}  // namespace

std::optional<std::string> destination_for(std::string_view mount_point, std::string_view source) {
  std::optional<std::string> destination = Derive(mount_point, source);
  if (!destination.has_value()) {
    KLOG_INFO(kLogTarget, "Unable to figure out destination for {}", Shown{source});
  }
  return destination;
}

}  // namespace aotseed
