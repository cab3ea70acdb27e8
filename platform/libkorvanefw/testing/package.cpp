/*
 * Turns a map of file names and bytes into zip entries through one helper, so the archive returned
 * as a string and the one written to disk choose alignment and compression for each file in the
 * same way.
 */
#include "korvanefw_testing/package.h"

#include "korvanefw/bnd_assets.h"
#include "zip_testing/zip_writer.h"

namespace korvane::restest {
namespace {

ziptest::ZipWriter Writer(const std::map<std::string, std::string>& files) {
  ziptest::ZipWriter zip;
  for (const auto& [name, bytes] : files) {
    auto& entry = zip.Add(name, bytes);
    if (name == kResourcesTableName) {
      entry.Align(4);
    } else {
      entry.Deflate();
    }
  }
  return zip;
}

}  // namespace

std::string ComposePackage(const std::map<std::string, std::string>& files) {
  return Writer(files).Build();
}

bool WritePackage(const std::string& path, const std::map<std::string, std::string>& files) {
  return Writer(files).WriteTo(path);
}

}  // namespace korvane::restest
