/*
 * Checks the ordering of resource configurations and the test for the default one, using
 * configurations made by the table builder's helpers.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "korvanefw/res_types.h"
#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::DefaultConfig;
using restest::DensityConfig;
using restest::LocaleConfig;

TEST(ConfigTest, CompareIsZeroExactlyWhenEveryByteIsEqual) {
  const ResTable_config base = LocaleConfig("en", "GB");
  EXPECT_EQ(base.compare(base), 0);
  for (size_t byte = 0; byte < sizeof(ResTable_config); ++byte) {
    // Starts from a fresh copy, so exactly one byte differs, by its lowest bit. A field that
    // compare skipped would return 0 here.
    ResTable_config other = base;
    reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
    EXPECT_NE(base.compare(other), 0) << "byte " << byte;
    // Both directions must agree in magnitude as well as in sign.
    EXPECT_EQ(base.compare(other), -other.compare(base)) << "byte " << byte;
  }
}

TEST(ConfigTest, CompareIsATotalOrder) {
  std::vector<ResTable_config> configs = {DefaultConfig(),       LocaleConfig("en"),
                                          LocaleConfig("en", "US"), LocaleConfig("fr"),
                                          DensityConfig(160),    DensityConfig(480)};
  ResTable_config mcc = DefaultConfig();
  mcc.mcc = 310;
  configs.push_back(mcc);
  for (const auto& a : configs) {
    for (const auto& b : configs) {
      for (const auto& c : configs) {
        // Transitivity over all triples: a before b and b before c must put a before c. The check
        // after the inner loop covers antisymmetry, including a against itself, which must give 0.
        if (a.compare(b) < 0 && b.compare(c) < 0) {
          EXPECT_LT(a.compare(c), 0);
        }
      }
      EXPECT_EQ(a.compare(b), -b.compare(a));
    }
  }
}

TEST(ConfigTest, OnlyTheAllZeroConfigurationIsDefault) {
  EXPECT_TRUE(DefaultConfig().isDefault());
  EXPECT_FALSE(LocaleConfig("de").isDefault());
  EXPECT_FALSE(DensityConfig(240).isDefault());
}

}  // namespace
}  // namespace korvane
