// The process-wide registry of streams by 64-bit handle. Handles count up
// from 1 and are never reused; 0 is never a handle.
#pragma once

#include <stdint.h>

#include <memory>

#include "haptic_output_stream.h"

namespace korvane::hapticflow {

// Registers `stream` under a new handle and returns it.
int64_t RegisterStream(std::shared_ptr<HapticOutputStream> stream);
// The stream under `handle`, or null (handle 0 never looks anything up).
std::shared_ptr<HapticOutputStream> get_stream(int64_t handle);
// Removes and returns the stream under `handle`, or null.
std::shared_ptr<HapticOutputStream> TakeStream(int64_t handle);

}  // namespace korvane::hapticflow
