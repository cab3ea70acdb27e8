// Implementations of the ten codec interfaces for tests and the demo: each
// records what reached it and answers with sample values, so a test can
// follow a call from proxy to stub and back.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "codec_samples.h"

namespace codec_test {

using ndk::ScopedKStatus;
using ndk::SharedRefBase;

// What an implementation saw last, and how to answer.
struct Record {
  // Guards calls and, in Listener, the fields that onWorkDone fills. It is not recursive, so a
  // method must let go of it before calling note.
  std::mutex mutex;
  // Notified by note after each append; await sleeps on it.
  std::condition_variable cv;
  std::vector<std::string> calls;  // method names in arrival order
  // With failure 0 the default ScopedKStatus means OK; with failure 5 the caller gets
  // service-specific error 5.
  ScopedKStatus failWith() { return failure != 0 ? ScopedKStatus::fromServiceSpecificError(failure) : ScopedKStatus(); }
  // Records the name first and then turns failure into the status to return, so a call told to
  // fail still counts as arrived. Methods that fill a result do so before calling this, which lets
  // tests check that an error reply drops the result.
  ScopedKStatus note(const char* method) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.emplace_back(method);
    cv.notify_all();
    return failWith();
  }
  // Waits until `method` has arrived `count` times (one-way calls).
  void await(const std::string& method, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count runs over the whole history, so a call that arrived before await counts too, and
    // asking for 2 means two in total, not two more. There is no time limit: wait only for a call
    // that is sure to come. The cast matches the signed number std::count returns.
    cv.wait(lock, [&] { return std::count(calls.begin(), calls.end(), method) >= static_cast<long>(count); });
  }
  // Looks once without waiting; for a one-way call, await it first.
  bool saw(const std::string& method) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::find(calls.begin(), calls.end(), method) != calls.end();
  }
  // Tests set it without the mutex; being atomic keeps that well defined while failWith reads it
  // on another thread.
  std::atomic<int32_t> failure{0};  // a service-specific error for every call, 0 for none
};

// config and the three query methods build their answers from the arguments, so a test can tell
// from the result that the arguments arrived.
class Configurable : public c2::BnConfigurable, public Record {
 public:
  ScopedKStatus config(const c2::Params& params, bool mayBlock, c2::IConfigurable::ConfigResult* ret) override {
    ret->params = params;
    ret->failures = {Setting()};
    // Carries the flag back: mayBlock true is answered with status 1, false with 0.
    ret->status = St(mayBlock ? 1 : 0);
    return note("config");
  }
  ScopedKStatus getId(int32_t* ret) override {
    *ret = 42;
    return note("getId");
  }
  ScopedKStatus getName(std::string* ret) override {
    *ret = "c2.sample.configurable";
    return note("getName");
  }
  ScopedKStatus query(const std::vector<int32_t>& indices, bool, c2::IConfigurable::QueryResult* ret) override {
    // Each int32 index is narrowed to one byte: {3, 4} comes back as {3, 4}, but 300 would come
    // back as 44.
    ret->params.params.assign(indices.begin(), indices.end());
    return note("query");
  }
  ScopedKStatus querySupportedParams(int32_t start, int32_t count, std::vector<c2::ParamDescriptor>* ret) override {
    // At most 16 entries, whatever count a request holds; zero or a negative count gives none. The
    // sum is done unsigned so that a start near the int32 maximum wraps instead of overflowing.
    // Start 10 with count 2 gives indices 10 and 11.
    for (int32_t i = 0; i < std::min(count, 16); ++i) ret->push_back({static_cast<int32_t>(static_cast<uint32_t>(start) + i), 0, "p", {}});  // a sample, not a list
    return note("querySupportedParams");
  }
  ScopedKStatus querySupportedValues(const std::vector<c2::FieldSupportedValuesQuery>& fields, bool,
                                     c2::IConfigurable::QuerySupportedValuesResult* ret) override {
    using FSV = c2::FieldSupportedValues;
    for (const auto& f : fields) {
      // One answer per query, in query order: the type comes back as the status and the field's
      // index as the single value, so {Field(6), 2} gives status 2 and {6}.
      ret->values.push_back({St(f.type), FSV::make<FSV::values>(std::vector<int64_t>{f.field.index})});
    }
    return note("querySupportedValues");
  }
};

class ComponentInterface : public c2::BnComponentInterface, public Record {
 public:
  ScopedKStatus getConfigurable(std::shared_ptr<c2::IConfigurable>* ret) override {
    *ret = configurable;
    return note("getConfigurable");
  }
  // Handed out as it stands; a test that wants a non-null answer sets it before the call.
  std::shared_ptr<c2::IConfigurable> configurable;
};

class InputSink : public c2::BnInputSink, public Record {
 public:
  ScopedKStatus queue(const c2::WorkBundle& bundle) override {
    works = bundle.works.size();
    return note("queue");
  }
  // Size of the last bundle, overwritten by each queue rather than added up.
  size_t works = 0;
};

class Connection : public c2::BnInputSurfaceConnection, public Record {
 public:
  ScopedKStatus disconnect() override { return note("disconnect"); }
  ScopedKStatus signalEndOfStream() override { return note("signalEndOfStream"); }
  ScopedKStatus notifiesInputBufferDoneToClient(bool*) override {
    return note("notifiesInputBufferDoneToClient");  // leaves its result alone
  }
};

class InputSurface : public c2::BnInputSurface, public Record {
 public:
  ScopedKStatus getSurface(::ifgen::korvane::hardware::NativeWindow* ret) override {
    // With giveWindow off, ret stays empty while the status is still OK, a result that the stub
    // cannot write into the reply.
    if (giveWindow) {
      KNativeWindow* w = nullptr;
      KNativeWindow_allocate(8, 8, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, &w);
      ret->reset(w);
      // Kept so that a test can compare identities after the window has travelled through a
      // parcel.
      windowId = KNativeWindow_getId(w);
    }
    return note("getSurface");
  }
  ScopedKStatus getConfigurable(std::shared_ptr<c2::IConfigurable>* ret) override {
    *ret = configurable;
    return note("getConfigurable");
  }
  ScopedKStatus connect(const std::shared_ptr<c2::IInputSink>& sink,
                        std::shared_ptr<c2::IInputSurfaceConnection>* ret) override {
    sawSink = sink != nullptr;
    // For a null sink ret is left as it came, so the caller receives a null connection even when
    // one is set here.
    if (sink != nullptr) *ret = connection;
    return note("connect");
  }
  bool giveWindow = true;
  uint64_t windowId = 0;
  bool sawSink = false;
  std::shared_ptr<c2::IConfigurable> configurable;
  std::shared_ptr<c2::IInputSurfaceConnection> connection;
};

class GraphicAllocator : public c2::BnGraphicBufferAllocator, public Record {
 public:
  ScopedKStatus allocate(const c2::IGraphicBufferAllocator::Description& d,
                         c2::IGraphicBufferAllocator::Allocation* ret) override {
    // The size comes from the description, so the caller can check it on the buffer it receives.
    if (giveBuffer) ret->buffer = NewBuffer(d.width, d.height);
    // Set even when no buffer is given: the failing reply then still has a real descriptor that
    // must be closed.
    ret->fence.set(kshmem_create_region("fence", 8));
    return note("allocate");
  }
  ScopedKStatus deallocate(int64_t id, bool* ret) override {
    *ret = id == 5;
    return note("deallocate");
  }
  ScopedKStatus getWaitableFd(ndk::ScopedFileDescriptor* ret) override {
    // Without this ret keeps its -1, which a non-null descriptor result may not hold.
    if (giveFd) ret->set(kshmem_create_region("waitable", 8));
    return note("getWaitableFd");
  }
  bool giveBuffer = true;
  bool giveFd = true;
};

class PooledAllocator : public c2::BnPooledGraphicBufferAllocator, public Record {
 public:
  ScopedKStatus allocate(const c2::IPooledGraphicBufferAllocator::Description& d,
                         c2::IPooledGraphicBufferAllocator::Allocation* ret) override {
    // Echoes the format as the id: a description with format 77 yields buffer 77.
    ret->bufferId = d.format;
    return note("allocate");  // no fence: -1 travels as the null descriptor
  }
  ScopedKStatus deallocate(int32_t id, bool* ret) override {
    *ret = id == 3;
    return note("deallocate");
  }
};

// Hands finished work straight back to the listener it was created with.
class Component : public c2::BnComponent, public Record {
 public:
  // A null listener is allowed; queue then records the call and sends nothing back.
  explicit Component(std::shared_ptr<c2::IComponentListener> listener) : listener_(std::move(listener)) {}

  ScopedKStatus configureVideoTunnel(int32_t id, ::ifgen::korvane::hardware::common::NativeHandle* ret) override {
    *ret = NewHandle(2, {id});
    return note("configureVideoTunnel");
  }
  ScopedKStatus createBlockPool(const c2::IComponent::BlockPoolAllocator& allocator,
                                c2::IComponent::BlockPool* ret) override {
    // Packs two flags into one number: 0 for neither allocator, 1 for gbAllocator alone, 2 for
    // pooledGbAllocator alone, 3 for both.
    sawAllocators = allocator.gbAllocator.has_value() + 2 * allocator.pooledGbAllocator.has_value();
    // Widened to 64 bits before adding, so the sum cannot overflow an int32; allocatorId 1 gives
    // pool 101.
    ret->blockPoolId = int64_t{allocator.allocatorId} + 100;
    ret->configurable = configurable;
    return note("createBlockPool");
  }
  ScopedKStatus destroyBlockPool(int64_t id) override {
    lastPool = id;
    return note("destroyBlockPool");
  }
  ScopedKStatus drain(bool withEos) override {
    drainedWithEos = withEos;
    return note("drain");
  }
  ScopedKStatus flush(c2::WorkBundle* ret) override {
    *ret = Bundle(1);
    return note("flush");
  }
  ScopedKStatus getInterface(std::shared_ptr<c2::IComponentInterface>* ret) override {
    *ret = intf;
    return note("getInterface");
  }
  ScopedKStatus queue(const c2::WorkBundle& bundle) override {
    // Recorded before the listener is called, so whoever has seen onWorkDone can rely on "queue"
    // being in calls. When told to fail, no work goes back.
    ScopedKStatus st = note("queue");
    if (!st.isOk() || listener_ == nullptr) return st;
    // The work is done at once: back it goes, one way.
    c2::WorkBundle done;
    // Just the ordinal and the worklet count return, not the input buffers with their descriptors.
    // For Bundle's two works the counts are 1 and 0.
    for (const c2::Work& w : bundle.works) {
      c2::Work copy;
      copy.input.ordinal = w.input.ordinal;
      copy.workletsProcessed = static_cast<int32_t>(w.worklets.size());
      done.works.push_back(std::move(copy));
    }
    done.baseBlocks.push_back(c2::BaseBlock::make<c2::BaseBlock::pooledBlock>(StatusMessage()));
    // Gives the way back a descriptor to carry as well.
    done.baseBlocks.push_back(c2::BaseBlock::make<c2::BaseBlock::nativeBlock>(NewHandle(1, {})));
    // Through a proxy this status tells of the sending alone; the error that Listener::onWorkDone
    // returns does not come back here.
    return listener_->onWorkDone(done);
  }
  ScopedKStatus release() override { return note("release"); }
  ScopedKStatus reset() override { return note("reset"); }
  ScopedKStatus start() override { return note("start"); }
  ScopedKStatus stop() override { return note("stop"); }
  ScopedKStatus connectToInputSurface(const std::shared_ptr<c2::IInputSurface>& surface,
                                      std::shared_ptr<c2::IInputSurfaceConnection>* ret) override {
    sawSurface = surface != nullptr;
    // As in InputSurface::connect, a null argument gives a null connection.
    if (surface != nullptr) *ret = connection;
    return note("connectToInputSurface");
  }
  ScopedKStatus asInputSink(std::shared_ptr<c2::IInputSink>* ret) override {
    *ret = sink;
    return note("asInputSink");
  }
  // Reached by a direct local call; the proxy refuses the method and the stub has no case for its
  // code.
  ScopedKStatus configureBatching(const c2::BatchingConfig&, c2::IComponent::BatchingSupport* ret) override {
    ret->inputSupported = true;
    return note("configureBatching");
  }
  ScopedKStatus configureVideoSink(const ::ifgen::korvane::hardware::common::NativeHandle&) override {
    return note("configureVideoSink");
  }

  // Stays -1 until createBlockPool runs, which sets it apart from 0, no allocators.
  int sawAllocators = -1;
  int64_t lastPool = 0;
  bool drainedWithEos = false;
  bool sawSurface = false;
  std::shared_ptr<c2::IConfigurable> configurable;
  std::shared_ptr<c2::IComponentInterface> intf;
  std::shared_ptr<c2::IInputSink> sink;
  std::shared_ptr<c2::IInputSurfaceConnection> connection;

 private:
  // Shared ownership keeps the listener alive for as long as the component may call it.
  std::shared_ptr<c2::IComponentListener> listener_;
};

class Store : public c2::BnComponentStore, public Record {
 public:
  ScopedKStatus copyBuffer(const c2::Buffer& src, const c2::Buffer& dst) override {
    // Each SampleBuffer has two blocks, whatever its descriptor count, so copying between two of
    // them gives 4.
    copiedBlocks = src.blocks.size() + dst.blocks.size();
    return note("copyBuffer");
  }
  ScopedKStatus createComponent(const std::string& name, const std::shared_ptr<c2::IComponentListener>& listener,
                                const std::shared_ptr<bp::IClientManager>& pool,
                                std::shared_ptr<c2::IComponent>* ret) override {
    lastName = name;
    sawListener = listener != nullptr;
    sawPool = pool != nullptr;
    // Any other name leaves ret untouched and still answers OK, so callers must check the pointer
    // as well as the status.
    if (name == "c2.sample.decoder") {
      // Also kept in the store, so that a test can inspect the implementation behind the proxy it
      // was given; a later creation replaces it.
      component = SharedRefBase::make<Component>(listener);
      *ret = component;
    }
    return note("createComponent");
  }
  ScopedKStatus createInterface(const std::string& name, std::shared_ptr<c2::IComponentInterface>* ret) override {
    lastName = name;
    *ret = intf;
    return note("createInterface");
  }
  ScopedKStatus getConfigurable(std::shared_ptr<c2::IConfigurable>* ret) override {
    *ret = configurable;
    return note("getConfigurable");
  }
  ScopedKStatus getPoolClientManager(std::shared_ptr<bp::IClientManager>* ret) override {
    *ret = pool;
    return note("getPoolClientManager");
  }
  ScopedKStatus getStructDescriptors(const std::vector<int32_t>& indices,
                                     std::vector<c2::StructDescriptor>* ret) override {
    // Each index becomes the type of its descriptor, so {7, 8} gives two structs of types 7 and 8.
    for (int32_t i : indices) ret->push_back({i, {FieldDesc()}});
    return note("getStructDescriptors");
  }
  ScopedKStatus listComponents(std::vector<c2::IComponentStore::ComponentTraits>* ret) override {
    ret->push_back({"c2.sample.decoder", 1, 2, 3, "video/raw", {""}});
    return note("listComponents");
  }
  ScopedKStatus createInputSurface(std::shared_ptr<c2::IInputSurface>* ret) override {
    *ret = surface;
    return note("createInputSurface");
  }

  std::string lastName;
  bool sawListener = false;
  bool sawPool = false;
  size_t copiedBlocks = 0;
  std::shared_ptr<Component> component;
  std::shared_ptr<c2::IComponentInterface> intf;
  std::shared_ptr<c2::IConfigurable> configurable;
  std::shared_ptr<bp::IClientManager> pool;
  std::shared_ptr<c2::IInputSurface> surface;
};

class Listener : public c2::BnComponentListener, public Record {
 public:
  ScopedKStatus onError(const c2::Status& status, int32_t errorCode) override {
    // Added as unsigned so that arbitrary values wrap instead of overflowing; status 3 with code 4
    // gives 7.
    lastError = static_cast<int32_t>(static_cast<uint32_t>(status.status) + static_cast<uint32_t>(errorCode));
    return note("onError");
  }
  ScopedKStatus onFramesRendered(const std::vector<c2::IComponentListener::RenderedFrame>& frames) override {
    rendered = frames.size();
    return note("onFramesRendered");
  }
  ScopedKStatus onInputBuffersReleased(const std::vector<c2::IComponentListener::InputBuffer>& buffers) override {
    released = buffers.size();
    return note("onInputBuffersReleased");
  }
  ScopedKStatus onTripped(const std::vector<c2::SettingResult>& results) override {
    tripped = results.size();
    return note("onTripped");
  }
  ScopedKStatus onWorkDone(const c2::WorkBundle& bundle) override {
    {
      // The inner block ends before note is called, because note locks this same mutex and would
      // otherwise deadlock.
      std::lock_guard<std::mutex> guard(mutex);
      // Kept as written words, so the content can be compared after the bundle itself is gone.
      done.push_back(WordsOf(bundle));
      doneWorks = bundle.works.size();
      if (!bundle.works.empty()) lastOrdinal = bundle.works[0].input.ordinal;
    }
    // Comes after the fields are stored, so a test woken by await finds them filled.
    note("onWorkDone");
    return ScopedKStatus::fromServiceSpecificError(9);  // never reaches the caller
  }
  int32_t lastError = 0;
  // The first three are written without the mutex but before note takes it, so a test that has
  // awaited the call, or a later one, reads them complete.
  size_t rendered = 0, released = 0, tripped = 0, doneWorks = 0;
  c2::WorkOrdinal lastOrdinal;
  std::vector<std::vector<int32_t>> done;
};

}  // namespace codec_test
