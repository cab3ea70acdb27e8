// Puts files into a package archive the way the platform's packaging does:
// the resource table stored uncompressed on a 4-byte boundary, every other
// file deflated.
//
//   WritePackage(dir.Join("app.bnd"), {{"resources.rtbl", table.Build()},
//                                      {"KorvaneManifest.xml", manifest}});
#pragma once

#include <map>
#include <string>

namespace korvane::restest {

std::string ComposePackage(const std::map<std::string, std::string>& files);
// Creates or replaces the file; false with errno set on failure.
bool WritePackage(const std::string& path, const std::map<std::string, std::string>& files);

}  // namespace korvane::restest
