// Uses librescache_writer the way outside code does: loads it by path,
// looks up "GetBndCacheWriter", and runs the stale sweep, the batch write
// and the orphan sweep over generated packages twice. The second round must
// write nothing, and the flag resolver must be asked each flag about once
// per call, not once per package.
//
//   dlopen_writer_check <path of librescache_writer> [packages]
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "bnd_cache/writer_entry.h"
#include "korvanefw_testing/package.h"
#include "rescache_testing/sample_tables.h"

namespace {

int failures = 0;
void Expect(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    fprintf(stderr, "FAILED: %s\n", what.c_str());
  }
}

// Inode and change time of every cache file: a rewrite changes both.
std::map<std::string, std::pair<ino_t, long>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<ino_t, long>> files;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (stat((dir + "/" + e->d_name).c_str(), &st) == 0) {
      files[e->d_name] = {st.st_ino, st.st_ctim.tv_sec * 1000000000L + st.st_ctim.tv_nsec};
    }
  }
  if (d) closedir(d);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <librescache_writer> [packages]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? atoi(argv[2]) : 200;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto get = reinterpret_cast<GetBndCacheWriterFn>(dlsym(lib, "GetBndCacheWriter"));
  if (get == nullptr) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 1;
  }
  const BndCacheWriterInterface* writer = get();
  Expect(writer != nullptr && get() == writer, "one static writer");

  char root_template[] = "/tmp/rescache_dlopen.XXXXXX";
  const std::string root = mkdtemp(root_template);
  const std::string cache_path = root + "/cache";
  mkdir(cache_path.c_str(), 0755);
  const int cache_dir = open(cache_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> packages;
  for (int i = 0; i < count; ++i) {
    packages.push_back(root + "/pkg" + std::to_string(i) + ".bnd");
    Expect(korvane::restest::WritePackage(
               packages.back(), korvane::restest::SamplePackageFiles(static_cast<uint32_t>(i))),
           "write package");
  }

  std::atomic<int> calls{0}, asked{0};
  const korvane::FeatureFlagResolver resolver =
      [&](std::unordered_map<uint32_t, korvane::FeatureFlagProperties>& flags) {
        ++calls;
        asked += static_cast<int>(flags.size());
        for (auto& [index, p] : flags) p.status = korvane::FeatureFlagStatus::Enabled;
      };
  // Each package's table uses the same two flags; one memo per call means
  // at most one ask per flag and worker (workers may miss at once), never
  // one per package.
  const int most_asks = 2 * 8;
  std::map<std::string, std::pair<ino_t, long>> first_round;
  for (int round = 0; round < 2; ++round) {
    const std::string r = "round " + std::to_string(round + 1) + ": ";
    calls = asked = 0;
    const int stale = writer->RemoveStaleCaches(resolver, cache_dir);
    Expect(stale == 0, r + "stale sweep removed " + std::to_string(stale));
    Expect(asked <= (round == 0 ? 0 : most_asks), r + "stale sweep asked " + std::to_string(asked) + " flags");
    calls = asked = 0;
    std::vector<std::string> names;
    writer->WriteCachesForBnds(packages, resolver, &names, cache_dir);
    Expect(names.size() == packages.size(), r + "wrote " + std::to_string(names.size()) + " caches");
    if (round == 0) {
      Expect(asked >= 2 && asked <= most_asks, r + "write asked " + std::to_string(asked) + " flags");
    } else {
      Expect(calls == 0, r + "write called the resolver " + std::to_string(calls) + " times");
    }
    const int orphans = writer->RemoveOrphanedCaches(names, cache_dir);
    Expect(orphans == 0, r + "orphan sweep removed " + std::to_string(orphans));
    const auto files = Snapshot(cache_path);
    Expect(files.size() == packages.size(), r + "cache files: " + std::to_string(files.size()));
    if (round == 0) {
      first_round = files;
    } else {
      Expect(files == first_round, r + "caches were rewritten");
    }
    printf("%s%zu caches, resolver called %d times for %d flags\n", r.c_str(), files.size(),
           calls.load(), asked.load());
  }
  // Orphans: a cache whose package is gone goes, so does a stray file.
  close(open((cache_path + "/stray").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::vector<std::string> names;
  writer->WriteCachesForBnds(std::span(packages).first(static_cast<size_t>(count) - 1), resolver,
                             &names, cache_dir);
  const int orphans = writer->RemoveOrphanedCaches(names, cache_dir);
  Expect(orphans == 2, "orphan sweep removed " + std::to_string(orphans) + ", expected 2");

  close(cache_dir);
  const std::string cleanup = "rm -rf '" + root + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
  printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
