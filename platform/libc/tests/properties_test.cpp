/*
 * Exercises the property map, its serial, the API level parser and the file seeding through the
 * public calls and the test hooks. The tests share one process-wide property area, so two of them
 * clear it at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/system_properties.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "korvane/api-level.h"
#include "korvane/properties_test.h"

namespace {
// Also checks on each read that the returned length matches the copied string.
std::string Get(const char* name) {
  char value[PROP_VALUE_MAX];
  int n = __system_property_get(name, value);
  EXPECT_EQ(n, static_cast<int>(strlen(value)));
  return value;
}
}  // namespace

TEST(PropertiesTest, SetGetAndSerialChangesOnEveryWrite) {
  // The first call constructs the area, so any seeding is done before s0 is taken.
  uint32_t s0 = __system_property_area_serial();
  ASSERT_EQ(korvane_test_set_property("debug.test.a", "on"), 0);
  uint32_t s1 = __system_property_area_serial();
  EXPECT_NE(s0, s1);
  EXPECT_EQ(Get("debug.test.a"), "on");
  ASSERT_EQ(korvane_test_set_property("debug.test.a", "on"), 0);  // same value still bumps
  EXPECT_NE(s1, __system_property_area_serial());
  ASSERT_EQ(korvane_test_set_property("debug.test.a", ""), 0);
  EXPECT_EQ(Get("debug.test.a"), "");
  EXPECT_EQ(Get("never.set"), "");
  // 92 characters leave no room for the terminator, one more than the longest accepted value.
  EXPECT_EQ(korvane_test_set_property("x", std::string(PROP_VALUE_MAX, 'v').c_str()), -1);
}

TEST(PropertiesTest, ApiLevelFromSdkProperty) {
  // An empty value removes the property, so that case covers the unset path, while "34x" covers
  // trailing text.
  const struct { const char* value; int level; } cases[] = {
      {"35", 35}, {"", -1}, {"abc", -1}, {"0", -1}, {"34x", -1}};
  for (const auto& c : cases) {
    korvane_test_set_property("ro.build.version.sdk", c.value);
    EXPECT_EQ(korvane_get_device_api_level(), c.level) << c.value;
  }
  korvane_test_clear_properties();
}

TEST(PropertiesTest, SeedFileNamedByEnvironment) {
  char path[] = "/tmp/propsXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "# comment\n\nro.seeded=yes\nro.other = x\nbad line\n";
  // Has to precede the reload, because seeding looks the variable up each time it runs.
  setenv("KORVANE_PROPERTIES_FILE", path, 1);
  uint32_t before = __system_property_area_serial();
  korvane_test_reload_properties();  // what a new process does at start-up
  unsetenv("KORVANE_PROPERTIES_FILE");
  unlink(path);
  EXPECT_NE(before, __system_property_area_serial());
  EXPECT_EQ(Get("ro.seeded"), "yes");
  // The space before '=' belongs to the name and the one after it to the value.
  EXPECT_EQ(Get("ro.other "), " x");
  EXPECT_EQ(Get("bad line"), "");
  korvane_test_clear_properties();
}
