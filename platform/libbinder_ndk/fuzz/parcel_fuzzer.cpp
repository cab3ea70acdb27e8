// Feeds arbitrary bytes and object tables to every parcel reader, in an
// order the input chooses, and checks that no descriptor leaks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

namespace {

// KIBinder_Class_define gives null when a hook is null, so all three exist even though they have
// no work to do.
void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}
binder_status_t OnTransact(KIBinder*, transaction_code_t, const KParcel*, KParcel*) {
  return STATUS_OK;
}

struct Fixture {
  int memfd;
  KIBinder* binder;
  KIBinder_Class* clazz;
};

Fixture& Get() {
  // A function-local static is built on the first call only, so all inputs share one memfd and one
  // binder, and neither is released between runs.
  static Fixture fixture = [] {
    Fixture f;
    f.memfd = memfd_create("parcel_fuzzer", MFD_CLOEXEC);
    f.clazz = KIBinder_Class_define("korvane.fuzz.IThing", OnCreate, OnDestroy, OnTransact);
    f.binder = KIBinder_new(f.clazz, nullptr);
    return f;
  }();
  return fixture;
}

// Descriptors open on the fixture's memfd. Counted by inode, since the
// fuzzing engine's own threads open and close files meanwhile.
int MemfdCopies() {
  struct stat want;
  fstat(Get().memfd, &want);
  int copies = 0;
  for (int fd = 0; fd < 256; ++fd) {
    struct stat st;
    // fstat fails on a number that is not open, which skips it. Inode numbers are unique only
    // within one device, hence the st_dev test.
    if (fstat(fd, &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) ++copies;
  }
  return copies;
}

template <typename T>
bool VecAlloc(void* data, int32_t length, T** buffer) {
  auto* v = static_cast<std::vector<T>*>(data);
  // A null array arrives as -1, which cast straight to size_t would ask for a huge vector, so it
  // becomes an empty one.
  v->assign(length > 0 ? static_cast<size_t>(length) : 0, T{});
  *buffer = v->data();
  return true;
}

bool StrAlloc(void* data, int32_t length, char** buffer) {
  auto* s = static_cast<std::string*>(data);
  // The length already counts the NUL: the text "abc" arrives as 4 and makes a four-char string.
  // Null (-1) leaves it empty.
  s->assign(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  *buffer = s->data();
  return true;
}

struct Elements {
  std::vector<std::string> strings;
  std::vector<int> fds;
  // Each descriptor read is a fresh duplicate owned by the reader, so it must be closed here or
  // the leak check would count it.
  ~Elements() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

bool ResizeStrings(void* data, int32_t length) {
  static_cast<Elements*>(data)->strings.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return true;
}
bool StringElement(void* data, size_t i, int32_t length, char** buffer) {
  return StrAlloc(&static_cast<Elements*>(data)->strings[i], length, buffer);
}
bool ResizeFds(void* data, int32_t length) {
  // New slots start at -1, so when an element read fails halfway the destructor skips those never
  // filled. Zeros would make it close descriptor 0.
  static_cast<Elements*>(data)->fds.resize(length > 0 ? static_cast<size_t>(length) : 0, -1);
  return true;
}
binder_status_t ReadFdElement(const KParcel* p, void* data, size_t i) {
  return KParcel_readParcelFileDescriptor(p, &static_cast<Elements*>(data)->fds[i]);
}
bool BoolAlloc(void*, int32_t) { return true; }
void BoolSet(void*, size_t, bool) {}

// Statuses matter only where a result must be released. After a failed read the position stays
// where the failure was found, and the next op carries on from there.
void ReadOne(const KParcel* p, uint8_t op) {
  switch (op % 16) {
    case 0: { int32_t v; KParcel_readInt32(p, &v); break; }
    case 1: { int64_t v; KParcel_readInt64(p, &v); break; }
    case 2: { std::string s; KParcel_readString(p, &s, StrAlloc); break; }
    case 3: { std::vector<int32_t> v; KParcel_readInt32Array(p, &v, VecAlloc<int32_t>); break; }
    case 4: { std::vector<int64_t> v; KParcel_readInt64Array(p, &v, VecAlloc<int64_t>); break; }
    case 5: { std::vector<int8_t> v; KParcel_readByteArray(p, &v, VecAlloc<int8_t>); break; }
    case 6: { std::vector<char16_t> v; KParcel_readCharArray(p, &v, VecAlloc<char16_t>); break; }
    case 7: { KParcel_readBoolArray(p, nullptr, BoolAlloc, BoolSet); break; }
    case 8: { Elements e; KParcel_readStringArray(p, &e, ResizeStrings, StringElement); break; }
    case 9: { Elements e; KParcel_readParcelableArray(p, &e, ResizeFds, ReadFdElement); break; }
    case 10: {
      int fd = -1;
      if (KParcel_readParcelFileDescriptor(p, &fd) == STATUS_OK && fd >= 0) close(fd);
      break;
    }
    case 11: {
      KIBinder* b = nullptr;
      if (KParcel_readStrongBinder(p, &b) == STATUS_OK) KIBinder_decStrong(b);
      break;
    }
    case 12: {
      KStatus* s = nullptr;
      if (KParcel_readStatusHeader(p, &s) == STATUS_OK) KStatus_delete(s);
      break;
    }
    case 13: {
      KPersistableBundle* b = nullptr;
      if (KPersistableBundle_readFromParcel(p, &b) == STATUS_OK) KPersistableBundle_delete(b);
      break;
    }
    case 14: {
      KParcel* copy = KParcel_create();
      // The length is half of the whole data, not of what remains. With 100 bytes, position 40
      // copies 40 to 90, while position 60 would end at 110 and is refused with STATUS_BAD_VALUE.
      KParcel_appendFrom(p, copy, KParcel_getDataPosition(p), KParcel_getDataSize(p) / 2);
      KParcel_delete(copy);
      break;
    }
    default:
      // Only ops with remainder 15 get here, so the targets are 60, 124 and so on up to 1020. One
      // beyond the data leaves the position unchanged.
      KParcel_setDataPosition(p, static_cast<int32_t>(op) * 4);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Get();
  FuzzedDataProvider in(data, size);
  size_t object_count = in.ConsumeIntegralInRange<size_t>(0, 4);
  std::vector<std::pair<int32_t, bool>> objects;
  for (size_t i = 0; i < object_count; ++i) {
    // Offsets span 0 to 65535 whatever the data size, so an object may be unaligned, overlap
    // another or lie past the end.
    objects.emplace_back(in.ConsumeIntegral<uint16_t>(), in.ConsumeBool());
  }
  std::vector<uint8_t> ops = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 16));
  // This takes all that is left, so it has to come after the other draws.
  std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();

  KParcel* parcel = KParcel_create();
  KParcelTest_setData(parcel, bytes.data(), bytes.size());
  for (auto [offset, is_fd] : objects) {
    KParcelTest_addObject(parcel, offset, is_fd ? f.memfd : -1, is_fd ? nullptr : f.binder);
  }
  for (uint8_t op : ops) ReadOne(parcel, op);
  // Deleting the parcel closes its own descriptor copies, so it must precede the count, which then
  // expects just the fixture's memfd.
  KParcel_delete(parcel);
  if (MemfdCopies() != 1) abort();  // a descriptor leaked
  return 0;
}
