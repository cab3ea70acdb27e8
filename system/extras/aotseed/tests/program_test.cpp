// The real program, run from outside in a private mount namespace: /data is a
// tmpfs of its own and the partition another, so every copy crosses file
// systems as on a device. The host's /data is never reached.
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "test_util.h"

namespace aotseed {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// What one run left behind, gathered by the shell script inside the namespace and read back from
// the temporary directory.
struct Outcome {
  int status = -1;        // the program's exit status
  std::string manifest;   // "d MODE PATH", "f MODE SIZE PATH" or "l PATH" for everything below /data, sorted
  std::string log;        // what the program wrote to standard error
};

// The search starts after the leading slash, so "/tmp/x/y" gives "/tmp". A path with no second
// slash is returned whole.
std::string TopDirectory(const std::string& path) { return path.substr(0, path.find('/', 1)); }

// Tests first describe the partition with Part, then call Run once, and then look at the outcome
// or at landed files. Run expects no "data" directory from an earlier call.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so nothing is mounted without root.
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: the program runs in a private mount namespace with /data on a "
                      "tmpfs (CI runs as root)";
    }
    ASSERT_TRUE(dir_.ok());
  }

  // Files of the fake partition, built on the host and copied onto a tmpfs
  // mounted at /postinstall inside the namespace.
  void Part(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    WriteFile(dir_ / ("part/" + rel), content, mode);
  }

  // Runs `setup` (shell, inside the namespace), then the program with
  // `args`, and reports what landed below /data.
  Outcome Run(const std::string& setup, const std::string& args) {
    // Under "set -e" a failed setup step ends the script, but the "||" after the program catches
    // its exit status so it can be recorded. The partition is filled before `setup` runs, so
    // `setup` can add to it. Sorting in the C locale gives a fixed byte order, with sizes compared
    // as text: "3145745" comes before "7". The last step copies /data out, since its tmpfs
    // disappears with the namespace.
    const std::string script =
        "set -eu\n"
        "mkdir /postinstall\n"
        "mount -t tmpfs -o mode=0755 fake-system-other /postinstall\n"
        "[ -d " + dir_.path() + "/part ] && cp -a " + dir_.path() + "/part/. /postinstall/\n" +
        setup + "\n"
        "status=0\n"
        AOTSEED_BINARY " " + args + " 2>" + dir_.path() + "/log || status=$?\n"
        "echo $status > " + dir_.path() + "/status\n"
        "cd /data && { find . -mindepth 1 -type d -printf 'd %m %p\\n';"
        " find . -type f -printf 'f %m %s %p\\n'; find . -type l -printf 'l %p\\n'; }"
        " | LC_ALL=C sort > " + dir_.path() + "/manifest\n"
        "cp -a /data/. " + dir_.path() + "/data/\n";
    WriteFile(dir_ / "inner.sh", script, 0755);
    // Fails if the directory is still there, which keeps files of an earlier run out of this one.
    EXPECT_EQ(mkdir((dir_ / "data").c_str(), 0755), 0);
    // The script needs both the program and the temporary directory inside the namespace, hence a
    // "-b" argument with the top directory of each. The time limit turns a hang into a failure.
    const std::string command = "timeout 60 " AOTSEED_NS_SCRIPT " -b " +
                                TopDirectory(AOTSEED_BINARY) + " -b " + TopDirectory(dir_.path()) +
                                " -- /bin/bash " + dir_.path() + "/inner.sh";
    const int rc = system(command.c_str());
    // Checks the script, not the program: a seeder that exits with 1 still gives 0 here and
    // reports its own status through the file.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command << " -> " << rc;
    Outcome out;
    std::istringstream(ReadFile(dir_ / "status")) >> out.status;
    out.manifest = ReadFile(dir_ / "manifest");
    out.log = ReadFile(dir_ / "log");
    return out;
  }

  // Reads the host's copy of /data, so it is useful only after Run.
  std::string Landed(const std::string& rel) const { return ReadFile(dir_ / ("data/" + rel)); }

  TempDir dir_;
};

TEST_F(ProgramTest, SeedsTheCacheAcrossFileSystems) {
  // 3 * 1048576 + 17 = 3145745 bytes, the size the manifest lists for the vbcx file.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  Part("system-other-obcx-marker", "");
  Part("system/app/Foo/oat/x86_64/Foo.obcx", "foo obcx");
  Part("system/app/Foo/oat/x86_64/Foo.vbcx", big);
  // Extensions are compared with their case, so this one is not recognised.
  Part("system/app/Foo/oat/x86_64/Foo.OBCX", "not taken");
  Part("system/framework/oat/x86_64/services.obcx", "services", 0755);
  Part("system/priv-app/Bar/oat/arm64/Bar.vmi", "bar vmi", 0666);
  Part("system/app/Gone/oat/x86/Gone.obcx", "no x86 directory in the cache");
  Part("system/app/Foo/Foo.bnd", "not taken");
  // The link has a wanted name and a valid target, but the walk collects only regular files. The
  // archive copy into the namespace keeps it a link.
  ASSERT_EQ(symlink("Foo.obcx", (dir_ / "part/system/app/Foo/oat/x86_64/Link.obcx").c_str()), 0);

  // There is deliberately no x86 directory, so the copy for Gone has nowhere to go.
  const Outcome out = Run("mkdir -p /data/brenna-cache/x86_64 /data/brenna-cache/arm64",
                          "/postinstall");
  // A pair that cannot be copied is only logged; the exit status stays 0.
  EXPECT_EQ(out.status, 0) << out.log;
  // The full listing shows more than the four copies: no temporary file, no x86 directory and
  // nothing for the link or the unrecognised names. The 0666 source appears as 644, while 0755 is
  // kept.
  EXPECT_EQ(out.manifest,
            "d 755 ./brenna-cache\n"
            "d 755 ./brenna-cache/arm64\n"
            "d 755 ./brenna-cache/x86_64\n"
            "f 644 3145745 ./brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.vbcx\n"
            "f 644 7 ./brenna-cache/arm64/system@priv-app@Bar@Bar.bnd@classes.vmi\n"
            "f 644 8 ./brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.bcx\n"
            "f 755 8 ./brenna-cache/x86_64/system@framework@services.bnd@classes.bcx\n")
      << out.log;
  EXPECT_EQ(Landed("brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.vbcx"), big);
  EXPECT_EQ(Landed("brenna-cache/arm64/system@priv-app@Bar@Bar.bnd@classes.vmi"), "bar vmi");
  EXPECT_NE(out.log.find("aotseed: aotseed from /postinstall"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("W aotseed: Unexpected length for file-location. We expected 6 or 7 "
                         "segments but found 5 for system/framework/oat/x86_64/services.obcx"),
            std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find("W aotseed: Unable to copy file /postinstall/system/app/Gone/oat/x86/"
                         "Gone.obcx to /data/brenna-cache/x86/system@app@Gone@Gone.bnd@classes.bcx.tmp!"),
            std::string::npos)
      << out.log;
}

TEST_F(ProgramTest, ExitStatuses) {
  // The marker is left out here so that each case can decide in its setup whether and how it
  // exists.
  Part("system/app/Foo/oat/x86_64/Foo.obcx", "foo");
  const struct {
    const char* name;
    std::string setup;
    std::string args;
    int status;
    std::string line;
  } cases[] = {
      {"no argument", "", "", 1, "E aotseed: Usage: aotseed <preopts-mount-point>"},
      {"two arguments", "", "/postinstall /postinstall", 1,
       "E aotseed: Usage: aotseed <preopts-mount-point>"},
      {"no marker", "", "/postinstall", 1,
       "I aotseed: system_other partition does not appear to have been built to contain preopted files."},
      {"marker is a directory", "mkdir /postinstall/system-other-obcx-marker", "/postinstall", 1,
       "I aotseed: system_other partition does not appear to have been built to contain preopted files."},
      {"marker is a link to a file",
       "touch /postinstall/m && ln -s m /postinstall/system-other-obcx-marker", "/postinstall", 0,
       "I aotseed: aotseed from /postinstall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache directory exists in every case, so a missing copy can only come from the program
    // stopping early.
    const Outcome out = Run("mkdir -p /data/brenna-cache/x86_64\n" + c.setup, c.args);
    EXPECT_EQ(out.status, c.status);
    EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
    const bool copied = out.manifest.find("system@app@Foo@Foo.bnd@classes.bcx") != std::string::npos;
    // The file must be present exactly when the status is 0; a refused run may not copy anything.
    EXPECT_EQ(copied, c.status == 0) << out.manifest;
    // The next Run creates this directory again and would fail if it were still there.
    ASSERT_EQ(system(("rm -rf " + dir_.path() + "/data").c_str()), 0);
  }
}

TEST_F(ProgramTest, NothingLeftBehindWhenCopiesFail) {
  Part("system-other-obcx-marker", "");
  Part("system/app/Foo/oat/x86_64/Foo.obcx", "foo");
  Part("system/app/Foo/oat/arm/Foo.obcx", "foo");
  // No cache directory at all: the program creates none and still exits 0.
  const Outcome out = Run("", "/postinstall");
  EXPECT_EQ(out.status, 0);
  // Nothing at all below /data: neither the cache directories nor temporary files were created for
  // the two sources.
  EXPECT_EQ(out.manifest, "");
  EXPECT_NE(out.log.find("Unable to copy file /postinstall/system/app/Foo/oat/arm/Foo.obcx to "
                         "/data/brenna-cache/arm/system@app@Foo@Foo.bnd@classes.bcx.tmp!"),
            std::string::npos)
      << out.log;
}

TEST_F(ProgramTest, PlantedTemporaryLinkDoesNotRedirectTheCopy) {
  Part("system-other-obcx-marker", "");
  Part("system/app/Foo/oat/x86_64/Foo.obcx", "fresh");
  // The link sits at the exact temporary name the copy will use, and its target is a file that
  // root could overwrite.
  const Outcome out = Run(
      "mkdir -p /data/brenna-cache/x86_64\n"
      "echo precious > /data/victim && chmod 600 /data/victim\n"
      "ln -s /data/victim /data/brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.bcx.tmp",
      "/postinstall");
  EXPECT_EQ(out.status, 0);
  // The victim keeps its mode and its 9 bytes, "precious" and a newline. There is no "l" line, so
  // the planted link is gone, and the 5 bytes of "fresh" are in a regular file.
  EXPECT_EQ(out.manifest,
            "d 755 ./brenna-cache\n"
            "d 755 ./brenna-cache/x86_64\n"
            "f 600 9 ./victim\n"
            "f 644 5 ./brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.bcx\n");
  EXPECT_EQ(Landed("victim"), "precious\n");
}

TEST_F(ProgramTest, FlattenedNameCollisionCopiesOneSource) {
  Part("system-other-obcx-marker", "");
  Part("system/app/Foo/oat/x86_64/Foo.obcx", "from system/app");
  Part("system@app/Foo/oat/x86_64/Foo.obcx", "from system@app");
  const Outcome out = Run("mkdir -p /data/brenna-cache/x86_64", "/postinstall");
  EXPECT_EQ(out.status, 0);
  const std::string landed = Landed("brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.bcx");
  // Which source comes first depends on the order in which the directory is listed, so either is
  // accepted, but never a mixture.
  EXPECT_TRUE(landed == "from system/app" || landed == "from system@app") << landed;
  // The text stops at "system" because that prefix fits whichever source was turned down.
  EXPECT_NE(out.log.find("W aotseed: Not copying /postinstall/system"), std::string::npos) << out.log;
  EXPECT_EQ(out.manifest.find(".tmp"), std::string::npos) << out.manifest;
}

}  // namespace
}  // namespace aotseed
