// Serves arbitrary requests to the three dispatchers and reads arbitrary
// bytes as each parcelable: every outcome must be a status, never a crash,
// a hang, an abort on allocation or a leaked descriptor.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cpumeter_stubs/ifgen/com/korvane/cpustats.h>
#include <korvane/binder_test.h>

namespace cs = cpumeter_stubs::ifgen::com::korvane::cpustats;
using binder_safe::ParcelFileDescriptor;
using binder_safe::Status;

namespace {

// Turns each fuzz input into one call on the bindings. The first two bytes pick the target, the
// transaction code and the place of a descriptor, and the remainder becomes the request parcel. A
// switch then passes that parcel to a dispatcher backed by one of the small stubs here, or reads
// it directly as a parcelable. The stubs report success whatever they are asked, so the variation
// comes from the request alone. One memfd, created on first use and kept for the whole process,
// backs every descriptor.
int Memfd() {
  static const int fd = memfd_create("map", MFD_CLOEXEC);
  return fd;
}

class Reader : public cs::ICpuStatsReader::ICpuStatsReader {
  Status Hand(cs::SharedMapHandle::SharedMapHandle* ret) {
    // The handle gets a duplicate because unique_fd closes what it owns; giving it the shared
    // memfd itself would break all later inputs.
    ret->memFd = ParcelFileDescriptor(korvane::base::unique_fd(dup(Memfd())));
    ret->size = 4096;
    return Status::ok();
  }
  // One entry has two values and the other none, so a reply holds both a filled and an empty
  // nested list.
  Status Dead(std::vector<cs::DeadEntityData::DeadEntityData>* ret) {
    *ret = {{1, {2, 3}}, {4, {}}};
    return Status::ok();
  }

 public:
  Status getUidStatsSharedMap(cs::SharedMapHandle::SharedMapHandle* ret) override { return Hand(ret); }
  Status getProcessStatsSharedMap(cs::SharedMapHandle::SharedMapHandle* ret) override {
    return Hand(ret);
  }
  Status getThreadStatsSharedMap(cs::SharedMapHandle::SharedMapHandle* ret) override {
    return Hand(ret);
  }
  Status getDeadProcesses(std::vector<cs::DeadEntityData::DeadEntityData>* ret) override {
    return Dead(ret);
  }
  Status getDeadThreads(std::vector<cs::DeadEntityData::DeadEntityData>* ret) override {
    return Dead(ret);
  }
  Status getDeadUids(std::vector<cs::DeadEntityData::DeadEntityData>* ret) override {
    return Dead(ret);
  }
};

// Accepts every call without looking at its arguments, which leaves the decoding of those
// arguments as the part under test.
class Control : public cs::ICpuStatsControl::ICpuStatsControl {
 public:
  Status startTrackingProcess(int32_t) override { return Status::ok(); }
  Status startTrackingThread(int32_t) override { return Status::ok(); }
  Status startTrackingProcesses(const std::vector<int32_t>&) override { return Status::ok(); }
  Status startTrackingThreads(const std::vector<int32_t>&) override { return Status::ok(); }
  Status removeUid(int32_t) override { return Status::ok(); }
  Status removeUidsInRange(int32_t, int32_t) override { return Status::ok(); }
  Status restorePreviousState(const ParcelFileDescriptor&) override { return Status::ok(); }
};

class Service : public cs::ICpuStatsService::ICpuStatsService {
 public:
  Status getReader(std::shared_ptr<cs::ICpuStatsReader::ICpuStatsReader>*) override {
    return Status::ok();  // a null result: the dispatcher must refuse it
  }
  Status getControl(std::shared_ptr<cs::ICpuStatsControl::ICpuStatsControl>* ret) override {
    *ret = cs::ICpuStatsControl::BnCpuStatsControl::make(std::make_shared<Control>());
    return Status::ok();
  }
};

}  // namespace

// Byte 0: which dispatcher or parcelable and the code; byte 1: the word at
// which a descriptor is recorded (0xFF for none); the rest: parcel data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both selector bytes must be present; an input of exactly two bytes runs with empty parcel
  // data.
  if (size < 2) return 0;
  binder_safe::OwnedParcel request = binder_safe::OwnedParcel::create();
  if (KParcelTest_setData(request.get(), data + 2, size - 2) != STATUS_OK) return 0;
  // Offsets run from byte 0 to 1016 (0xFE * 4). The result is dropped, so the input goes on
  // whether or not the descriptor was recorded.
  if (data[1] != 0xFF) (void)KParcelTest_addObject(request.get(), data[1] * 4, Memfd(), nullptr);
  binder_safe::OwnedParcel reply = binder_safe::OwnedParcel::create();
  binder_safe::Parcel in = request.parcel();
  binder_safe::Parcel out = reply.parcel();
  // The low nibble limits codes to 0 to 15: a first byte of 0x13 sends code 3 to the reader.
  const uint32_t code = data[0] & 0x0F;
  switch (data[0] >> 4) {
    case 0: {
      Service service;
      (void)cs::ICpuStatsService::BnCpuStatsService::on_transact(&service, code, in, out);
      break;
    }
    case 1: {
      Reader reader;
      (void)cs::ICpuStatsReader::BnCpuStatsReader::on_transact(&reader, code, in, out);
      break;
    }
    case 2: {
      Control control;
      (void)cs::ICpuStatsControl::BnCpuStatsControl::on_transact(&control, code, in, out);
      break;
    }
    case 3: {
      std::vector<cs::DeadEntityData::DeadEntityData> dead;
      (void)binder_safe::read(in, dead);
      break;
    }
    // High nibbles 4 to 15 all end up here.
    default: {
      cs::SharedMapHandle::SharedMapHandle handle;
      (void)binder_safe::read(in, handle);
      break;
    }
  }
  return 0;
}
