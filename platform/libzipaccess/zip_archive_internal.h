// Shared between the sources of the zip library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <span>
#include <string_view>

// Visits the central records of `directory` in order, with each record's
// offset and name, until `visit` returns false. Every record visited lies
// wholly inside the directory. Returns false when the walk met bytes that
// are not a whole record (a bad signature or a record running past the
// end); true when it stopped on request or consumed the directory exactly.
bool WalkCentralDirectory(std::span<const uint8_t> directory,
                          const std::function<bool(size_t offset, std::string_view name)>& visit);
