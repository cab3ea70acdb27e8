// Runs of a test binary at a chosen platform level: the level is read once
// per process, so each level needs a fresh process.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ndk_testing {

// Runs the test `filter` of this binary again in a fresh process whose
// platform properties say the level (null: unset); `env` adds variables.
// True when the child passed.
inline bool RunAtLevel(const char* sdk, const char* codename, const std::string& filter,
                       std::vector<std::string> env = {}) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return false;
  char path[] = "/tmp/ndk_levelXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  {
    std::ofstream props(path);
    if (sdk != nullptr) props << "ro.build.version.sdk=" << sdk << "\n";
    if (codename != nullptr) props << "ro.build.version.codename=" << codename << "\n";
  }
  env.push_back(std::string("KORVANE_PROPERTIES_FILE=") + path);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string flag = "--gtest_filter=" + filter;
  char* argv[] = {self, flag.data(), nullptr};
  pid_t pid = 0;
  int status = 0;
  const bool ran = posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 &&
                   waitpid(pid, &status, 0) == pid;
  unlink(path);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ndk_testing
