// The CPU statistics bindings over the loopback transport: a test service
// in a process of its own hands out maps built by the test writer, and a
// client opens them with libcpumeter_common, as a client process would.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <cpumeter_stubs/ifgen/com/korvane/cpustats.h>
#include <gtest/gtest.h>
#include <korvane/binder_test.h>
#include <korvane/properties_test.h>

#include "cpumeter_common/client.h"
#include "cpumeter_common/testing/map_writer.h"
#include "map_reader.h"

namespace cs = cpumeter_stubs::ifgen::com::korvane::cpustats;
using binder_safe::OwnedParcel;
using binder_safe::Parcel;
using binder_safe::ParcelFileDescriptor;
using binder_safe::SpIBinder;
using binder_safe::Status;
using cpumeter_common::CpuStatsSharedMap;
using cpumeter_common::testing::MapSet;
using cpumeter_common::testing::MapWriter;
using korvane::base::unique_fd;
using ICpuStatsService = cs::ICpuStatsService::ICpuStatsService;
using ICpuStatsReader = cs::ICpuStatsReader::ICpuStatsReader;
using ICpuStatsControl = cs::ICpuStatsControl::ICpuStatsControl;
using BnCpuStatsService = cs::ICpuStatsService::BnCpuStatsService;
using BnCpuStatsReader = cs::ICpuStatsReader::BnCpuStatsReader;
using BnCpuStatsControl = cs::ICpuStatsControl::BnCpuStatsControl;
using SharedMapHandle = cs::SharedMapHandle::SharedMapHandle;
using TestReader = cpumeter_stubs::testing::MapReader;
using DeadEntityData = cs::DeadEntityData::DeadEntityData;

namespace {

// Serves the fixture's maps and these lists of ended processes and threads.
std::shared_ptr<cpumeter_stubs::testing::MapReader> NewReader(const MapSet& maps) {
  auto reader = std::make_shared<cpumeter_stubs::testing::MapReader>(maps);
  // The values cover the awkward cases of an int64 list: a negative number, an empty list and,
  // below, the smallest int64. No dead UIDs are set, which gives the tests their empty list.
  reader->dead_processes = {{.id = 700, .values = {1, -2}}, {.id = 701, .values = {}}};
  reader->dead_threads = {{.id = 900, .values = {INT64_MIN}}};
  return reader;
}

// Records every call as a short text so that a test can compare the whole sequence at once. Each
// method answers with an error on purpose: the calls are one-way, so a caller that saw anything
// but OK would reveal a leaked reply.
class TestControl : public ICpuStatsControl {
 public:
  Status startTrackingProcess(int32_t pid) override { return Note("process " + std::to_string(pid)); }
  Status startTrackingThread(int32_t tid) override { return Note("thread " + std::to_string(tid)); }
  Status startTrackingProcesses(const std::vector<int32_t>& pids) override {
    // Only the element count is recorded for the array calls, so the tests check the length that
    // arrived, not the contents.
    return Note("processes " + std::to_string(pids.size()));
  }
  Status startTrackingThreads(const std::vector<int32_t>& tids) override {
    return Note("threads " + std::to_string(tids.size()));
  }
  Status removeUid(int32_t uid) override { return Note("uid " + std::to_string(uid)); }
  Status removeUidsInRange(int32_t first, int32_t last) override {
    return Note("uids " + std::to_string(first) + ".." + std::to_string(last));
  }
  Status restorePreviousState(const ParcelFileDescriptor& state) override {
    // The status from Note() is dropped here; this method answers with an exception of its own.
    Note(std::string("restore ") + (state.ok() ? "open" : "absent"));
    // Whatever the implementation answers, the lent descriptor is closed.
    return Status::from_exception(EX_ILLEGAL_STATE);
  }

  // Returns a copy made under the lock, so the caller can compare it while further calls may still
  // be recorded.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  Status Note(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    return Status::from_service_specific(1, "dropped by the one-way call");
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Wraps both implementations in binder objects once, at construction, and hands the same objects
// to every caller. The fixture constructs it while the service process is current, so the nested
// reader and control are created there too.
class TestService : public ICpuStatsService {
 public:
  TestService(std::shared_ptr<TestReader> reader, std::shared_ptr<TestControl> control)
      : reader_(BnCpuStatsReader::make(std::move(reader))),
        control_(BnCpuStatsControl::make(std::move(control))) {}
  Status getReader(std::shared_ptr<ICpuStatsReader>* ret) override {
    *ret = reader_;
    return Status::ok();
  }
  Status getControl(std::shared_ptr<ICpuStatsControl>* ret) override {
    *ret = control_;
    return Status::ok();
  }

 private:
  std::shared_ptr<ICpuStatsReader> reader_;
  std::shared_ptr<ICpuStatsControl> control_;
};

// Reads the status header of a reply; returns its exception code.
int32_t ReplyException(const Parcel& reply) {
  // Rewinds first, because the reply was just written. On return the position is right behind the
  // status header, so the caller can go on to read the payload.
  reply.set_position(0);
  Status status;
  EXPECT_EQ(binder_safe::read_status_header(reply, &status), binder_safe::OK);
  return status.exception_code();
}

// The service lives in a loopback process of its own; the test is its client.
class CpuStatsStubsTest : public ::testing::Test {
 protected:
  // The order matters. The maps are filled first, then the service side is built between the two
  // process switches, and only after switching back does the test obtain its remote view and bind
  // to it. Building the service after the switch back would put it in the client's process, and
  // the calls would no longer cross the transport.
  void SetUp() override {
    const uint64_t thread_words[] = {11, 12};
    const uint64_t process_words[] = {21, 22};
    // Two cluster words followed by six step times, matching the dimensions of the default MapSet.
    const uint64_t uid_words[] = {1, 2, 10, 20, 30, 40, 50, 60};
    // The slot is remembered so that a test can later rewrite this entry in place.
    thread_slot_ = static_cast<uint32_t>(
        maps_.thread.insert_pid(501, 500, 10001, cpumeter_common::abi::LIVE, thread_words));
    maps_.process.insert_pid(500, 500, 10001, cpumeter_common::abi::LIVE, process_words);
    maps_.uid.insert_uid(10001, cpumeter_common::abi::LIVE, uid_words);

    service_process_ = KBinderTest_newProcess();
    // Entering a process returns the one that was current before, which is kept so that it can be
    // restored below.
    const KBinderProcess client = KBinderTest_enterProcess(service_process_);
    reader_ = NewReader(maps_);
    control_ = std::make_shared<TestControl>();
    local_ = BnCpuStatsService::make(std::make_shared<TestService>(reader_, control_));
    KBinderTest_enterProcess(client);
    remote_ = SpIBinder::adopt(KBinderTest_viewFrom(local_->as_binder().get(), client));
    auto bound = ICpuStatsService::try_from(remote_);
    // A fatal failure here makes gtest skip the test body, so the tests may use service_ without
    // checking it.
    ASSERT_TRUE(bound.ok());
    service_ = *bound;
  }

  // Fetches the reader through the service on each call. A failed call is reported but not fatal,
  // and the returned pointer is then possibly null.
  std::shared_ptr<ICpuStatsReader> Reader() {
    std::shared_ptr<ICpuStatsReader> reader;
    EXPECT_TRUE(service_->getReader(&reader).is_ok());
    return reader;
  }

  // Declared first and therefore destroyed last, after the reader that was built from it.
  MapSet maps_;
  uint32_t thread_slot_ = 0;
  KBinderProcess service_process_ = 0;
  std::shared_ptr<TestReader> reader_;
  std::shared_ptr<TestControl> control_;
  std::shared_ptr<ICpuStatsService> local_;
  // The service's binder as the client process sees it, kept for transactions that bypass the
  // generated interface.
  SpIBinder remote_;
  std::shared_ptr<ICpuStatsService> service_;
};

TEST_F(CpuStatsStubsTest, ClientOpensTheMapsTheReaderHandsOut) {
  std::shared_ptr<ICpuStatsReader> reader = Reader();
  ASSERT_NE(reader, nullptr);
  SharedMapHandle uid, process, thread;
  ASSERT_TRUE(reader->getUidStatsSharedMap(&uid).is_ok());
  ASSERT_TRUE(reader->getProcessStatsSharedMap(&process).is_ok());
  ASSERT_TRUE(reader->getThreadStatsSharedMap(&thread).is_ok());
  // The handle's size has to equal the writer's full map length.
  EXPECT_EQ(uid.size, static_cast<int64_t>(maps_.uid.length()));
  // The descriptors leave the handles: the map owns them from here on.
  auto map = CpuStatsSharedMap::open(unique_fd(uid.memFd.release()),
                                     unique_fd(process.memFd.release()),
                                     unique_fd(thread.memFd.release()));
  ASSERT_TRUE(map.ok()) << map.error().describe();
  uint64_t out[8] = {};
  auto thread_entry = map->read_thread_entry(501, out);
  ASSERT_TRUE(thread_entry.ok());
  EXPECT_EQ(thread_entry->tgid, 500u);
  EXPECT_EQ(out[1], 12u);
  ASSERT_TRUE(map->read_process_cycles(500, out).ok());
  EXPECT_EQ(out[0], 21u);
  auto times = map->read_uid_cpu_freq_times_ns(10001, out);
  ASSERT_TRUE(times.ok());
  // Step times are numbered from 0 without the two cluster words, so out[5] is the last of the
  // eight words written in SetUp().
  EXPECT_EQ(out[5], 60u);
  // The service writes on; the client sees it through its own mapping.
  maps_.thread.fill_payload(thread_slot_, 77);
  // The map was opened before the entry was rewritten and is not opened again, so reading 77
  // proves that the memory is shared and not a copy.
  ASSERT_TRUE(map->read_thread_cycles(501, out).ok());
  EXPECT_EQ(out[0], 77u);
}

TEST_F(CpuStatsStubsTest, DeadEntityListsRoundTrip) {
  std::shared_ptr<ICpuStatsReader> reader = Reader();
  std::vector<DeadEntityData> dead;
  ASSERT_TRUE(reader->getDeadProcesses(&dead).is_ok());
  EXPECT_EQ(dead, (std::vector<DeadEntityData>{{700, {1, -2}}, {701, {}}}));
  // `dead` still holds the two processes from the call before. The comparison therefore also
  // checks that a result replaces the old contents instead of being appended; the empty UID list
  // below checks the same.
  ASSERT_TRUE(reader->getDeadThreads(&dead).is_ok());
  EXPECT_EQ(dead, (std::vector<DeadEntityData>{{900, {INT64_MIN}}}));
  ASSERT_TRUE(reader->getDeadUids(&dead).is_ok());
  EXPECT_TRUE(dead.empty());

  // The empty list on the wire: the OK header and a count of 0, nothing else.
  OwnedParcel request = OwnedParcel::create();
  OwnedParcel reply = OwnedParcel::create();
  Parcel in = request.parcel();
  Parcel out = reply.parcel();
  // Dispatches straight to the implementation, without the transport, so that the raw reply can be
  // inspected.
  ASSERT_EQ(BnCpuStatsReader::on_transact(reader_.get(), ICpuStatsReader::TRANSACTION_getDeadUids,
                                          in, out),
            binder_safe::OK);
  EXPECT_EQ(ReplyException(out), EX_NONE);
  // Starts at a value that cannot be the answer, so a read that leaves it untouched does not pass
  // for a count of 0.
  int32_t count = -5;
  ASSERT_EQ(binder_safe::read(out, count), binder_safe::OK);
  EXPECT_EQ(count, 0);
  // Nothing may follow the count, so the position has to be at the end of the data.
  EXPECT_EQ(out.position(), out.data_size());
}

TEST_F(CpuStatsStubsTest, CodesOutsideEachInterfaceAreUnknown) {
  // Method codes run from 1 without gaps, so each list brackets the valid range with 0 and the
  // first code past the end: 3 after the service's two methods, 7 after the reader's six and 8
  // after the control's seven. Adding a method moves that upper code.
  const struct {
    const char* interface;
    // A plain function pointer is enough because the lambdas capture nothing; each builds a fresh
    // implementation for every code.
    binder_safe::status_t (*dispatch)(uint32_t, const Parcel&, Parcel&);
    std::vector<uint32_t> codes;
  } cases[] = {
      {"service",
       [](uint32_t code, const Parcel& in, Parcel& out) {
         // Null members suffice, since none of the listed codes may reach a method.
         TestService s(nullptr, nullptr);
         return BnCpuStatsService::on_transact(&s, code, in, out);
       },
       {0, 3, 0xFFFFFE, 0xFFFFFF}},
      {"reader",
       [](uint32_t code, const Parcel& in, Parcel& out) {
         MapSet maps;
         TestReader r(maps);
         return BnCpuStatsReader::on_transact(&r, code, in, out);
       },
       {0, 7, 0xFFFFFE, 0xFFFFFF}},
      {"control",
       [](uint32_t code, const Parcel& in, Parcel& out) {
         TestControl c;
         return BnCpuStatsControl::on_transact(&c, code, in, out);
       },
       {0, 8, 0xFFFFFE, 0xFFFFFF}},
  };
  for (const auto& c : cases) {
    for (uint32_t code : c.codes) {
      OwnedParcel request = OwnedParcel::create();
      OwnedParcel reply = OwnedParcel::create();
      Parcel in = request.parcel();
      Parcel out = reply.parcel();
      EXPECT_EQ(c.dispatch(code, in, out), binder_safe::UNKNOWN_TRANSACTION)
          << c.interface << " " << code;
      // An unknown code must leave the reply empty, without even a status header.
      EXPECT_EQ(out.data_size(), 0);
    }
  }
  // Unversioned: the version query is not answered across processes either.
  auto outcome = binder_safe::transact(remote_, binder_safe::kGetInterfaceVersion,
                                       binder_safe::prepare_transaction(remote_),
                                       binder_safe::kTwoWay);
  EXPECT_EQ(outcome.error(), binder_safe::UNKNOWN_TRANSACTION);
}

TEST_F(CpuStatsStubsTest, HandleWithoutDescriptorReachesTheCallerAsNullPointer) {
  // The service serves this very object, so setting the flag after SetUp() still changes what the
  // remote call returns.
  reader_->without_descriptor = true;
  SharedMapHandle handle;
  Status status = Reader()->getThreadStatsSharedMap(&handle);
  EXPECT_EQ(status.exception_code(), EX_NULL_POINTER);
  // The error must leave the caller's handle as it was, without a descriptor.
  EXPECT_FALSE(handle.memFd.ok());
}

TEST_F(CpuStatsStubsTest, ControlCallsArriveInOrderAndTheLentDescriptorIsClosed) {
  std::shared_ptr<ICpuStatsControl> control;
  ASSERT_TRUE(service_->getControl(&control).is_ok());
  // The pipe detects open descriptors: its read end reports end of file only when every copy of
  // the write end is closed, including the duplicate sent to the service.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd read_end(pipe_fds[0]);
  ParcelFileDescriptor write_end{unique_fd(pipe_fds[1])};

  // One-way: the implementation's statuses never reach the caller.
  EXPECT_TRUE(control->startTrackingProcess(42).is_ok());
  EXPECT_TRUE(control->startTrackingThread(43).is_ok());
  EXPECT_TRUE(control->startTrackingProcesses({1, 2, 3}).is_ok());
  // An empty array is a valid argument and has to arrive as length 0, unlike the null array that a
  // later test sends.
  EXPECT_TRUE(control->startTrackingThreads({}).is_ok());
  EXPECT_TRUE(control->removeUid(10001).is_ok());
  EXPECT_TRUE(control->removeUidsInRange(10000, 10999).is_ok());
  EXPECT_TRUE(control->restorePreviousState(write_end).is_ok());
  EXPECT_TRUE(write_end.ok());  // the caller keeps its own

  // Once the caller closes its copy, the pipe ends only if the service
  // closed the duplicate it was lent; this read waits for exactly that.
  write_end.reset();
  char byte;
  // This blocks until end of file, so a duplicate left open would hang the test instead of failing
  // it. It is also the wait for the one-way calls: the restore call was sent last and is recorded
  // before its descriptor is closed, so the list below is complete.
  EXPECT_EQ(read(read_end.get(), &byte, 1), 0);
  EXPECT_EQ(control_->calls(),
            (std::vector<std::string>{"process 42", "thread 43", "processes 3", "threads 0",
                                      "uid 10001", "uids 10000..10999", "restore open"}));
}

TEST_F(CpuStatsStubsTest, NullArrayArgumentIsRefusedBeforeTheImplementation) {
  OwnedParcel request = OwnedParcel::create();
  OwnedParcel reply = OwnedParcel::create();
  Parcel in = request.parcel();
  // A length of -1 is how a parcel encodes a null array. The generated client takes a vector and
  // cannot express it, so the request is written by hand.
  ASSERT_EQ(binder_safe::write(in, int32_t{-1}), binder_safe::OK);
  // Dispatch reads from the current position, which is behind the word just written.
  in.set_position(0);
  Parcel out = reply.parcel();
  // The transaction itself succeeds; the refusal travels as an exception in the reply's status
  // header. Both layers are checked.
  EXPECT_EQ(BnCpuStatsControl::on_transact(control_.get(),
                                           ICpuStatsControl::TRANSACTION_startTrackingProcesses,
                                           in, out),
            binder_safe::OK);
  EXPECT_EQ(ReplyException(out), EX_NULL_POINTER);
  EXPECT_TRUE(control_->calls().empty());
}

TEST(CpuStatsParcelables, SizeWordAndAbsentDescriptor) {
  // Each case: the size word, then a descriptor and an int64 as a writer
  // would put them.
  const struct {
    const char* name;
    int32_t size;
    binder_safe::status_t status;
  } cases[] = {
      {"size below 4", 3, binder_safe::BAD_VALUE},
      {"size past the data", 64, binder_safe::NOT_ENOUGH_DATA},
      {"size of the word alone", 4, binder_safe::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    ASSERT_EQ(binder_safe::write(p, c.size), binder_safe::OK);
    // The descriptor is duplicated because unique_fd closes what it owns, and standard input
    // should stay open.
    ASSERT_EQ(binder_safe::write(p, ParcelFileDescriptor(unique_fd(dup(0)))), binder_safe::OK);
    ASSERT_EQ(binder_safe::write(p, int64_t{99}), binder_safe::OK);
    p.set_position(0);
    SharedMapHandle handle;
    // A sentinel: if it is still there after a read that stops at the size word, the field was not
    // touched.
    handle.size = -1;
    EXPECT_EQ(handle.read_from_parcel(p), c.status);
    if (c.status == binder_safe::OK) {
      EXPECT_FALSE(handle.memFd.ok());  // fields past the size keep their values
      EXPECT_EQ(handle.size, -1);
      // Only the 4 bytes covered by the declared size are consumed; the descriptor and the int64
      // behind them are left for the next reader of the parcel.
      EXPECT_EQ(p.position(), 4);
    }
  }

  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  SharedMapHandle absent;
  // A handle without a descriptor cannot be sent. Writing fails after the 4-byte size placeholder
  // is already in the parcel, so the parcel is not restored to empty.
  EXPECT_EQ(absent.write_to_parcel(p), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(p.data_size(), 4);  // only the size placeholder
}

TEST_F(CpuStatsStubsTest, TryFromTellsInterfacesApart) {
  std::shared_ptr<ICpuStatsReader> reader = Reader();
  // The reader's binder is a working binder of another interface, so binding it as the service has
  // to fail by type.
  EXPECT_EQ(ICpuStatsService::try_from(reader->as_binder()).error(), binder_safe::BAD_TYPE);
  // The service's own binder, in its own process: the local object.
  const KBinderProcess client = KBinderTest_enterProcess(service_process_);
  auto local = ICpuStatsService::try_from(local_->as_binder());
  // Switches back before the assertion, because a fatal failure returns at once and would
  // otherwise leave the service process current.
  KBinderTest_enterProcess(client);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ((*local)->as_binder(), local_->as_binder());

  EXPECT_STREQ(ICpuStatsService::name, "ICpuStatsService");
  EXPECT_STREQ(ICpuStatsReader::name, "ICpuStatsReader");
  EXPECT_STREQ(ICpuStatsControl::name, "ICpuStatsControl");
  // In this style gtest runs the test binary anew for the death test instead of continuing in a
  // forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(reader_->to_owned(), "Error cloning interface ICpuStatsReader");
}

// Whether every class holds its method names in code order and a local
// binder carries no stability mark.
bool ClassesNamedAndUnmarked() {
  const std::vector<std::pair<const KIBinder_Class*, std::vector<std::string>>> classes = {
      {ICpuStatsService::get_class(), {"getReader", "getControl"}},
      {BnCpuStatsReader::get_class(),
       {"getUidStatsSharedMap", "getProcessStatsSharedMap", "getThreadStatsSharedMap",
        "getDeadProcesses", "getDeadThreads", "getDeadUids"}},
      {ICpuStatsControl::get_class(),
       {"startTrackingProcess", "startTrackingThread", "startTrackingProcesses",
        "startTrackingThreads", "removeUid", "removeUidsInRange", "restorePreviousState"}},
  };
  // Collects one result for all classes, since the caller runs this in a child process and passes
  // only an exit code back. Once false it stays false.
  bool right = true;
  for (const auto& [cls, names] : classes) {
    for (size_t i = 0; i < names.size(); ++i) {
      // Transaction codes start at 1 while the list starts at 0, so names[0] is looked up as code
      // 1.
      const char* name = KBinderTest_getFunctionName(cls, static_cast<uint32_t>(i + 1));
      // The null check has to come first, because comparing a std::string with a null pointer is
      // undefined.
      right = right && name != nullptr && names[i] == name;
    }
    // The code after the last name must have none, which catches a method added to a class but not
    // to this list. For the service, with two names, that is code 3.
    right = right &&
            KBinderTest_getFunctionName(cls, static_cast<uint32_t>(names.size() + 1)) == nullptr;
  }
  auto control = BnCpuStatsControl::make(std::make_shared<TestControl>());
  return right && !KBinderTest_isVintfStable(control->as_binder().get());
}

// Code names are registered whatever the platform level (here one that
// keeps them from the vibrator's classes). The child starts without any
// class or level of this process.
TEST(CpuStatsClasses, NamesAlwaysRegisteredAndNoStabilityMark) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's verdict is its exit code, 0 when every check held and 1 otherwise. std::_Exit ends
  // it without running static destructors or exit handlers, so nothing there can alter the code.
  EXPECT_EXIT(
      {
        korvane_test_clear_properties();
        korvane_test_set_property("ro.build.version.sdk", "35");
        korvane_test_set_property("ro.build.version.codename", "REL");
        std::_Exit(ClassesNamedAndUnmarked() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
