// A small "{}" formatter for log lines and messages.
//
//   format("open {} failed: {}", path, errno)      -> "open /x failed: 2"
//   format("{:016x}", 0xabcULL)                    -> "0000000000000abc"
//   format("{{}} {:?}", "a\"b")                    -> "{} \"a\\\"b\""
//
// Specs: [fill-0][width][x|X|d|?]. Integers print in decimal (or hex),
// bools as true/false, floating point values in the shortest form that reads
// back to the same value ("NaN", "inf", "-inf"), strings as they are ({:?}
// quotes and escapes them). Other types format through an ADL hook
//   void korvane_format_value(std::string& out, const T& value);
// Too few arguments leave "{}" in place; extra arguments are ignored.
#pragma once

#include <stdint.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane::fmt {

struct Spec {
  bool zero_pad = false;
  unsigned width = 0;
  char kind = 0;  // 0, 'x', 'X', 'd', '?'
};

void AppendSigned(std::string& out, int64_t v, const Spec& spec);
void AppendUnsigned(std::string& out, uint64_t v, const Spec& spec);
void AppendDouble(std::string& out, double v, const Spec& spec);
void AppendFloat(std::string& out, float v, const Spec& spec);
void AppendString(std::string& out, std::string_view v, const Spec& spec);

namespace internal {

template <typename T>
void AppendOne(std::string& out, const T& v, const Spec& spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    AppendString(out, v ? "true" : "false", Spec{false, spec.width, 0});
  } else if constexpr (std::is_same_v<U, char>) {
    AppendString(out, std::string_view(&v, 1), spec);
  } else if constexpr (std::is_enum_v<U>) {
    AppendOne(out, static_cast<std::underlying_type_t<U>>(v), spec);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendSigned(out, static_cast<int64_t>(v), spec);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUnsigned(out, static_cast<uint64_t>(v), spec);
  } else if constexpr (std::is_same_v<U, float>) {
    AppendFloat(out, v, spec);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(out, static_cast<double>(v), spec);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendString(out, std::string_view(v), spec);
  } else if constexpr (std::is_pointer_v<U>) {
    AppendUnsigned(out, reinterpret_cast<uintptr_t>(v), Spec{false, 0, 'x'});
  } else {
    korvane_format_value(out, v);
  }
}

// Parses the spec between '{' and '}' (exclusive); false when malformed.
bool ParseSpec(std::string_view text, Spec* spec);

// Appends literal text up to the next placeholder; returns the spec of that
// placeholder and moves `fmt` past it, or false at the end.
bool NextPlaceholder(std::string& out, std::string_view& fmt, Spec* spec);

inline void FormatRest(std::string& out, std::string_view fmt) {
  Spec spec;
  while (NextPlaceholder(out, fmt, &spec)) out += "{}";
}

template <typename T, typename... Rest>
void FormatRest(std::string& out, std::string_view fmt, const T& first, const Rest&... rest) {
  Spec spec;
  if (!NextPlaceholder(out, fmt, &spec)) return;
  AppendOne(out, first, spec);
  FormatRest(out, fmt, rest...);
}

}  // namespace internal

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  internal::FormatRest(out, fmt, args...);
  return out;
}

template <typename... Args>
void format_to(std::string& out, std::string_view fmt, const Args&... args) {
  internal::FormatRest(out, fmt, args...);
}

}  // namespace korvane::fmt
