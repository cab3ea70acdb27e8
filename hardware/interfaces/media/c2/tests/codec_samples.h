// Sample values of the codec package for its tests: every type filled with
// non-default fields, some holding real descriptors and graphics buffers.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <ifgen/korvane/hardware/media/c2.h>

#include "test_util.h"  // the buffer pool's builders and the shared parcel helpers

namespace codec_test {

using namespace ::bufferpool_test;  // NOLINT: descriptors, words, handles, buffers
namespace c2 = ::ifgen::korvane::hardware::media::c2;

inline c2::Params P(std::vector<int8_t> bytes) {
  c2::Params p;
  p.params = std::move(bytes);
  return p;
}

inline c2::Status St(int32_t code) { return c2::Status{code}; }

inline c2::ParamField Field(int32_t index) {
  c2::ParamField f;
  f.index = index;
  f.fieldId = {8, 4};
  return f;
}

inline c2::ValueRange Range() { return {-1, 100, 2, 3, 4}; }

inline c2::ParamFieldValues FieldValues() {
  c2::ParamFieldValues v;
  v.paramOrField = Field(5);
  v.values.push_back(c2::FieldSupportedValues::make<c2::FieldSupportedValues::range>(Range()));
  v.values.push_back(c2::FieldSupportedValues::make<c2::FieldSupportedValues::flags>(std::vector<int64_t>{1, 2}));
  return v;
}

inline c2::SettingResult Setting() {
  c2::SettingResult r;
  r.failure = 3;
  r.field = FieldValues();
  r.conflicts = {FieldValues(), c2::ParamFieldValues()};
  return r;
}

inline c2::FieldDescriptor FieldDesc() {
  c2::FieldDescriptor d;
  d.fieldId = {0, 4};
  d.type = 2;
  d.structIndex = 7;
  d.extent = 1;
  d.name = "width";
  d.namedValues = {{"small", 16}, {"", -1}};
  return d;
}

inline c2::StructDescriptor StructDesc() {
  c2::StructDescriptor s;
  s.type = 0x1000;
  s.fields = {FieldDesc(), c2::FieldDescriptor()};
  return s;
}

inline c2::ParamDescriptor ParamDesc() { return {0x2000, 1, "size", {1, 2, 3}}; }

// A buffer whose blocks hold `fds` descriptors between them.
inline c2::Buffer SampleBuffer(int fds) {
  c2::Buffer b;
  b.info = P({1, -2});
  c2::Block block;
  block.index = 1;
  block.meta = P({9});
  block.fence = NewHandle(fds, {4, 5});
  b.blocks.push_back(std::move(block));
  b.blocks.emplace_back();
  return b;
}

inline c2::FrameData Frame(int fds) {
  c2::FrameData f;
  f.flags = 4;
  f.ordinal = {1000, 7, -1};
  f.buffers.push_back(SampleBuffer(fds));
  f.configUpdate = P({5, 6, 7});
  c2::InfoBuffer info;
  info.index = 2;
  info.buffer = SampleBuffer(0);
  f.infoBuffers.push_back(std::move(info));
  return f;
}

inline c2::Work SampleWork(int fds) {
  c2::Work w;
  w.chainInfo = {1, 2};
  w.input = Frame(fds);
  c2::Worklet let;
  let.componentId = 9;
  let.tunings = {3};
  let.failures = {Setting()};
  let.output = Frame(0);
  w.worklets.push_back(std::move(let));
  w.workletsProcessed = 1;
  w.result = St(-5);
  return w;
}

inline bp::BufferStatusMessage StatusMessage() { return {11, 12, 13, 14, 15, 16}; }

// A bundle of two works and three base blocks, one of each alternative;
// with `fds` descriptors in the first work and one in the native block.
inline c2::WorkBundle Bundle(int fds, bool graphics = true) {
  c2::WorkBundle b;
  b.works.push_back(SampleWork(fds));
  b.works.emplace_back();
  b.baseBlocks.push_back(c2::BaseBlock::make<c2::BaseBlock::nativeBlock>(NewHandle(1, {8})));
  if (graphics) b.baseBlocks.push_back(c2::BaseBlock::make<c2::BaseBlock::hwbBlock>(NewBuffer()));
  b.baseBlocks.push_back(c2::BaseBlock::make<c2::BaseBlock::pooledBlock>(StatusMessage()));
  return b;
}

// The words `value` writes (its descriptors and binders as their words),
// up to where a failing write stopped.
template <typename T>
std::vector<int32_t> WordsOf(const T& value) {
  ndk::ScopedKParcel p = NewParcel();
  (void)value.writeToParcel(p.get());
  return Words(p.get());
}

// Reads `value` from the parcel made of `words`; `end` gets the position.
template <typename T>
binder_status_t ReadWords(T* value, const std::vector<int32_t>& words, int32_t* end = nullptr) {
  ndk::ScopedKParcel p = FromWords(words);
  binder_status_t st = value->readFromParcel(p.get());
  if (end != nullptr) *end = KParcel_getDataPosition(p.get());
  return st;
}

inline std::vector<int32_t> Int64Words(int64_t v) {
  return {static_cast<int32_t>(v & 0xFFFFFFFF), static_cast<int32_t>(v >> 32)};
}

}  // namespace codec_test
