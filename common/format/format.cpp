/*
 * Turns single values into text and splits a format string into literals and placeholder specs,
 * appending to the caller's string. The header's templates drive it: NextPlaceholder copies
 * literals and fills a Spec through ParseSpec, then the Append function for the argument's type
 * renders the value and leaves width and fill to Pad. No state is kept between calls; progress
 * lives in the string_view passed by reference.
 */
#include "korvane-format/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvane::fmt {
namespace {

// Width counts bytes and is a minimum, so a longer body is never cut. Numbers align right and text
// left; zero fill goes after a minus sign, so -42 at width 5 with zero_pad becomes "-0042".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  if (body.size() < spec.width) {
    size_t fill = spec.width - body.size();
    if (spec.zero_pad && numeric) {
      size_t sign = (!body.empty() && body[0] == '-') ? 1 : 0;
      out.append(body.substr(0, sign));
      out.append(fill, '0');
      out.append(body.substr(sign));
      return;
    }
    if (numeric) {
      out.append(fill, ' ');
      out.append(body);
    } else {
      out.append(body);
      out.append(fill, ' ');
    }
    return;
  }
  out.append(body);
}

}  // namespace

void AppendUnsigned(std::string& out, uint64_t v, const Spec& spec) {
  // The largest value has 20 decimal digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  int base = (spec.kind == 'x' || spec.kind == 'X') ? 16 : 10;
  auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
  if (spec.kind == 'X') {
    for (char* p = buf; p < r.ptr; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  Pad(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), spec, true);
}

void AppendSigned(std::string& out, int64_t v, const Spec& spec) {
  if (spec.kind == 'x' || spec.kind == 'X') {
    // Hex shows the 64-bit two's complement pattern, so -1 prints as sixteen f digits even when
    // the argument was an int.
    AppendUnsigned(out, static_cast<uint64_t>(v), spec);
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  Pad(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), spec, true);
}

// Staying templated on F keeps a float's own shortest digits: 0.1f gives "0.1", where widening to
// double first would give 0.10000000149011612.
template <typename F>
static void AppendFloating(std::string& out, F v, const Spec& spec) {
  if (std::isnan(v)) {
    Pad(out, "NaN", spec, true);
    return;
  }
  if (std::isinf(v)) {
    Pad(out, v < 0 ? "-inf" : "inf", spec, true);
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  std::string_view body(buf, static_cast<size_t>(r.ptr - buf));
  // Integral values keep no fraction (1.0 prints "1") like the shortest form.
  Pad(out, body, spec, true);
}

void AppendDouble(std::string& out, double v, const Spec& spec) { AppendFloating(out, v, spec); }
void AppendFloat(std::string& out, float v, const Spec& spec) { AppendFloating(out, v, spec); }

void AppendString(std::string& out, std::string_view v, const Spec& spec) {
  if (spec.kind != '?') {
    Pad(out, v, spec, false);
    return;
  }
  std::string quoted = "\"";
  for (char c : v) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
        // negative and get escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          snprintf(esc, sizeof(esc), "\\u{%x}", static_cast<unsigned>(c));
          quoted += esc;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  // The added quotes and escapes count toward the width.
  Pad(out, quoted, spec, false);
}

namespace internal {

bool ParseSpec(std::string_view text, Spec* spec) {
  *spec = Spec{};
  if (text.empty()) return true;
  if (text[0] != ':') return false;
  text.remove_prefix(1);
  if (!text.empty() && text[0] == '0') {
    spec->zero_pad = true;
    text.remove_prefix(1);
  }
  while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    spec->width = spec->width * 10 + static_cast<unsigned>(text[0] - '0');
    // Checked after each digit, so the width cannot overflow; 1024 itself is accepted.
    if (spec->width > 1024) return false;
    text.remove_prefix(1);
  }
  if (text.size() == 1 && (text[0] == 'x' || text[0] == 'X' || text[0] == 'd' || text[0] == '?')) {
    spec->kind = text[0];
    return true;
  }
  return text.empty();
}

bool NextPlaceholder(std::string& out, std::string_view& fmt, Spec* spec) {
  while (!fmt.empty()) {
    size_t pos = fmt.find_first_of("{}");
    if (pos == std::string_view::npos) {
      out.append(fmt);
      fmt = {};
      return false;
    }
    out.append(fmt.substr(0, pos));
    char c = fmt[pos];
    if (pos + 1 < fmt.size() && fmt[pos + 1] == c) {  // "{{" or "}}"
      out.push_back(c);
      fmt.remove_prefix(pos + 2);
      continue;
    }
    if (c == '}') {  // stray '}'
      out.push_back(c);
      fmt.remove_prefix(pos + 1);
      continue;
    }
    size_t close = fmt.find('}', pos);
    if (close == std::string_view::npos || !ParseSpec(fmt.substr(pos + 1, close - pos - 1), spec)) {
      // A malformed spec ends formatting: the rest is copied verbatim, later placeholders
      // included, and the remaining arguments go unused.
      out.append(fmt.substr(pos));
      fmt = {};
      return false;
    }
    fmt.remove_prefix(close + 1);
    return true;
  }
  return false;
}

}  // namespace internal
}  // namespace korvane::fmt
