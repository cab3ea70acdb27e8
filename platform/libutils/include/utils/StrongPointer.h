// Shared ownership of platform objects. The platform's strong pointer is a
// shared pointer here: reference counting without an intrusive base.
#pragma once

#include <memory>

namespace korvane {

template <typename T>
using sp = std::shared_ptr<T>;

}  // namespace korvane
