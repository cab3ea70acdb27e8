/*
 * Pins down how a source path below the mount point becomes a cache file name, and what is logged
 * on the way. A table pairs each input with its exact result and exact messages, and a second test
 * checks the severity of the messages. The tests create none of the paths they pass, so the
 * outcome rests on the text alone. An unexpected number of segments is only a warning: several
 * rows log it and still get a destination.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "aotseed/aotseed.h"
#include "test_util.h"

namespace aotseed {
namespace {

using testing::SeederLog;

// The cases append the segment count and the path below the mount point, for example "4 for
// a/oat/x86/F.obcx".
constexpr char kLength[] = "Unexpected length for file-location. We expected 6 or 7 segments but found ";

// One row of the table. An empty destination means the source is refused.
struct Case {
  const char* name;
  std::string mount;
  std::string source;
  std::optional<std::string> destination;
  std::vector<std::string> messages;  // in order, exactly
};

TEST(DestinationFor, NamesAndMessages) {
  // Every refused row ends with this message, after any that give the reason. It shows the full
  // source path, with a byte that is not UTF-8 replaced by U+FFFD.
  const std::string figure = "Unable to figure out destination for ";
  const Case cases[] = {
      {"six segments", "/postinstall", "/postinstall/system/app/Foo/oat/x86_64/Foo.obcx",
       "/data/brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.bcx", {}},
      {"vbcx kind", "/postinstall", "/postinstall/system/app/Foo/oat/x86_64/Foo.vbcx",
       "/data/brenna-cache/x86_64/system@app@Foo@Foo.bnd@classes.vbcx", {}},
      {"seven segments", "/postinstall", "/postinstall/system/priv-app/Bar/Baz/oat/arm64/Bar.vmi",
       "/data/brenna-cache/arm64/system@priv-app@Bar@Baz@Bar.bnd@classes.vmi", {}},
      {"mount with trailing slash", "/postinstall/", "/postinstall/system/app/Foo/oat/x86/Foo.obcx",
       "/data/brenna-cache/x86/system@app@Foo@Foo.bnd@classes.bcx", {}},
      {"mount compared by components", "//postinstall/./", "/postinstall//system/app/Foo/oat/x86/Foo.obcx",
       "/data/brenna-cache/x86/system@app@Foo@Foo.bnd@classes.bcx", {}},
      {"mount spelled longer than the source", "///m/./", "/m/system/app/Foo/oat/x86/Foo.obcx",
       "/data/brenna-cache/x86/system@app@Foo@Foo.bnd@classes.bcx", {}},
      {"mount spelled longer than the whole source", "/" + std::string(40, '/') + "m", "/m/a/oat/x86/F.obcx",
       "/data/brenna-cache/x86/a@F.bnd@classes.bcx", {std::string(kLength) + "4 for a/oat/x86/F.obcx"}},
      {"relative mount", "mnt/other", "mnt/other/system/app/Foo/oat/x86/Foo.obcx",
       "/data/brenna-cache/x86/system@app@Foo@Foo.bnd@classes.bcx", {}},
      {"five segments", "/postinstall", "/postinstall/system/framework/oat/x86_64/services.obcx",
       "/data/brenna-cache/x86_64/system@framework@services.bnd@classes.bcx",
       {std::string(kLength) + "5 for system/framework/oat/x86_64/services.obcx"}},
      {"four segments, vmi", "/m", "/m/app/oat/x86/base.vmi",
       "/data/brenna-cache/x86/app@base.bnd@classes.vmi",
       {std::string(kLength) + "4 for app/oat/x86/base.vmi"}},
      {"stem keeps its dots", "/m", "/m/system/app/Foo/oat/x86/a.b.obcx",
       "/data/brenna-cache/x86/system@app@Foo@a.b.bnd@classes.bcx", {}},
      {"other extensions give bcx", "/m", "/m/system/app/Foo/oat/x86/Foo.dat",
       "/data/brenna-cache/x86/system@app@Foo@Foo.bnd@classes.bcx", {}},
      {"first oat wins", "/m", "/m/a/oat/b/oat/x86/F.obcx",
       "/data/brenna-cache/x86/a@F.bnd@classes.bcx", {}},
      {"no directory before oat", "/m", "/m/oat/x86/base.obcx", std::nullopt,
       {std::string(kLength) + "3 for oat/x86/base.obcx", "Unable to find oat directory!",
        figure + "/m/oat/x86/base.obcx"}},
      {"no oat at all", "/m", "/m/system/app/Foo/odat/x86/Foo.obcx", std::nullopt,
       {"Unable to find oat directory!", figure + "/m/system/app/Foo/odat/x86/Foo.obcx"}},
      {"name without a dot", "/m", "/m/system/app/Foo/oat/x86/Foo", std::nullopt,
       {"Unable to determine bnd name from file name 'system/app/Foo/oat/x86/Foo'",
        figure + "/m/system/app/Foo/oat/x86/Foo"}},
      {"name whose only dot leads", "/m", "/m/system/app/Foo/oat/x86/.obcx", std::nullopt,
       {"Unable to determine bnd name from file name 'system/app/Foo/oat/x86/.obcx'",
        figure + "/m/system/app/Foo/oat/x86/.obcx"}},
      {"one segment", "/m", "/m/Foo.obcx", std::nullopt,
       {std::string(kLength) + "1 for Foo.obcx", "Unable to determine isa for file 'Foo.obcx', skipping",
        figure + "/m/Foo.obcx"}},
      {"empty isa segment", "/m", "/m/system/app/Foo/oat//Foo.obcx", std::nullopt,
       {"Unable to determine isa for file 'system/app/Foo/oat//Foo.obcx', skipping",
        figure + "/m/system/app/Foo/oat//Foo.obcx"}},
      {"not below the mount point", "/post", "/postinstall/system/app/Foo/oat/x86/Foo.obcx",
       std::nullopt, {figure + "/postinstall/system/app/Foo/oat/x86/Foo.obcx"}},
      {"not UTF-8", "/m", "/m/system/app/F\xff/oat/x86/F.obcx", std::nullopt,
       {figure + "/m/system/app/F\xef\xbf\xbd/oat/x86/F.obcx"}},
      {"UTF-8 names pass", "/m", "/m/system/app/Caf\xc3\xa9/oat/x86/Caf\xc3\xa9.obcx",
       "/data/brenna-cache/x86/system@app@Caf\xc3\xa9@Caf\xc3\xa9.bnd@classes.bcx", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each row keeps the messages of earlier rows out of the comparison.
    SeederLog log;
    EXPECT_EQ(destination_for(c.mount, c.source), c.destination);
    // Comparing the whole list also catches an extra, missing or reordered message.
    EXPECT_EQ(log.messages(), c.messages);
  }
}

TEST(DestinationFor, LevelsOfTheMessages) {
  SeederLog log;
  // This path has three segments and nothing before "oat", so it passes through three stages: a
  // warning about the length, an error for the directory that was not found, and an informational
  // line that gives up on the file.
  EXPECT_FALSE(destination_for("/m", "/m/oat/x86/base.obcx").has_value());
  const auto records = log.records();
  // Fatal on purpose, because the lines below index the records.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].prio, KORVANE_LOG_WARN);
  EXPECT_EQ(records[1].prio, KORVANE_LOG_ERROR);
  EXPECT_EQ(records[2].prio, KORVANE_LOG_INFO);
  for (const auto& r : records) EXPECT_EQ(r.tag, "aotseed");
}

}  // namespace
}  // namespace aotseed
