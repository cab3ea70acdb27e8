// aotseed: seeds the runtime's flat cache directory "/data/brenna-cache" with
// the pre-compiled files ("obcx", "vbcx", "vmi") of a mounted second system
// partition.
//
//   aotseed <preopts-mount-point>
//
// The program checks the partition's marker file, walks the partition,
// derives each file's cache name and copies the files in parallel, each
// through a temporary file that is synced and renamed into place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace aotseed {

// The cache directory that every destination lies one level below.
inline constexpr std::string_view kCacheDir = "/data/brenna-cache";
// The file below the mount point that says the partition carries the files.
inline constexpr std::string_view kMarkerName = "system-other-obcx-marker";
// The umask the program runs with; copies get the source's permission bits
// reduced by it.
inline constexpr unsigned kUmask = 022;

// The whole program: exit status 0 once the copy workers have run (whatever
// happened to single files), 1 for a wrong argument count, a missing marker
// or a mount point that cannot be listed.
int main(int argc, char** argv);

// Appends the regular files below `dir` whose extension is exactly "obcx",
// "vbcx" or "vmi", in directory order, without following symbolic links.
// Fails only when `dir` itself cannot be listed; unreadable entries and
// subdirectories are skipped.
std::error_code find_preopted_files(const std::string& dir, std::vector<std::string>* files);

// The cache path of `source` found below `mount_point`, or nothing (after
// logging why).
std::optional<std::string> destination_for(std::string_view mount_point, std::string_view source);

struct CopyPair {
  std::string source;
  std::string destination;
};

// Copies every pair with a pool of worker threads and returns when all have
// finished. A failed pair is logged and left alone; pairs whose destination
// an earlier pair already claims are skipped with a warning.
void run(const std::vector<CopyPair>& pairs);

}  // namespace aotseed
