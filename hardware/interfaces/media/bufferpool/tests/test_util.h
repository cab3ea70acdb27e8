// Helpers of the buffer pool tests: parcels, their words, descriptors and
// sample values that own real descriptors and graphics buffers.
#pragma once

#include <cstring>
#include <vector>

#include <cutils/kshmem.h>
#include <ifgen/korvane/hardware/media/bufferpool2.h>
#include <korvane/binder_test.h>
#include <ndk/testing.h>

namespace bufferpool_test {

using namespace ::ndk_testing;  // NOLINT: the shared helpers of binding tests

namespace bp = ::ifgen::korvane::hardware::media::bufferpool2;
namespace common = ::ifgen::korvane::hardware::common;
using HardwareBuffer = ::ifgen::korvane::hardware::HardwareBuffer;

inline common::NativeHandle NewHandle(int fds, std::vector<int32_t> ints) {
  common::NativeHandle h;
  for (int i = 0; i < fds; ++i) h.fds.emplace_back(kshmem_create_region("handle", 64));
  h.ints = std::move(ints);
  return h;
}

// A buffer with a native handle of two descriptors and a graphics buffer.
inline bp::Buffer FullBuffer(int32_t id) {
  bp::Buffer b;
  b.id = id;
  b.buffer = NewHandle(2, {7, 8});
  b.hwbBuffer = NewBuffer();
  return b;
}

inline bp::IAccessor::ConnectionInfo FullConnectionInfo() {
  bp::IAccessor::ConnectionInfo info;
  info.connectionId = 0x1122334455667788;
  info.msgId = 9;
  info.toFmqDesc.grantors.resize(3);
  info.toFmqDesc.grantors[2].extent = 4096;
  info.toFmqDesc.handle = NewHandle(1, {});
  info.toFmqDesc.quantum = 40;
  info.fromFmqDesc.handle = NewHandle(1, {3});
  info.fromFmqDesc.quantum = 12;
  info.fromFmqDesc.flags = 1;
  return info;
}

}  // namespace bufferpool_test
