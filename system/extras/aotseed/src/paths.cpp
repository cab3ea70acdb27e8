/*
 * Text-only path helpers that join, split and print names without touching the file system.
 */
#include "paths.h"

#include "utils/Unicode.h"

namespace aotseed {

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool SplitExtension(std::string_view name, std::string_view* stem, std::string_view* extension) {
  const size_t dot = name.rfind('.');
  // "a.b.obcx" splits at its last dot into "a.b" and "obcx"; ".obcx" is refused, leaving both
  // outputs untouched.
  if (dot == std::string_view::npos || dot == 0) return false;
  *stem = name.substr(0, dot);
  *extension = name.substr(dot + 1);
  return true;
}

void korvane_format_value(std::string& out, const Shown& shown) {
  out.append(korvane::unicode::Utf8Lossy(shown.path));
}

}  // namespace aotseed
