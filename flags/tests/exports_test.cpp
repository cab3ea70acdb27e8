// Every flag library against its package table: its dynamic exports are
// exactly the package's names, its virtual slots follow the alphabetical
// order, each export reached through dlsym answers the table's value (a
// read-write flag the value stored at its own offset), and no library binds
// a name it defines to another library's definition.
#include <cxxabi.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flag_tables.h"
#include "flags_test_env.h"
#include "flagstore/storage_writer.h"
#include "korvane/properties_test.h"

namespace flags_test {
namespace {

using flagstore_storage::testing::StorageDir;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Demangle(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  std::string out(text);
  free(text);
  return out;
}

// The name without its parameter list and qualifiers.
std::string BareName(const std::string& demangled) {
  return demangled.substr(0, demangled.find('('));
}

// Mangled names of the symbols the library defines in its dynamic table
// (only its functions with `functions_only`).
std::vector<std::string> DefinedSymbols(const std::string& path, bool functions_only = false) {
  std::vector<std::string> out;
  std::istringstream lines(Shell("nm -D --defined-only '" + path + "'"));
  std::string address, type, name;
  while (lines >> address >> type >> name) {
    if (!functions_only || type == "T") out.push_back(name);
  }
  return out;
}

// The library's defined symbols by their bare demangled names.
std::map<std::string, std::string> MangledByName(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& s : DefinedSymbols(path)) out[BareName(Demangle(s))] = s;
  return out;
}

std::vector<std::string> ExpectedExports(const LibraryTable& t) {
  std::vector<std::string> out;
  if (t.native) {
    out.push_back(t.ns + "::get_provider");
    out.push_back(t.ns + "::get_flag_provider_for_internal_testing");
    for (const FlagRow& f : t.flags) {
      out.push_back(t.ns + "::flag_provider::" + f.name);
      out.push_back(t.c_prefix + "_" + f.name);
    }
  } else {
    out.push_back(t.ns + "::FlagProvider::new_");
    out.push_back(t.ns + "::FlagProvider::new_with_storage_dir");
    out.push_back(t.ns + "::get_flag_provider_for_internal_testing");
    out.push_back(t.ns + "::PROVIDER");
    for (const FlagRow& f : t.flags) out.push_back(t.ns + "::FlagProvider::" + f.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FlagExportsTest, TwelveLibrariesEachWithItsOwnNames) {
  const auto tables = LoadTables();
  ASSERT_EQ(tables.size(), 12u);
  std::set<std::string> namespaces;
  for (const LibraryTable& t : tables) namespaces.insert(t.ns);
  EXPECT_EQ(namespaces.size(), tables.size());
}

TEST(FlagExportsTest, ExportsAreExactlyThePackageTable) {
  for (const LibraryTable& t : LoadTables()) {
    SCOPED_TRACE(t.library);
    const std::string path = LibraryPath(t.library);
    ASSERT_FALSE(path.empty());
    std::vector<std::string> names;
    for (const std::string& s : DefinedSymbols(path)) names.push_back(BareName(Demangle(s)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, ExpectedExports(t));
  }
}

TEST(FlagExportsTest, TablesAreAlphabetical) {
  for (const LibraryTable& t : LoadTables()) {
    std::vector<std::string> names;
    for (const FlagRow& f : t.flags) names.push_back(f.name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << t.library;
  }
}

// Writes storage for the library's package with the booleans at `set`
// (offsets from the package's start) true and every other false.
void WriteStorage(StorageDir& d, const LibraryTable& t, const std::vector<uint32_t>& set) {
  constexpr uint32_t kStart = 40;
  std::vector<uint8_t> values(kStart + 64, 0);
  for (uint32_t offset : set) values[kStart + offset] = 1;
  ASSERT_TRUE(d.WritePackageMap(
      t.container, {{"korvane.before", 0, 7}, {t.package, kStart, Fingerprint(t.library)}}));
  ASSERT_TRUE(d.WriteValues(t.container, values));
}

class DlsymTest : public ::testing::Test {
 protected:
  void SetUp() override { korvane_test_set_property("ro.debuggable", "1"); }
  void TearDown() override { korvane_test_clear_properties(); }
};

// Read-only flags answer their constants through the C exports, the
// provider operations and the virtual slots; each read-write flag answers
// true exactly when its own boolean is set.
TEST_F(DlsymTest, EveryExportAnswersItsTableValue) {
  for (const LibraryTable& t : LoadTables()) {
    SCOPED_TRACE(t.library);
    const std::string path = LibraryPath(t.library);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto mangled = MangledByName(path);

    if (t.native) {
      for (const FlagRow& f : t.flags) {
        if (f.read_write) continue;  // the process provider reads the device's storage
        auto c_function = reinterpret_cast<bool (*)()>(dlsym(handle, (t.c_prefix + "_" + f.name).c_str()));
        ASSERT_NE(c_function, nullptr) << f.name;
        EXPECT_EQ(c_function(), f.value) << f.name;
      }
    }

    // One storage per read-write flag with only that flag's boolean set (and
    // one with none set).
    std::vector<const FlagRow*> rounds = t.read_write();
    rounds.push_back(nullptr);
    for (const FlagRow* set : rounds) {
      SCOPED_TRACE(set ? "set: " + set->name : std::string("none set"));
      StorageDir d;
      if (!t.container.empty()) WriteStorage(d, t, set ? std::vector<uint32_t>{set->offset} : std::vector<uint32_t>{});
      std::shared_ptr<void> provider = MakeProvider(t.library, d.path());
      ASSERT_NE(provider, nullptr);
      // The native provider's virtual table: destructors, then the flags.
      void** vtable = t.native ? *static_cast<void***>(provider.get()) : nullptr;
      for (size_t i = 0; i < t.flags.size(); ++i) {
        const FlagRow& f = t.flags[i];
        const std::string op = t.ns + (t.native ? "::flag_provider::" : "::FlagProvider::") + f.name;
        auto it = mangled.find(op);
        ASSERT_NE(it, mangled.end()) << op;
        void* symbol = dlsym(handle, it->second.c_str());
        ASSERT_NE(symbol, nullptr) << op;
        if (t.native) {
          EXPECT_EQ(vtable[2 + i], symbol) << "slot " << i << " is not " << f.name;
        }
        const bool want = f.read_write ? (set == &f) : f.value;
        EXPECT_EQ(reinterpret_cast<bool (*)(void*)>(symbol)(provider.get()), want) << op;
      }
    }
    dlclose(handle);
  }
}

// No dynamic relocation of a flag library names a function the library
// defines itself: calls between its own functions (and its virtual tables)
// cannot be taken over by another library that defines the same names.
TEST(FlagExportsTest, LibrariesBindTheirOwnNames) {
  for (const LibraryTable& t : LoadTables()) {
    SCOPED_TRACE(t.library);
    const std::string path = LibraryPath(t.library);
    const auto defined = DefinedSymbols(path, /*functions_only=*/true);
    const std::set<std::string> own(defined.begin(), defined.end());
    const std::string relocations = Shell("readelf -rW '" + path + "'");
    for (const std::string& name : own) {
      EXPECT_EQ(relocations.find(" " + name + " +"), std::string::npos) << Demangle(name);
    }
  }
}

}  // namespace
}  // namespace flags_test
