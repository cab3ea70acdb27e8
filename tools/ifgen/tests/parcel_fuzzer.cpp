// Reads generated values from arbitrary bytes: every outcome must be a
// status, never a crash, a hang, an abort on allocation or a leak.
#include <stddef.h>
#include <stdint.h>

#include <ifgen/korvane/ifgen/test.h>
#include <korvane/binder_test.h>

namespace test = ifgen::korvane::ifgen::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  binder_safe::OwnedParcel owned = binder_safe::OwnedParcel::create();
  if (KParcelTest_setData(owned.get(), data, size) != STATUS_OK) return 0;
  binder_safe::Parcel p = owned.parcel();
  test::Everything everything;
  (void)binder_safe::read(p, everything);
  p.set_position(0);
  test::Handles handles;
  (void)handles.read_from_parcel(p);
  p.set_position(0);
  std::vector<test::Shape> shapes;
  (void)binder_safe::read(p, shapes);
  p.set_position(0);
  binder_safe::ParcelableHolder holder;
  if (holder.read_from_parcel(p) == binder_safe::OK) {
    binder_safe::OwnedParcel again = binder_safe::OwnedParcel::create();
    binder_safe::Parcel q = again.parcel();
    (void)holder.write_to_parcel(q);
  }
  return 0;
}
