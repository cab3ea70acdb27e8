// The flag packages' tables (package_tables.txt) and the libraries built from
// them, for the tests that check every library against its table.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace flags_test {

struct FlagRow {
  std::string name;
  bool read_write = false;
  bool value = false;  // the constant, or the default of a read-write flag
  uint32_t offset = 0;
};

struct LibraryTable {
  std::string library;  // "libresflags"
  bool native = false;
  std::string ns;        // "korvane::content::res" or the lazy module name
  std::string c_prefix;  // native only
  std::string package;   // empty when the library names none
  std::string container; // empty when it reads no storage
  std::vector<FlagRow> flags;

  std::vector<const FlagRow*> read_write() const {
    std::vector<const FlagRow*> out;
    for (const FlagRow& f : flags)
      if (f.read_write) out.push_back(&f);
    return out;
  }
};

std::vector<LibraryTable> LoadTables();

// The built file of each library, by name.
std::string LibraryPath(const std::string& library);

// The package's fingerprint, as its library was generated with.
uint64_t Fingerprint(const std::string& library);

// A provider of the library for `dir`, made through its C++ interface: the
// native variant's flag_provider_interface* or the lazy FlagProvider*.
std::shared_ptr<void> MakeProvider(const std::string& library, const std::string& dir);

}  // namespace flags_test
