/*
 * Gives the tests one uniform view of the flag libraries. LoadTables() parses the package tables
 * into a row per library with its flags, and the library name found there is the key for the other
 * three functions: LibraryPath() for the file to load, Fingerprint() for the value to write into a
 * package map, and MakeProvider() for a provider reading a given directory.
 */
#include "flag_tables.h"

#include <fstream>
#include <map>
#include <sstream>

#include "com_korvane_graphicsenv_flags.h"
#include "com_korvane_kcmdline.h"
#include "com_korvane_server_lights_feature_flags.h"
#include "cpumeterflags.h"
#include "flaggen_testing/korvane_content_res.h"
#include "flaggen_testing/korvane_view_flags.h"
#include "flaggen_testing/memguardflags.h"
#include "flaggen_testing/nfcflags.h"
#include "flaggen_testing/usbflags_a.h"
#include "flaggen_testing/usbflags_b.h"
#include "korvane_content_res.h"
#include "korvane_view_flags.h"
#include "memberflags.h"
#include "memguardflags.h"
#include "nfcflags.h"
#include "testflags.h"
#include "usbflags_a.h"
#include "usbflags_b.h"

namespace flags_test {
namespace {

// Columns are split on whitespace, so an empty one has to be written as "-"; a "-" container, for
// example, becomes the empty string.
std::string Dash(const std::string& word) { return word == "-" ? std::string() : word; }

// Moves a provider returned by value to the heap. The move is allowed because no other thread uses
// it yet, and the shared_ptr<void> still destroys it as a Provider.
template <typename Provider>
std::shared_ptr<void> Lazy(Provider provider) {
  return std::make_shared<Provider>(std::move(provider));
}

}  // namespace

// Flags keep the order of their rows, which the tests compare with the virtual slots. A file that
// cannot be opened yields an empty list.
std::vector<LibraryTable> LoadTables() {
  std::ifstream in(FLAGS_PACKAGE_TABLES);
  std::vector<LibraryTable> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    // Skips blank lines and those whose first word starts with '#'.
    if (!(words >> first) || first[0] == '#') continue;
    if (first == "library") {
      LibraryTable t;
      std::string variant, c_prefix, package, container;
      words >> t.library >> variant >> t.ns >> c_prefix >> package >> container;
      t.native = variant == "native";
      t.c_prefix = Dash(c_prefix);
      t.package = Dash(package);
      t.container = Dash(container);
      out.push_back(t);
      continue;
    }
    // "foo rw 3 true" gives a read-write flag at offset 3 with value true; "foo false" gives a
    // read-only flag with value false.
    FlagRow f;
    f.name = first;
    std::string kind, value;
    words >> kind;
    if (kind == "rw") {
      f.read_write = true;
      words >> f.offset >> value;
      f.value = value == "true";
    } else {
      f.value = kind == "true";
    }
    // A flag row belongs to the latest library row, so the table must have a library row before
    // its first flag.
    out.back().flags.push_back(f);
  }
  return out;
}

// The list is read once, on the first call. An unknown name gives an empty path, and if a name is
// listed twice the last path wins.
std::string LibraryPath(const std::string& library) {
  static const std::map<std::string, std::string> paths = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(FLAGS_LIBRARY_LIST);
    std::string name, path;
    while (in >> name >> path) m[name] = path;
    return m;
  }();
  auto it = paths.find(library);
  return it == paths.end() ? std::string() : it->second;
}

// A library missing here gets 0. One with read-write flags needs an entry, since a provider that
// finds a different fingerprint in storage answers only defaults.
uint64_t Fingerprint(const std::string& library) {
  static const std::map<std::string, uint64_t> fingerprints = {
      {"libviewflags", flaggen_testing::korvane_view_flags::kFingerprint},
      {"libresflags", flaggen_testing::korvane_content_res::kFingerprint},
      {"libusbflags_a", flaggen_testing::usbflags_a::kFingerprint},
      {"libusbflags_b", flaggen_testing::usbflags_b::kFingerprint},
      {"libnfcflags", flaggen_testing::nfcflags::kFingerprint},
      {"libmemguardflags", flaggen_testing::memguardflags::kFingerprint},
  };
  auto it = fingerprints.find(library);
  return it == fingerprints.end() ? 0 : it->second;
}

// The result must point at the provider itself, because tests pass it as the object argument to
// functions found by dlsym. Native providers go through their interface type first, so the untyped
// pointer keeps the interface's address, where the virtual table is read.
std::shared_ptr<void> MakeProvider(const std::string& library, const std::string& dir) {
  if (library == "libviewflags")
    return std::shared_ptr<korvane::view::flags::flag_provider_interface>(
        korvane::view::flags::get_flag_provider_for_internal_testing(dir));
  if (library == "libresflags")
    return std::shared_ptr<korvane::content::res::flag_provider_interface>(
        korvane::content::res::get_flag_provider_for_internal_testing(dir));
  if (library == "libgfxenvflags")
    return std::shared_ptr<com::korvane::graphicsenv::flags::flag_provider_interface>(
        com::korvane::graphicsenv::flags::get_flag_provider_for_internal_testing(dir));
  if (library == "liblightsflags")
    return std::shared_ptr<com::korvane::server::lights::feature::flags::flag_provider_interface>(
        com::korvane::server::lights::feature::flags::get_flag_provider_for_internal_testing(dir));
  if (library == "libkcmdflags")
    return std::shared_ptr<com::korvane::kcmdline::flag_provider_interface>(
        com::korvane::kcmdline::get_flag_provider_for_internal_testing(dir));
  // From here on the providers come back by value and need Lazy() to give them a stable address.
  if (library == "libusbflags_a") return Lazy(usbflags_a::get_flag_provider_for_internal_testing(dir));
  if (library == "libusbflags_b") return Lazy(usbflags_b::get_flag_provider_for_internal_testing(dir));
  if (library == "libnfcflags") return Lazy(nfcflags::get_flag_provider_for_internal_testing(dir));
  if (library == "libmemguardflags")
    return Lazy(memguardflags::get_flag_provider_for_internal_testing(dir));
  if (library == "libmemberflags") return Lazy(memberflags::get_flag_provider_for_internal_testing(dir));
  if (library == "libtestflags") return Lazy(testflags::get_flag_provider_for_internal_testing(dir));
  if (library == "libcpumeterflags")
    return Lazy(cpumeterflags::get_flag_provider_for_internal_testing(dir));
  // An unknown library gives null, so a new one needs a branch above.
  return nullptr;
}

}  // namespace flags_test
