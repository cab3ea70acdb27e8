// The MTP daemon bindings over the loopback transport, against a fake
// implementation in a process of its own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>
#include <korvane/binder_test.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

namespace mtpd = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd;
using binder_safe::OwnedParcel;
using binder_safe::Parcel;
using binder_safe::ParcelFileDescriptor;
using binder_safe::SpIBinder;
using binder_safe::Status;
using korvane::base::unique_fd;
using IMtpDaemon = mtpd::IMtpDaemon::IMtpDaemon;
using BnMtpDaemon = mtpd::IMtpDaemon::BnMtpDaemon;
using MtpdErrorCode = mtpd::IMtpDaemon::MtpdErrorCode::MtpdErrorCode;

namespace {

// Answers getControlFd with a duplicate of `endpoint`, or with `refusal`.
class FakeDaemon : public IMtpDaemon {
 public:
  // The call is counted and its mode stored before `refusal` is looked at, so refused calls count
  // too. On success the caller gets a fresh duplicate and `endpoint` stays open.
  Status getControlFd(bool ptp, ParcelFileDescriptor* ret) override {
    calls++;
    last_ptp = ptp;
    if (!refusal.is_ok()) return refusal;
    *ret = ParcelFileDescriptor(unique_fd(fcntl(endpoint, F_DUPFD_CLOEXEC, 0)));
    return Status::ok();
  }
  // Borrowed from the test, which keeps ownership; the fake never closes it.
  int endpoint = -1;
  // Starts out ok, so a test that leaves it alone gets the descriptor path.
  Status refusal;
  std::atomic<int> calls{0};
  std::atomic<bool> last_ptp{false};
};

class MtpdStubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entering a process returns the one the thread was in. The fake and its binder are made
    // inside the new process, then the thread goes back, so the tests run as the client.
    const KBinderProcess client = KBinderTest_enterProcess(KBinderTest_newProcess());
    fake_ = std::make_shared<FakeDaemon>();
    local_ = BnMtpDaemon::make(fake_);
    KBinderTest_enterProcess(client);
    // Binding this view of the binder, not `local_` itself, is what sends the proxy's calls across
    // the process boundary.
    remote_ = SpIBinder::adopt(KBinderTest_viewFrom(local_->as_binder().get(), client));
    auto bound = IMtpDaemon::try_from(remote_);
    ASSERT_TRUE(bound.ok());
    proxy_ = *bound;
  }

  // Shared with `local_`, so a test can set the endpoint or refusal and read the counters after
  // the service is built.
  std::shared_ptr<FakeDaemon> fake_;
  std::shared_ptr<IMtpDaemon> local_;
  SpIBinder remote_;
  std::shared_ptr<IMtpDaemon> proxy_;
};

TEST_F(MtpdStubsTest, CallerOwnsTheOnlyDescriptorThatCrossesOver) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd read_end(pipe_fds[0]);
  unique_fd write_end(pipe_fds[1]);
  fake_->endpoint = write_end.get();
  ParcelFileDescriptor received;
  ASSERT_TRUE(proxy_->getControlFd(true, &received).is_ok());
  EXPECT_TRUE(fake_->last_ptp);
  ASSERT_TRUE(received.ok());
  // Writing through the received descriptor shows that it refers to the same pipe as `endpoint`.
  ASSERT_EQ(write(received.get(), "x", 1), 1);
  // With the received copy and the original closed, the pipe ends only if
  // the dispatcher closed the descriptor the implementation returned.
  received.reset();
  write_end.reset();
  char buf[2];
  // Two bytes are asked for and one arrives, the "x". The next read returns 0 only when no write
  // descriptor is left; a leaked one would make it block instead of failing the check.
  EXPECT_EQ(read(read_end.get(), buf, 2), 1);
  EXPECT_EQ(read(read_end.get(), buf, 2), 0);
}

// Covers both kinds of error the fake can hand back, a plain exception and a service-specific
// code, each with its message.
TEST_F(MtpdStubsTest, RefusalsReachTheCallerUnchanged) {
  const Status refusals[] = {
      Status::from_exception(EX_SECURITY, "Only system_server (KID_SYSTEM) or root may access "
                                          "IMtpDaemon"),
      Status::from_service_specific(static_cast<int32_t>(MtpdErrorCode::ERROR_UNINITIALIZED),
                                    "Control endpoint not initialized"),
      Status::from_service_specific(static_cast<int32_t>(MtpdErrorCode::ERROR_IO_FAILED),
                                    "Failed to dup fd"),
  };
  for (const Status& refusal : refusals) {
    fake_->refusal = refusal;
    ParcelFileDescriptor received;
    Status status = proxy_->getControlFd(false, &received);
    EXPECT_EQ(status, refusal) << status.description();
    EXPECT_EQ(status.message(), refusal.message());
    // The fake returns before it touches `*ret`, so the caller's descriptor must still be empty.
    EXPECT_FALSE(received.ok());
  }
}

TEST_F(MtpdStubsTest, OnlyCodeOneIsServed) {
  for (uint32_t code : {2u, 0xFFFFFEu, 0xFFFFFFu}) {
    auto outcome = binder_safe::transact(remote_, code, binder_safe::prepare_transaction(remote_),
                                         binder_safe::kTwoWay);
    EXPECT_EQ(outcome.error(), binder_safe::UNKNOWN_TRANSACTION) << code;
  }
  // The count shows that unknown codes are turned away before the implementation is reached.
  EXPECT_EQ(fake_->calls.load(), 0);
  // A request without its bool is refused as the transaction's status.
  auto outcome = binder_safe::transact(remote_, IMtpDaemon::TRANSACTION_getControlFd,
                                       binder_safe::prepare_transaction(remote_),
                                       binder_safe::kTwoWay);
  EXPECT_EQ(outcome.error(), binder_safe::NOT_ENOUGH_DATA);
  // The bool is read before the implementation is called, so a short request leaves the count at
  // 0.
  EXPECT_EQ(fake_->calls.load(), 0);
}

// The binder lives in this process and carries the right descriptor, but its class is a different
// object. Binding must still succeed and send calls through `answer` as transactions, not treat
// the binder as one of its own.
TEST(MtpdBinding, ClassOfAnotherLibraryWithTheSameDescriptorGetsAProxy) {
  static const auto answer = [](KIBinder*, transaction_code_t, const KParcel*,
                                KParcel* out) -> binder_status_t {
    KStatus* status = KStatus_fromServiceSpecificErrorWithMessage(2, "elsewhere");
    KParcel_writeStatusHeader(out, status);
    // Writing the header does not take over the status, so it is freed here. STATUS_OK then says
    // the transaction itself worked; the error 2 travels inside the reply.
    KStatus_delete(status);
    return STATUS_OK;
  };
  static KIBinder_Class* const twin = KIBinder_Class_define(
      IMtpDaemon::descriptor, [](void* a) { return a; }, [](void*) {}, answer);
  SpIBinder binder = SpIBinder::adopt(KIBinder_new(twin, nullptr));
  auto daemon = IMtpDaemon::try_from(binder);
  ASSERT_TRUE(daemon.ok());
  ParcelFileDescriptor fd;
  Status status = (*daemon)->getControlFd(false, &fd);
  EXPECT_EQ(status.service_specific_error(), 2);
  EXPECT_EQ(status.message(), "elsewhere");
  EXPECT_STREQ(IMtpDaemon::name, "IMtpDaemon");
  // korvane.hardware.usb.mtpd.IMtpDaemon: 7 + 8 + 3 + 4 + 10 letters and 4 dots make 36.
  EXPECT_EQ(std::string(IMtpDaemon::descriptor).size(), 36u);
}

// Known values print their name with an r# prefix, others their decimal number, and unknown values
// must survive the parcel unchanged.
TEST(MtpdErrorCodes, TextAndWire) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {{1, "r#ERROR_UNINITIALIZED"}, {2, "r#ERROR_IO_FAILED"}, {3, "3"}, {-7, "-7"}};
  for (const auto& c : cases) {
    const auto code = static_cast<MtpdErrorCode>(c.value);
    EXPECT_EQ(to_string(code), c.text);
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    ASSERT_EQ(binder_safe::write(p, std::vector<MtpdErrorCode>{code, code}), binder_safe::OK);
    p.set_position(0);
    std::vector<int32_t> raw;  // an enum array is an int32 array
    ASSERT_EQ(binder_safe::read(p, raw), binder_safe::OK);
    EXPECT_EQ(raw, (std::vector<int32_t>{c.value, c.value}));
    // The array starts with its int32 count, 2 here, in bytes 0 to 3, so position 4 is the first
    // element and can be read as a single enum.
    p.set_position(4);
    MtpdErrorCode back{};
    ASSERT_EQ(binder_safe::read(p, back), binder_safe::OK);
    EXPECT_EQ(back, code);
  }
}

}  // namespace
