// A short tour of a generated binding: a service in another (loopback)
// process, its proxy, a one-way callback, the cached version, and a
// refused null.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <ifgen/korvane/ifgen/test.h>
#include <korvane/binder_test.h>

namespace test = ifgen::korvane::ifgen::test;
using binder_safe::Status;

namespace {

// Records the last event value. The field is atomic because main polls it while the one-way
// delivery may still be under way.
class Callback : public test::ICallback {
 public:
  Status onEvent(int32_t value) override {
    got = value;
    return Status::ok();
  }
  Status ping(int32_t value, int32_t* ret) override {
    *ret = value;
    return Status::ok();
  }
  std::atomic<int32_t> got{0};
};

class Service : public test::ITest {
 public:
  Status echo(int32_t v, int32_t* ret) override { return *ret = v, Status::ok(); }
  Status movePoint(const test::PointV2& p, int32_t dx, test::PointV2* ret) override {
    *ret = {p.x + dx, p.y};
    return Status::ok();
  }
  Status split(const std::string&, std::vector<std::string>*) override { return Status::ok(); }
  Status take(const test::PointV2&) override { return Status::ok(); }
  Status ints(const std::vector<int32_t>& v, std::vector<int32_t>* ret) override {
    *ret = v;
    return Status::ok();
  }
  Status handles(const test::Handles&, test::Handles*) override { return Status::ok(); }
  Status callback(int32_t, std::shared_ptr<test::ICallback>*) override { return Status::ok(); }
  // Hands the same pointer back, so a null callback comes back as null and is not an error.
  Status maybeCallback(const std::shared_ptr<test::ICallback>& cb,
                       std::shared_ptr<test::ICallback>* ret) override {
    *ret = cb;
    return Status::ok();
  }
  // The callback is optional, so null is skipped. The exception is there to show that a one-way
  // caller gets no reply: main prints the status of sending, not this one.
  Status fire(int32_t value, const std::shared_ptr<test::ICallback>& cb) override {
    if (cb) cb->onEvent(value);
    return Status::from_exception(EX_ILLEGAL_STATE, "ignored: one-way");
  }
  Status localOnly(int32_t v, int32_t* ret) override { return *ret = v, Status::ok(); }
  Status shape(const test::Shape& v, test::Shape* ret) override { return *ret = v, Status::ok(); }
  Status everything(const test::Everything& v, test::Everything* ret) override {
    *ret = v;
    return Status::ok();
  }
};

}  // namespace

int main() {
  // The service is made while the new process is entered, so its binder belongs to that process.
  // Switching to process 0 before taking the view makes the calls below cross a process boundary.
  const KBinderProcess service_process = KBinderTest_newProcess();
  KBinderTest_enterProcess(service_process);
  std::shared_ptr<test::ITest> local = test::BnTest::make(std::make_shared<Service>());
  KBinderTest_enterProcess(0);
  auto remote = binder_safe::SpIBinder::adopt(KBinderTest_viewFrom(local->as_binder().get(), 0));
  std::shared_ptr<test::ITest> proxy = *test::ITest::try_from(remote);

  test::PointV2 moved;
  // The service adds dx to x and leaves y alone, so {1, 2} with 40 gives {41, 2}.
  Status st = proxy->movePoint({1, 2}, 40, &moved);
  printf("movePoint({1, 2}, 40) -> %s, {%d, %d}\n", st.description().c_str(), moved.x, moved.y);

  auto callback = std::make_shared<Callback>();
  st = proxy->fire(7, test::BnCallback::make(callback));
  // A one-way call can return before the callback has run, so this waits up to 2000 sleeps of 1
  // ms, about two seconds. The field starts at 0, so reading 7 proves the delivery.
  for (int i = 0; i < 2000 && callback->got.load() != 7; ++i) usleep(1000);
  printf("fire(7) one-way -> %s; callback saw %d\n", st.description().c_str(), callback->got.load());

  int32_t version = 0;
  std::string hash;
  // Service does not implement these two calls; the generated binding answers them.
  proxy->getInterfaceVersion(&version);
  proxy->getInterfaceHash(&hash);
  printf("version %d, hash %s\n", version, hash.c_str());

  int32_t echoed = 0;
  // The same method is called through the proxy and then on the local object. The value is printed
  // for the second call, where Service copies 21 back.
  st = proxy->localOnly(21, &echoed);
  printf("localOnly through the proxy -> %s\n", st.description().c_str());
  st = local->localOnly(21, &echoed);
  printf("localOnly on the local object -> %s, %d\n", st.description().c_str(), echoed);

  // The typed take() accepts a reference and cannot express null, so the request is built by hand.
  // The write must come before the move that hands the request to transact.
  auto request = binder_safe::prepare_transaction(remote);
  binder_safe::Parcel p = request->parcel();
  binder_safe::write(p, int32_t{0});  // a null where a PointV2 is required
  auto reply = binder_safe::transact(remote, test::ITest::TRANSACTION_take, std::move(request),
                                     binder_safe::kTwoWay);
  Status header;
  binder_safe::read_status_header(reply->parcel(), &header);
  // Two separate results: whether the transaction was delivered, and the status the other side put
  // at the head of its reply.
  printf("take(null) -> transaction %s, reply %s\n", reply.ok() ? "OK" : "failed",
         header.description().c_str());
  printf("enum text: %s %s\n", test::to_string(test::Color::BLUE).c_str(),
         test::to_string(static_cast<test::Color>(22)).c_str());
  return 0;
}
