// Feature flags of a resource table: bag items may carry a reference to a
// flag, and the package's loader resolves each flag's status through a
// resolver the caller supplies.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>

// Visible from every module whatever its default symbol visibility, so that
// the resolver type is one type across the libraries of a process.
#pragma GCC visibility push(default)

namespace korvane {

enum class FeatureFlagStatus : uint32_t {
  Enabled = 0,
  Disabled = 1,
  Undefined = 2,  // the flag is not known where it was asked
  Unresolved = 4,  // what a resolver receives before it answers
};

struct FeatureFlagProperties {
  std::string name;
  FeatureFlagStatus status = FeatureFlagStatus::Unresolved;
};

// Fills in the status of every flag of the map (keyed by flag index).
using FeatureFlagResolver =
    std::function<void(std::unordered_map<uint32_t, FeatureFlagProperties>&)>;

}  // namespace korvane

#pragma GCC visibility pop
