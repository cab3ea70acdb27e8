/*
 * Pins BatchWorkerCount to the smallest of package count, hardware threads and eight, but at least
 * one: 5 packages with 0 reported threads get 1 worker.
 */
#include <gtest/gtest.h>

#include "writer_internal.h"

namespace korvane::bndcache {
namespace {

TEST(BatchWorkers, OnePerPackageUpToEightAndTheHardware) {
  const struct {
    size_t packages;
    unsigned hardware;
    size_t workers;
  } cases[] = {{3, 16, 3}, {64, 16, 8}, {64, 4, 4}, {5, 0, 1}, {1, 1, 1}, {100, 8, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(BatchWorkerCount(c.packages, c.hardware), c.workers)
        << c.packages << " packages, " << c.hardware << " threads";
  }
}

}  // namespace
}  // namespace korvane::bndcache
