// A CPU statistics service in a process of its own (a loopback process)
// publishes three maps; a client process fetches them through the
// bindings, as a client of the real service does, and opens them with the
// client library: the two libraries meet only in the client's code.
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>

#include <cpumeter_stubs/ifgen/com/korvane/cpustats.h>
#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>

#include "cpumeter_common/client.h"
#include "cpumeter_common/testing/map_writer.h"
#include "map_reader.h"

namespace cs = cpumeter_stubs::ifgen::com::korvane::cpustats;
using binder_safe::Status;
using SharedMapHandle = cs::SharedMapHandle::SharedMapHandle;
using DeadEntityData = cs::DeadEntityData::DeadEntityData;

namespace {

// Plays both sides of the service in one program. It fills the maps, switches to a second binder
// process to create and register the service under this name, then switches back and looks the
// same name up as a client. The client fetches one handle per map, prints what arrived, moves the
// descriptors into the client library and reads one thread and one uid back. Registration has to
// come before the lookup, and the maps have to outlive the service, whose reader refers to them
// without copying.
constexpr char kInstance[] = "com.korvane.cpustats.ICpuStatsService/default";

class Service : public cs::ICpuStatsService::ICpuStatsService {
 public:
  explicit Service(const cpumeter_common::testing::MapSet& maps) {
    auto reader = std::make_shared<cpumeter_stubs::testing::MapReader>(maps);
    // Filled in while this is still the concrete type; after the move below only the interface is
    // held, which has no such field.
    reader->dead_processes = {{.id = 4242, .values = {1'500'000, 700'000}}};
    reader_ = cs::ICpuStatsReader::BnCpuStatsReader::make(std::move(reader));
  }
  // Each call hands out the same reader object, made once in the constructor.
  Status getReader(std::shared_ptr<cs::ICpuStatsReader::ICpuStatsReader>* ret) override {
    *ret = reader_;
    return Status::ok();
  }
  // Refuses on purpose, so the client also shows how a service exception arrives as a status.
  Status getControl(std::shared_ptr<cs::ICpuStatsControl::ICpuStatsControl>*) override {
    return Status::from_exception(EX_UNSUPPORTED_OPERATION, "not in this demo");
  }

 private:
  std::shared_ptr<cs::ICpuStatsReader::ICpuStatsReader> reader_;
};

}  // namespace

int main() {
  cpumeter_common::testing::MapSet maps;
  // A thread entry holds one cycle count per cluster; a uid entry holds one word per frequency
  // step as well.
  const uint64_t thread_words[] = {3'000'000, 1'000'000};
  const uint64_t uid_words[] = {9'000'000, 4'000'000, 10, 20, 30, 40, 50, 60};
  maps.thread.insert_pid(4243, 4242, 10057, cpumeter_common::abi::LIVE, thread_words);
  maps.uid.insert_uid(10057, cpumeter_common::abi::LIVE, uid_words);

  // Remembered so that the switch back below returns to the process the program started in.
  const KBinderProcess client = KBinderTest_currentProcess();
  KBinderTest_enterProcess(KBinderTest_newProcess());
  auto service = cs::ICpuStatsService::BnCpuStatsService::make(std::make_shared<Service>(maps));
  KServiceManager_addService(service->as_binder().get(), kInstance);
  KBinderTest_enterProcess(client);

  auto bound = cs::ICpuStatsService::ICpuStatsService::try_from(
      binder_safe::SpIBinder::adopt(KServiceManager_checkService(kInstance)));
  if (!bound.ok()) return 1;
  std::shared_ptr<cs::ICpuStatsReader::ICpuStatsReader> reader;
  Status status = (*bound)->getReader(&reader);
  printf("getReader: %s\n", status.description().c_str());
  if (!status.is_ok()) return 1;
  SharedMapHandle handles[3];
  const char* names[] = {"getUidStatsSharedMap", "getProcessStatsSharedMap",
                         "getThreadStatsSharedMap"};
  // A braced list is evaluated left to right, so the calls run in the order of the names, and
  // index i means the same map in all three arrays: 0 uid, 1 process, 2 thread.
  Status statuses[] = {reader->getUidStatsSharedMap(&handles[0]),
                       reader->getProcessStatsSharedMap(&handles[1]),
                       reader->getThreadStatsSharedMap(&handles[2])};
  for (int i = 0; i < 3; ++i) {
    printf("%s: %s, a descriptor of our own (fd %d, close-on-exec %s), size %" PRId64 "\n",
           names[i], statuses[i].description().c_str(), handles[i].memFd.get(),
           (fcntl(handles[i].memFd.get(), F_GETFD) & FD_CLOEXEC) ? "yes" : "no", handles[i].size);
  }
  std::vector<DeadEntityData> dead;
  (void)reader->getDeadProcesses(&dead);
  for (const DeadEntityData& d : dead) {
    printf("dead process %d: %zu values\n", d.id, d.values.size());
  }
  std::shared_ptr<cs::ICpuStatsControl::ICpuStatsControl> control;
  printf("getControl: %s\n", (*bound)->getControl(&control).description().c_str());

  // The descriptors leave the handles for the client library.
  auto map = cpumeter_common::CpuStatsSharedMap::open(
      korvane::base::unique_fd(handles[0].memFd.release()),
      korvane::base::unique_fd(handles[1].memFd.release()),
      korvane::base::unique_fd(handles[2].memFd.release()));
  // The descriptors already belong to open, which closes them on failure, so nothing is left to
  // release here.
  if (!map.ok()) {
    printf("open: %s\n", map.error().describe().c_str());
    return 1;
  }
  // Both reads below share this buffer, so the thread's numbers are printed before the uid read
  // overwrites them.
  uint64_t out[8] = {};
  auto thread = map->read_thread_entry(4243, out);
  printf("thread 4243: tgid %u uid %u cycles %" PRIu64 " %" PRIu64 "\n", thread->tgid,
         thread->uid, out[0], out[1]);
  auto cycles = map->read_uid_cpu_cycles(10057, out);
  printf("uid 10057: %zu cluster cycle counts: %" PRIu64 " %" PRIu64 "\n", cycles->words, out[0],
         out[1]);
  return 0;
}
