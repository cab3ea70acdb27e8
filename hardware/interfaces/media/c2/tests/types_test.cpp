// The codec package's parcelables and unions: every type round-trips, the
// worked frames, forward-compatible reads, refused input, the union whose
// two alternatives share a type, the base block's ownership and the
// batching queue elements' memory layouts.
#include <climits>
#include <tuple>

#include <gtest/gtest.h>

#include "codec_samples.h"

namespace codec_test {
namespace {

using ndk::SharedRefBase;

// Supplies a binder object for the `BlockPool` sample to carry. Each method returns a default
// status and leaves its output parameters untouched, so it can't stand in where a test looks at
// the results of a call.
class Configurable : public c2::BnConfigurable {
 public:
  ndk::ScopedKStatus config(const c2::Params&, bool, c2::IConfigurable::ConfigResult*) override { return {}; }
  ndk::ScopedKStatus getId(int32_t*) override { return {}; }
  ndk::ScopedKStatus getName(std::string*) override { return {}; }
  ndk::ScopedKStatus query(const std::vector<int32_t>&, bool, c2::IConfigurable::QueryResult*) override { return {}; }
  ndk::ScopedKStatus querySupportedParams(int32_t, int32_t, std::vector<c2::ParamDescriptor>*) override { return {}; }
  ndk::ScopedKStatus querySupportedValues(const std::vector<c2::FieldSupportedValuesQuery>&, bool,
                                          c2::IConfigurable::QuerySupportedValuesResult*) override {
    return {};
  }
};

// Written, read into a fresh value and written again, a sample gives the
// same words, and they are not those of the default value.
template <typename T>
void ExpectRoundTrip(const T& sample, const char* what) {
  // Names the sample in failure messages, since all the samples share the assertions below.
  SCOPED_TRACE(what);
  // Comparing written words also covers types that have no `operator==`.
  const std::vector<int32_t> words = WordsOf(sample);
  T back;
  // A failed ASSERT returns from this helper only, so the caller goes on to the next sample.
  ASSERT_EQ(RoundTrip(sample, &back), STATUS_OK);
  EXPECT_EQ(WordsOf(back), words);
  // A sample equal to the default would pass even if the read stored nothing, because `back`
  // starts out as a default value.
  EXPECT_NE(WordsOf(T()), words);
  // For a type without `operator==` this branch is discarded at compile time, so the comparison is
  // never instantiated and the words check above stands alone.
  if constexpr (std::equality_comparable<T>) {
    if (sample == T()) ADD_FAILURE() << "the sample is the default value";
  }
}

TEST(CodecTypes, EveryTypeRoundTrips) {
  // Counted before the inner block opens. The samples made inside it own descriptors and are
  // destroyed at its closing brace, so the second count is comparable only outside the block.
  const int fdsBefore = OpenFds();
  {
    using FSV = c2::FieldSupportedValues;
    ExpectRoundTrip(St(-3), "Status");
    ExpectRoundTrip(c2::FieldId{1, 2}, "FieldId");
    ExpectRoundTrip(Field(3), "ParamField");
    ExpectRoundTrip(FieldDesc(), "FieldDescriptor");
    ExpectRoundTrip(c2::FieldDescriptor::NamedValue{"x", 1}, "FieldDescriptor.NamedValue");
    ExpectRoundTrip(StructDesc(), "StructDescriptor");
    ExpectRoundTrip(ParamDesc(), "ParamDescriptor");
    ExpectRoundTrip(Range(), "ValueRange");
    // The value has to be true: a default union already holds this alternative with false and is
    // written as {0, 0}, which the helper would reject as a sample.
    ExpectRoundTrip(FSV::make<FSV::empty>(true), "FieldSupportedValues.empty");
    ExpectRoundTrip(FSV::make<FSV::range>(Range()), "FieldSupportedValues.range");
    ExpectRoundTrip(FSV::make<FSV::values>(std::vector<int64_t>{LLONG_MIN, 0}), "FieldSupportedValues.values");
    // An empty vector is enough here, because tag 3 alone makes the words differ from those of the
    // default union, whose tag is 0.
    ExpectRoundTrip(FSV::make<FSV::flags>(std::vector<int64_t>{}), "FieldSupportedValues.flags");
    ExpectRoundTrip(c2::FieldSupportedValuesQuery{Field(1), 1}, "FieldSupportedValuesQuery");
    ExpectRoundTrip(c2::FieldSupportedValuesQueryResult{St(1), FSV::make<FSV::range>(Range())},
                    "FieldSupportedValuesQueryResult");
    ExpectRoundTrip(FieldValues(), "ParamFieldValues");
    ExpectRoundTrip(Setting(), "SettingResult");
    ExpectRoundTrip(P({-128, 127}), "Params");

    ExpectRoundTrip(Bundle(2), "WorkBundle");
    ExpectRoundTrip(SampleWork(1), "Work");
    ExpectRoundTrip(SampleWork(0).worklets[0], "Worklet");
    ExpectRoundTrip(Frame(1), "FrameData");
    ExpectRoundTrip(c2::WorkOrdinal{1, -2, LLONG_MAX}, "WorkOrdinal");
    ExpectRoundTrip(Frame(1).infoBuffers[0], "InfoBuffer");
    ExpectRoundTrip(SampleBuffer(2), "Buffer");
    ExpectRoundTrip(SampleBuffer(1).blocks[0], "Block");
    ExpectRoundTrip(c2::BaseBlock::make<c2::BaseBlock::nativeBlock>(NewHandle(2, {1})), "BaseBlock.nativeBlock");
    ExpectRoundTrip(c2::BaseBlock::make<c2::BaseBlock::hwbBlock>(NewBuffer()), "BaseBlock.hwbBlock");
    ExpectRoundTrip(c2::BaseBlock::make<c2::BaseBlock::pooledBlock>(StatusMessage()), "BaseBlock.pooledBlock");

    c2::BatchingConfig batching;
    // The optional has to hold a descriptor before `->` may be used. A fresh descriptor already
    // holds `syncMemV1`, so `get` works without a `set` first.
    batching.input = c2::BatchingConfig::InputBatchingDescriptor();
    batching.input->get<c2::BatchingConfig::InputBatchingDescriptor::syncMemV1>().quantum = 12;
    batching.output = c2::BatchingConfig::OutputBatchingDescriptor();
    auto& out = batching.output->get<c2::BatchingConfig::OutputBatchingDescriptor::syncMemV1>();
    out.quantum = 48;
    out.grantors.resize(3);
    out.handle = NewHandle(1, {});
    ExpectRoundTrip(batching, "BatchingConfig");
    ExpectRoundTrip(*batching.output, "BatchingConfig.OutputBatchingDescriptor");
    // Distinct field values make a read that swaps two fields show up as changed words.
    ExpectRoundTrip(c2::BatchingConfig::InputBatchingSyncMemV1{1, 2, 3}, "InputBatchingSyncMemV1");
    ExpectRoundTrip(c2::BatchingConfig::OutputBatchingSyncMemV1{1, 2, 3, 4, 5, 6, 7, 8, 9},
                    "OutputBatchingSyncMemV1");

    auto configurable = SharedRefBase::make<Configurable>();
    ExpectRoundTrip(c2::IComponent::BlockPool{5, configurable}, "IComponent.BlockPool");
    c2::IComponent::BlockPoolAllocator allocator;
    allocator.allocatorId = 2;
    allocator.gbAllocator = c2::IComponent::GbAllocator();
    // The descriptor must be set before the round trip: a `GbAllocator` whose `waitableFd` is
    // still -1 is refused with STATUS_UNEXPECTED_NULL when written.
    allocator.gbAllocator->waitableFd.set(kshmem_create_region("waitable", 8));
    allocator.pooledGbAllocator = c2::IComponent::PooledGbAllocator();
    allocator.pooledGbAllocator->waitableFd.set(kshmem_create_region("pooled", 8));
    allocator.pooledGbAllocator->receiverId = 77;
    ExpectRoundTrip(*allocator.gbAllocator, "IComponent.GbAllocator");
    ExpectRoundTrip(*allocator.pooledGbAllocator, "IComponent.PooledGbAllocator");
    ExpectRoundTrip(allocator, "IComponent.BlockPoolAllocator");
    ExpectRoundTrip(c2::IComponent::BufferPoolAllocator{9}, "IComponent.BufferPoolAllocator");
    ExpectRoundTrip(c2::IComponent::BatchingSupport{true, false}, "IComponent.BatchingSupport");
    ExpectRoundTrip(c2::IComponentStore::ComponentTraits{"c2.enc", 1, 2, 3, "video/avc", {"", "alias"}},
                    "IComponentStore.ComponentTraits");
    ExpectRoundTrip(c2::IComponentListener::InputBuffer{7, 1}, "IComponentListener.InputBuffer");
    ExpectRoundTrip(c2::IComponentListener::RenderedFrame{1, 2, 3}, "IComponentListener.RenderedFrame");
    ExpectRoundTrip(c2::IConfigurable::ConfigResult{P({1}), {Setting()}, St(2)}, "IConfigurable.ConfigResult");
    ExpectRoundTrip(c2::IConfigurable::QueryResult{P({1}), St(2)}, "IConfigurable.QueryResult");
    // The braces build one result, with status 1 and a default union, followed by the overall
    // status 0.
    ExpectRoundTrip(c2::IConfigurable::QuerySupportedValuesResult{{{St(1), {}}}, St(0)},
                    "IConfigurable.QuerySupportedValuesResult");
    ExpectRoundTrip(c2::IGraphicBufferAllocator::Description{1, 2, 3, 4}, "IGraphicBufferAllocator.Description");
    c2::IGraphicBufferAllocator::Allocation allocation;
    // The buffer is required, since writing an `Allocation` with a null buffer fails with
    // STATUS_BAD_VALUE.
    allocation.buffer = NewBuffer();
    allocation.fence.set(kshmem_create_region("fence", 8));
    ExpectRoundTrip(allocation, "IGraphicBufferAllocator.Allocation");
    ExpectRoundTrip(c2::IPooledGraphicBufferAllocator::Description{1, 2, 3, 4},
                    "IPooledGraphicBufferAllocator.Description");
    // The empty fence is allowed here because this field is nullable, so -1 can be written.
    ExpectRoundTrip(c2::IPooledGraphicBufferAllocator::Allocation{3, {}}, "IPooledGraphicBufferAllocator.Allocation");
  }
  EXPECT_EQ(OpenFds(), fdsBefore);  // every copy was closed
}

TEST(CodecTypes, DescriptorsAreTheirs) {
  // The block is moved out of a temporary, as its descriptors have a single owner and can't be
  // copied. After the move `block` owns them and the rest of the temporary buffer is destroyed.
  c2::Block block = std::move(SampleBuffer(2).blocks[0]);
  c2::Block back;
  ASSERT_EQ(RoundTrip(block, &back), STATUS_OK);
  // Must stop the test on a mismatch, because the loop indexes both entries.
  ASSERT_EQ(back.fence.fds.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // A different number with the same inode means the reader got its own duplicate of the same
    // file. With one shared number, both owners would close the same descriptor.
    EXPECT_NE(back.fence.fds[i].get(), block.fence.fds[i].get());
    EXPECT_EQ(Inode(back.fence.fds[i].get()), Inode(block.fence.fds[i].get()));
  }
  // A nested type's descriptor includes its enclosing type's name, as in `IComponent.BlockPool`.
  EXPECT_STREQ(c2::WorkBundle::descriptor, "korvane.hardware.media.c2.WorkBundle");
  EXPECT_STREQ(c2::IComponent::BlockPool::descriptor, "korvane.hardware.media.c2.IComponent.BlockPool");
  EXPECT_STREQ(c2::BatchingConfig::InputBatchingSyncMemV1::descriptor,
               "korvane.hardware.media.c2.BatchingConfig.InputBatchingSyncMemV1");
  EXPECT_STREQ(c2::IComponentStore::ComponentTraits::descriptor,
               "korvane.hardware.media.c2.IComponentStore.ComponentTraits");
  EXPECT_STREQ(c2::FieldDescriptor::NamedValue::descriptor, "korvane.hardware.media.c2.FieldDescriptor.NamedValue");
}

// Joins the parts in order into one word list, so that 64-bit values, which take two words each,
// can be spliced between single words. An empty part adds nothing.
std::vector<int32_t> Cat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CodecTypes, WorkedFrames) {
  using FSV = c2::FieldSupportedValues;
  // The expected frame is 13 words, hence the size 52: the size itself, marker 1 for the present
  // input, tag 0, marker 1 for the alternative, the eight words of `queue`, and 0 for the absent
  // output.
  c2::BatchingConfig input;
  input.input = c2::BatchingConfig::InputBatchingDescriptor();
  input.input->get<c2::BatchingConfig::InputBatchingDescriptor::syncMemV1>().quantum = 12;
  const std::vector<int32_t> queue = {32, 0, 1, 12, 0, 0, 12, 0};  // MQDescriptor, no grantors
  // A structured parcelable starts with its size in bytes, counting the size word itself: a
  // `WorkOrdinal` is 4 + 3 * 8 = 28. A union has no size word and starts with its tag, followed by
  // a marker or count where the alternative needs one, so values {5} gives 2, 1 and the two words
  // of 5.
  const struct {
    const char* what;
    std::vector<int32_t> got, want;
  } cases[] = {
      {"empty WorkBundle", WordsOf(c2::WorkBundle()), {12, 0, 0}},
      {"WorkOrdinal", WordsOf(c2::WorkOrdinal{1, -2, 3}),
       Cat({{28}, Int64Words(1), Int64Words(-2), Int64Words(3)})},
      {"BatchingConfig, both absent", WordsOf(c2::BatchingConfig()), {12, 0, 0}},
      {"BatchingConfig, input present", WordsOf(input), Cat({{52, 1, 0, 1}, queue, {0}})},
      {"Status", WordsOf(St(-7)), {8, -7}},
      {"default FieldSupportedValues", WordsOf(FSV()), {0, 0}},
      {"FieldSupportedValues values", WordsOf(FSV::make<FSV::values>(std::vector<int64_t>{5})),
       Cat({{2, 1}, Int64Words(5)})},
      {"FieldSupportedValues flags", WordsOf(FSV::make<FSV::flags>(std::vector<int64_t>{5})),
       Cat({{3, 1}, Int64Words(5)})},
      {"FieldSupportedValues range", WordsOf(FSV::make<FSV::range>(c2::ValueRange{})),
       {1, 1, 44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty Params", WordsOf(c2::Params()), {8, 0}},
      {"empty StructDescriptor", WordsOf(c2::StructDescriptor()), {12, 0, 0}},
      {"pooled BaseBlock", WordsOf(c2::BaseBlock::make<c2::BaseBlock::pooledBlock>(StatusMessage())),
       Cat({{2, 1, 44}, Int64Words(11), {12, 13}, Int64Words(14), Int64Words(15), Int64Words(16)})},
      {"native BaseBlock", WordsOf(c2::BaseBlock()), {0, 1, 12, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Tags 2 and 3 share a type and each reads back as itself.
  for (int32_t tag : {2, 3}) {
    // A default union has tag 0, so a tag of 2 or 3 afterwards can only come from the read.
    FSV back;
    ASSERT_EQ(ReadWords(&back, Cat({{tag, 1}, Int64Words(5)})), STATUS_OK);
    EXPECT_EQ(back.getTag(), tag);
  }
}

TEST(CodecTypes, ForwardCompatibleReads) {
  // A size word of 4 reads as empty and consumes the size word alone.
  c2::WorkBundle bundle;
  // Receives the byte position where the read stopped, which shows how much of the parcel was
  // consumed.
  int32_t end = 0;
  ASSERT_EQ(ReadWords(&bundle, {4, 99}, &end), STATUS_OK);
  EXPECT_TRUE(bundle.works.empty() && bundle.baseBlocks.empty());
  EXPECT_EQ(end, 4);
  // Fields the frame does not reach keep what they held.
  bundle = Bundle(0, false);
  // Reading doesn't reset the target first: a caller that reuses an object sees old values in the
  // fields a short frame leaves out.
  ASSERT_EQ(ReadWords(&bundle, {4}), STATUS_OK);
  EXPECT_EQ(bundle.works.size(), 2u);

  // A frame that covers the FieldId alone leaves the rest as it was.
  c2::FieldDescriptor desc = FieldDesc();
  // The 20 bytes are five words: the size, marker 1, and a nested `FieldId` frame of 12 bytes
  // holding 5 and 6. The two 99s lie past the frame and must not be read as the type or name.
  ASSERT_EQ(ReadWords(&desc, {20, 1, 12, 5, 6, 99, 99}, &end), STATUS_OK);
  EXPECT_EQ(desc.fieldId, (c2::FieldId{5, 6}));
  EXPECT_EQ(desc.type, 2);
  EXPECT_EQ(desc.name, "width");
  EXPECT_EQ(desc.namedValues.size(), 2u);
  EXPECT_EQ(end, 20);

  // A newer writer's trailing field is skipped.
  std::vector<int32_t> words = WordsOf(Setting());
  // The size grows by two words while three are appended, so 42 lies just outside the frame. The
  // read must skip the first two and stop before 42, at (words - 1) * 4 bytes.
  words[0] += 8;
  words.insert(words.end(), {0x5EED, 0x5EED, 42});
  c2::SettingResult setting;
  ASSERT_EQ(ReadWords(&setting, words, &end), STATUS_OK);
  EXPECT_EQ(setting, Setting());
  EXPECT_EQ(end, static_cast<int32_t>((words.size() - 1) * 4));
}

TEST(CodecTypes, RefusedInput) {
  using FSV = c2::FieldSupportedValues;
  struct Case {
    const char* what;
    std::vector<int32_t> words;
    binder_status_t want;
  };
  // Structured parcelables (read as a Work).
  const Case frames[] = {
      {"size 3", {3}, STATUS_BAD_VALUE},
      {"size 0", {0}, STATUS_BAD_VALUE},
      {"size -1", {-1}, STATUS_BAD_VALUE},
      {"null byte array", {8, -1}, STATUS_UNEXPECTED_NULL},
      {"input marker 0", {12, 0, 0}, STATUS_UNEXPECTED_NULL},
      {"ends early", {40, 0, 1}, STATUS_NOT_ENOUGH_DATA},
  };
  // A size below 4 can't even cover its own word. In {8, -1} the count -1 marks a null array; {12,
  // 0, 0} has an empty array and then a missing input; {40, 0, 1} claims 40 bytes where 12 exist.
  for (const Case& c : frames) {
    c2::Work work;
    EXPECT_EQ(ReadWords(&work, c.words), c.want) << c.what;
  }
  // A frame whose end would pass the largest position.
  ndk::ScopedKParcel far = FromWords({0, INT32_MAX - 3});
  // The frame has to start at 4 for this case: 4 + (INT32_MAX - 3) is one more than INT32_MAX,
  // whereas from position 0 the same size would still fit.
  KParcel_setDataPosition(far.get(), 4);
  c2::Work work;
  EXPECT_EQ(work.readFromParcel(far.get()), STATUS_BAD_VALUE);

  // Unions keep what they held when a read fails.
  const Case blocks[] = {
      {"tag 3", {3, 1}, STATUS_BAD_VALUE},
      {"tag -1", {-1, 1}, STATUS_BAD_VALUE},
      {"graphics marker 0", {1, 0}, STATUS_UNEXPECTED_NULL},
      {"handle marker 0", {0, 0}, STATUS_UNEXPECTED_NULL},
      {"pooled marker 0", {2, 0}, STATUS_UNEXPECTED_NULL},
      {"handle cut short", {0, 1, 12, 2}, STATUS_NOT_ENOUGH_DATA},
  };
  for (const Case& c : blocks) {
    // Starts from a non-default alternative, so a failed read that reset or half-filled the union
    // would show in the tag or the value. The {2, 0} case even names the alternative already held.
    auto block = c2::BaseBlock::make<c2::BaseBlock::pooledBlock>(StatusMessage());
    EXPECT_EQ(ReadWords(&block, c.words), c.want) << c.what;
    EXPECT_EQ(block.getTag(), c2::BaseBlock::pooledBlock) << c.what;
    EXPECT_EQ(block.get<c2::BaseBlock::pooledBlock>(), StatusMessage()) << c.what;
  }
  const Case values[] = {
      {"tag 4", {4, 0}, STATUS_BAD_VALUE},
      {"tag -1", {-1, 0}, STATUS_BAD_VALUE},
      {"range marker 0", {1, 0}, STATUS_UNEXPECTED_NULL},
      {"null values", {2, -1}, STATUS_UNEXPECTED_NULL},
  };
  for (const Case& c : values) {
    // Valid tags run from 0 to 3, so 4 is the first one refused. In {2, -1} the count -1 stands
    // for a null vector, not an empty one.
    auto v = FSV::make<FSV::flags>(std::vector<int64_t>{1});
    EXPECT_EQ(ReadWords(&v, c.words), c.want) << c.what;
    EXPECT_EQ(v, FSV::make<FSV::flags>(std::vector<int64_t>{1})) << c.what;
  }

  // A batching descriptor takes tag 0 only.
  c2::BatchingConfig batching;
  // After the size come marker 1 for a present input and then tag 1, which is refused.
  EXPECT_EQ(ReadWords(&batching, {40, 1, 1, 1}), STATUS_BAD_VALUE);

  // The Status is read before the missing union is found.
  c2::FieldSupportedValuesQueryResult result;
  // The words are the size, marker 1, a `Status` frame {8, 9} and marker 0 for the union. Unlike a
  // union, a structured parcelable is filled field by field, so a failed read can leave it partly
  // updated.
  EXPECT_EQ(ReadWords(&result, {24, 1, 8, 9, 0, 0}), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(result.status.status, 9);
}

TEST(CodecTypes, NullGraphicsAndDescriptorsAreNotWritten) {
  ndk::ScopedKParcel p = NewParcel();
  EXPECT_EQ(c2::BaseBlock::make<c2::BaseBlock::hwbBlock>().writeToParcel(p.get()), STATUS_BAD_VALUE);
  EXPECT_EQ(Words(p.get()), (std::vector<int32_t>{1, 1}));  // tag and marker went out first

  ndk::ScopedKParcel q = NewParcel();
  // The leading 0 is the size placeholder, still unfilled because the write stopped at the buffer.
  // A parcel is therefore left with a partial frame after a failed write.
  EXPECT_EQ(c2::IGraphicBufferAllocator::Allocation().writeToParcel(q.get()), STATUS_BAD_VALUE);
  EXPECT_EQ(Words(q.get()), (std::vector<int32_t>{0, 1}));

  // A non-null descriptor of -1 is refused after the size placeholder.
  ndk::ScopedKParcel r = NewParcel();
  EXPECT_EQ(c2::IComponent::GbAllocator().writeToParcel(r.get()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(Words(r.get()), (std::vector<int32_t>{0}));
  c2::IComponent::GbAllocator gb;
  // The reading side refuses a missing descriptor with the same status as the writing side.
  EXPECT_EQ(ReadWords(&gb, {12, -1, 0}), STATUS_UNEXPECTED_NULL);

  // A nullable descriptor of -1 travels as the null descriptor.
  c2::IPooledGraphicBufferAllocator::Allocation pooled{4, {}}, back{0, ndk::ScopedFileDescriptor(dup(0))};
  // `back` starts with a live descriptor and another id, so the checks below hold only if the read
  // really replaced both.
  ASSERT_EQ(RoundTrip(pooled, &back), STATUS_OK);
  EXPECT_EQ(back.bufferId, 4);
  EXPECT_EQ(back.fence.get(), -1);
}

TEST(CodecTypes, ReadsReleaseWhatTheyReplace) {
  const int fdsBefore = OpenFds();
  {
    // Marker 1 releases the held buffer at once, even when the read fails.
    c2::IGraphicBufferAllocator::Allocation allocation;
    allocation.buffer = NewBuffer();
    // The frame says a buffer follows, but 7 isn't a complete one. Only failure is checked, not
    // which status; the point is that the old buffer is gone afterwards, unlike a union, which
    // keeps its value.
    EXPECT_NE(ReadWords(&allocation, {12, 1, 7}), STATUS_OK);
    EXPECT_FALSE(allocation.buffer);

    // A union's replaced alternative lets its descriptors go.
    auto block = c2::BaseBlock::make<c2::BaseBlock::nativeBlock>(NewHandle(3, {}));
    auto pooled = c2::BaseBlock::make<c2::BaseBlock::pooledBlock>(StatusMessage());
    ASSERT_EQ(RoundTrip(pooled, &block), STATUS_OK);
    EXPECT_EQ(block.getTag(), c2::BaseBlock::pooledBlock);
    // Checked while `block` is still alive, which shows that the three descriptors were closed
    // when the alternative was replaced and not later by the destructor.
    EXPECT_EQ(OpenFds(), fdsBefore);
    // Replaces the pooled message with a buffer and then the buffer with a handle. The last handle
    // is left for the destructor, and the final count covers them all.
    block.set<c2::BaseBlock::hwbBlock>(NewBuffer());
    block.set<c2::BaseBlock::nativeBlock>(NewHandle(1, {}));

    // A nullable allocator marker 0 drops the value it held.
    c2::IComponent::BlockPoolAllocator allocator;
    allocator.gbAllocator = c2::IComponent::GbAllocator();
    allocator.gbAllocator->waitableFd.set(kshmem_create_region("waitable", 8));
    // The four words are the size 16, allocator id 1, and marker 0 for each of the two optional
    // allocators.
    ASSERT_EQ(ReadWords(&allocator, {16, 1, 0, 0}), STATUS_OK);
    EXPECT_FALSE(allocator.gbAllocator.has_value());
  }
  EXPECT_EQ(OpenFds(), fdsBefore);
}

TEST(CodecTypes, BatchingElementsKeepTheirMemoryLayout) {
  using Out = c2::BatchingConfig::OutputBatchingSyncMemV1;
  using In = c2::BatchingConfig::InputBatchingSyncMemV1;
  // The last field ends at 40 + 4 = 44, and the 8-byte alignment pads the element to 48. Queue
  // elements are read as raw memory, so a change in size or alignment would shift each element
  // after the first.
  EXPECT_EQ(sizeof(Out), 48u);
  EXPECT_EQ(alignof(Out), 8u);
  EXPECT_EQ(sizeof(In), 12u);
  // Two elements side by side, as in the queue's ring: the second's int64
  // lies at 48 + 8.
  Out ring[2] = {};
  // Every byte of the value differs, so a read at a wrong offset can't match by chance.
  ring[1].timestampUs = INT64_C(0x0102030405060708);
  ring[1].reserved1 = 9;
  unsigned char bytes[sizeof(ring)];
  memcpy(bytes, ring, sizeof(ring));
  int64_t at = 0;
  // Copying the bytes out avoids reading an int64 through a pointer into a char array, which has
  // no alignment guarantee.
  memcpy(&at, bytes + 48 + 8, sizeof(at));
  EXPECT_EQ(at, INT64_C(0x0102030405060708));
  int32_t last = 0;
  // Offset 88 is the second element's `reserved1`; the four bytes after it, up to 96, are padding.
  memcpy(&last, bytes + 48 + 40, sizeof(last));
  EXPECT_EQ(last, 9);
}

}  // namespace
}  // namespace codec_test
