/*
 * Keeps one process-wide map of property names to values, filled from a file on first use and
 * changed afterwards only through the test hooks. Map access goes through one mutex, while the
 * serial is an atomic that can be polled without it. Writers change the map first and bump the
 * serial last.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "korvane/properties_test.h"

namespace {

struct PropertyArea {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
  std::atomic<uint32_t> serial{0};

  PropertyArea() { Seed(); }

  // Called at construction or with `mu` held.
  void Seed() {
    const char* path = getenv("KORVANE_PROPERTIES_FILE");
    if (path == nullptr || path[0] == '\0') return;
    FILE* f = fopen(path, "re");
    if (f == nullptr) return;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
      std::string s(line, static_cast<size_t>(n));
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      size_t start = 0;
      while (start < s.size() && isspace(static_cast<unsigned char>(s[start]))) ++start;
      if (start == s.size() || s[start] == '#') continue;
      // Splits at the first '=', so "a=b=c" gives "a" the value "b=c". Spaces around the '=' stay
      // in the name and the value.
      size_t eq = s.find('=', start);
      if (eq == std::string::npos) continue;
      std::string value = s.substr(eq + 1);
      // Keeps stored values short enough for the fixed-size buffer that __system_property_get
      // copies into.
      if (value.size() >= PROP_VALUE_MAX) continue;
      values[s.substr(start, eq - start)] = value;
    }
    free(line);
    fclose(f);
    serial.fetch_add(1, std::memory_order_release);
  }
};

// The first call constructs and seeds the area; the language runs that initialization once even
// when threads race.
PropertyArea& Area() {
  static PropertyArea* area = new PropertyArea();  // lives for the process
  return *area;
}

}  // namespace

extern "C" {

int __system_property_get(const char* name, char* value) {
  // Cleared before the early returns, so a null or unknown name still leaves a terminated string.
  value[0] = '\0';
  if (name == nullptr) return 0;
  PropertyArea& area = Area();
  std::lock_guard<std::mutex> lock(area.mu);
  auto it = area.values.find(std::string_view(name));
  if (it == area.values.end()) return 0;
  size_t len = it->second.size();  // < PROP_VALUE_MAX by construction
  memcpy(value, it->second.c_str(), len + 1);
  return static_cast<int>(len);
}

// The acquire load pairs with the writers' release increments.
uint32_t __system_property_area_serial(void) {
  return Area().serial.load(std::memory_order_acquire);
}

int korvane_test_set_property(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return -1;
  if (value != nullptr && strlen(value) >= PROP_VALUE_MAX) return -1;
  PropertyArea& area = Area();
  std::lock_guard<std::mutex> lock(area.mu);
  if (value == nullptr || value[0] == '\0') {
    area.values.erase(std::string(name));
  } else {
    area.values[name] = value;
  }
  // Runs even when the value is unchanged or the erased name was absent.
  area.serial.fetch_add(1, std::memory_order_release);
  return 0;
}

void korvane_test_clear_properties(void) {
  PropertyArea& area = Area();
  std::lock_guard<std::mutex> lock(area.mu);
  area.values.clear();
  area.serial.fetch_add(1, std::memory_order_release);
}

void korvane_test_reload_properties(void) {
  PropertyArea& area = Area();
  std::lock_guard<std::mutex> lock(area.mu);
  area.values.clear();
  // Seed bumps the serial itself after reading a file, so a reload can advance it by two; the bump
  // below covers the case where no file was read.
  area.Seed();
  area.serial.fetch_add(1, std::memory_order_release);
}

}  // extern "C"
