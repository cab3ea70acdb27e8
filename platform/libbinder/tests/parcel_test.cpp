// The korvane::Parcel / IBinder / IServiceManager face over the binder core.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Parcelable.h>
#include <gtest/gtest.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

namespace korvane {
namespace {

// A frame the way generated parcelables write it: a size word, then the
// fields, readable by an older or newer peer.
struct Frame : public Parcelable {
  // A frame that ends before a field leaves that field as it was, so in a fresh Frame a result of
  // 7 shows that `a` was never read.
  int32_t a = 7;
  std::vector<int64_t> b = {-1};

  status_t writeToParcel(Parcel* parcel) const override {
    // The final size is unknown until the fields are written, so a 0 holds its place and the
    // position is kept for patching it.
    size_t start = parcel->dataPosition();
    status_t status = parcel->writeInt32(0);
    if (status == OK) status = parcel->writeInt32(a);
    if (status == OK) status = parcel->writeInt64Vector(b);
    if (status != OK) return status;
    size_t end = parcel->dataPosition();
    parcel->setDataPosition(start);
    // The size counts its own word: with two elements in `b` it is 4 + 4 + (4 + 16) = 28.
    parcel->writeInt32(static_cast<int32_t>(end - start));
    // Without the return to the end, the next write into this parcel would land on `a`.
    parcel->setDataPosition(end);
    return OK;
  }
  status_t readFromParcel(const Parcel* parcel) override {
    size_t start = parcel->dataPosition();
    int32_t size = 0;
    status_t status = parcel->readInt32(&size);
    if (status != OK) return status;
    // The test for a size below 4 has to come first: it rejects negative sizes, for which
    // INT32_MAX - size would overflow. The second test keeps the frame's end within int32 range.
    if (size < 4 || start > static_cast<size_t>(INT32_MAX - size)) return BAD_VALUE;
    // Each field is read only while the frame has bytes left. With size 4 the reader already
    // stands 4 bytes in, so `a` is skipped; with size 8 `a` is read and `b` is not.
    if (parcel->dataPosition() - start < static_cast<size_t>(size)) status = parcel->readInt32(&a);
    if (status == OK && parcel->dataPosition() - start < static_cast<size_t>(size)) {
      status = parcel->readInt64Vector(&b);
    }
    if (status != OK) return status;
    // Jumping to the declared end, rather than staying after the last known field, passes over
    // whatever a newer writer appended.
    parcel->setDataPosition(start + static_cast<size_t>(size));
    return OK;
  }
};

// Dumps the parcel as int32 words by reading until a read fails. The caller's position is not
// kept: the parcel is left rewound to 0, which works on a const Parcel because the position may
// move on one.
std::vector<int32_t> Words(const Parcel& p) {
  std::vector<int32_t> words;
  p.setDataPosition(0);
  int32_t w;
  while (p.readInt32(&w) == OK) words.push_back(w);
  p.setDataPosition(0);
  return words;
}

TEST(ParcelFaceTest, ValuesRoundTripAndShareTheCoreForm) {
  Parcel p;
  ASSERT_EQ(p.writeInt32(-5), OK);
  ASSERT_EQ(p.writeUint32(0xfffffffeu), OK);
  ASSERT_EQ(p.writeInt64(-1234567890123), OK);
  ASSERT_EQ(p.writeUint64(~uint64_t{0}), OK);
  ASSERT_EQ(p.writeFloat(1.5f), OK);
  ASSERT_EQ(p.writeDouble(-2.25), OK);
  ASSERT_EQ(p.writeBool(true), OK);
  ASSERT_EQ(p.writeString16(String16(u"h\u00e9\U0001F600")), OK);
  ASSERT_EQ(p.writeString16(std::optional<String16>()), OK);
  ASSERT_EQ(p.writeString8(String8("utf8")), OK);
  ASSERT_EQ(p.writeInt32Vector(std::vector<int32_t>{1, -2, 3}), OK);
  ASSERT_EQ(p.writeInt64Vector(std::optional<std::vector<int64_t>>()), OK);

  // The C API reads what the face wrote: UTF-16 text arrives as UTF-8.
  const KParcel* k = p.kparcel();
  p.setDataPosition(0);
  int32_t i32;
  ASSERT_EQ(KParcel_readInt32(k, &i32), STATUS_OK);
  EXPECT_EQ(i32, -5);
  // Sizes of the seven values before the first string, 40 bytes in all. The bool fills a whole
  // word, and the double sits at offset 28, so 8-byte values get no alignment padding.
  p.setDataPosition(4 + 4 + 8 + 8 + 4 + 8 + 4);
  std::string text;
  ASSERT_EQ(KParcel_readString(
                k, &text,
                [](void* data, int32_t length, char** buffer) {
                  // The reader asks for storage through this callback, so the string is sized here
                  // and its own buffer is handed back to be filled.
                  static_cast<std::string*>(data)->resize(static_cast<size_t>(length));
                  *buffer = static_cast<std::string*>(data)->data();
                  return true;
                }),
            STATUS_OK);
  // The surrogate pair for U+1F600 has to arrive as one four-byte UTF-8 sequence. The comparison
  // stops at the first NUL, so a terminator counted in the length would not matter.
  EXPECT_STREQ(text.c_str(), "h\xc3\xa9\xf0\x9f\x98\x80");

  // The C calls above moved the same position the face uses, so it is rewound before everything is
  // read again in the order written.
  p.setDataPosition(0);
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f;
  double d;
  bool b;
  EXPECT_EQ(p.readInt32(), -5);
  ASSERT_EQ(p.readUint32(&u32), OK);
  EXPECT_EQ(u32, 0xfffffffeu);
  ASSERT_EQ(p.readInt64(&i64), OK);
  EXPECT_EQ(i64, -1234567890123);
  ASSERT_EQ(p.readUint64(&u64), OK);
  EXPECT_EQ(u64, ~uint64_t{0});
  ASSERT_EQ(p.readFloat(&f), OK);
  EXPECT_EQ(f, 1.5f);
  ASSERT_EQ(p.readDouble(&d), OK);
  EXPECT_EQ(d, -2.25);
  ASSERT_EQ(p.readBool(&b), OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(p.readString16(), String16(u"h\u00e9\U0001F600"));
  String16 s16;
  // The refused null string is still consumed: the readString8 that follows finds its own value.
  EXPECT_EQ(p.readString16(&s16), UNEXPECTED_NULL) << "a null string into a plain string";
  String8 s8;
  ASSERT_EQ(p.readString8(&s8), OK);
  EXPECT_EQ(s8, String8("utf8"));
  std::vector<int32_t> v32;
  ASSERT_EQ(p.readInt32Vector(&v32), OK);
  EXPECT_EQ(v32, (std::vector<int32_t>{1, -2, 3}));
  // Starts out holding a value, so the check below proves that a null array clears it rather than
  // leaving it alone.
  std::optional<std::vector<int64_t>> v64 = std::vector<int64_t>{9};
  ASSERT_EQ(p.readInt64Vector(&v64), OK);
  EXPECT_FALSE(v64.has_value());
  EXPECT_EQ(p.dataAvail(), 0u);
  EXPECT_EQ(p.readInt32(&i32), NOT_ENOUGH_DATA);
}

TEST(ParcelFaceTest, VectorReadsRefuseNullAndOversizedCounts) {
  struct Case {
    const char* name;
    std::vector<int32_t> words;
    status_t status;
  };
  // In the last row a count of 2 needs 16 bytes of int64 data, but only three words, 12 bytes,
  // follow it.
  const Case cases[] = {
      {"null into a plain vector", {-1}, UNEXPECTED_NULL},
      {"count beyond the data", {1000000}, NOT_ENOUGH_DATA},
      {"count below -1", {-2}, BAD_VALUE},
      {"int64 count with too few words", {2, 1, 2, 3}, NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    Parcel p;
    // The words are written raw, since the vector calls would not produce these malformed counts.
    for (int32_t w : c.words) p.writeInt32(w);
    p.setDataPosition(0);
    std::vector<int64_t> values = {42};
    EXPECT_EQ(p.readInt64Vector(&values), c.status) << c.name;
    EXPECT_EQ(values, (std::vector<int64_t>{42})) << c.name << ": untouched on failure";
  }
}

TEST(ParcelFaceTest, FramedParcelableSkipsAndDefaults) {
  Frame written;
  written.a = 3;
  written.b = {4, 5};
  Parcel p;
  ASSERT_EQ(written.writeToParcel(&p), OK);
  // Seven words make the 28 bytes: size, `a`, the count of `b`, then each int64 as its low word
  // followed by its high word.
  EXPECT_EQ(Words(p), (std::vector<int32_t>{28, 3, 2, 4, 0, 5, 0}));

  // `words` is the raw input, `a` the value expected after the read, and `end` the position
  // expected after it, on failure too.
  struct Case {
    std::vector<int32_t> words;
    status_t status;
    int32_t a;
    size_t end;
  };
  // In the third row the known fields end at 12 and the frame at 16, so 77 is skipped and 88 stays
  // unread. In the last row the jump to 400 is clamped to the 12 bytes present. A refused size
  // leaves the position just behind the size word, at 4.
  const Case cases[] = {
      {{4, 99}, OK, 7, 4},           // an older writer: all defaults
      {{8, 99, 100}, OK, 99, 8},     // the first field alone
      {{16, 1, 0, 77, 88}, OK, 1, 16},  // a newer writer: its tail is skipped
      {{3}, BAD_VALUE, 7, 4},
      {{-8}, BAD_VALUE, 7, 4},
      {{400, 1, 0}, OK, 1, 12},     // larger than the data: the next read finds nothing
  };
  for (const Case& c : cases) {
    Parcel q;
    for (int32_t w : c.words) q.writeInt32(w);
    q.setDataPosition(0);
    Frame read;
    EXPECT_EQ(read.readFromParcel(&q), c.status) << c.words[0];
    EXPECT_EQ(read.a, c.a) << c.words[0];
    EXPECT_EQ(q.dataPosition(), c.end) << c.words[0];
  }
}

TEST(ParcelFaceTest, ParcelableVectorMarkersAndCounts) {
  std::vector<Frame> frames(2);
  // Only the second element differs from the defaults, so finding 11 there shows that the first
  // frame was consumed to its exact end.
  frames[1].a = 11;
  Parcel p;
  ASSERT_EQ(p.writeParcelableVector(frames), OK);
  p.setDataPosition(0);
  std::vector<Frame> read;
  ASSERT_EQ(p.readParcelableVector(&read), OK);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].a, 11);

  struct Case {
    const char* name;
    std::vector<int32_t> words;
    status_t status;
  };
  // Count 9 is refused because only 8 bytes follow it. Both marker rows end in 4, a valid frame
  // without fields, so the marker alone can cause the failure. In the last row the marker is good
  // and Frame itself rejects the size 3.
  const Case cases[] = {
      {"negative count", {-1}, UNEXPECTED_NULL},
      {"count above the unread bytes", {9, 1, 4}, BAD_VALUE},
      {"marker 0", {1, 0, 4}, UNEXPECTED_NULL},
      {"marker 2", {1, 2, 4}, UNEXPECTED_NULL},
      {"element frame too small", {1, 1, 3}, BAD_VALUE},
  };
  for (const Case& c : cases) {
    Parcel q;
    for (int32_t w : c.words) q.writeInt32(w);
    q.setDataPosition(0);
    std::vector<Frame> out;
    EXPECT_EQ(q.readParcelableVector(&out), c.status) << c.name;
  }
}

TEST(ParcelFaceTest, OwnedDescriptorsCloseWithTheParcel) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    // The parcel lives in an inner block so that its destructor runs before the descriptors are
    // probed below.
    Parcel p;
    ASSERT_EQ(p.writeFileDescriptor(fds[0], /*takeOwnership=*/true), OK);
    ASSERT_EQ(p.writeFileDescriptor(fds[1]), OK);
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0) << "still open while the parcel lives";
    p.setDataPosition(0);
    base::unique_fd copy;
    ASSERT_EQ(p.readUniqueFileDescriptor(&copy), OK);
    EXPECT_NE(copy.get(), fds[0]);
    int32_t w;
    // Reading the descriptor's first word as a plain int32 shows the marker 1 that precedes a
    // descriptor that is present.
    p.setDataPosition(0);
    ASSERT_EQ(p.readInt32(&w), OK);
    EXPECT_EQ(w, 1);
  }
  // F_GETFD changes nothing and fails once the number is no longer open, which makes it a plain
  // test for "closed".
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "owned: closed with the parcel";
  EXPECT_GE(fcntl(fds[1], F_GETFD), 0) << "borrowed: the writer keeps it";
  close(fds[1]);
}

TEST(ParcelFaceTest, ToStringShowsWordsTextAndObjects) {
  Parcel p;
  EXPECT_EQ(p.toString(), "Parcel(empty)");
  p.writeInt32(0x41424344);
  p.writeInt32(-1);
  p.writeFileDescriptor(0);
  // The data is little-endian, so 0x41424344 is stored as 44 43 42 41 and shows as "DCBA"; the
  // other eight bytes are unprintable and become dots. The descriptor is recorded at offset 8,
  // behind the two int32 values.
  EXPECT_EQ(p.toString(),
            "Parcel(\n"
            "  0x00000000: 41424344 ffffffff 00000001          'DCBA........'\n"
            "  object 0x00000008: fd\n"
            ")");
}

// A local service that echoes its request after the interface token.
constexpr char kEcho[] = "korvane.test.IFaceEcho";

binder_status_t EchoTransact(KIBinder*, transaction_code_t code, const KParcel* in, KParcel* out) {
  // Code 2 fails before anything is written, which gives the test a call that returns an error.
  if (code == 2) return STATUS_PERMISSION_DENIED;
  // The position already stands behind the interface token here, so only the arguments are copied
  // to the reply.
  int32_t start = KParcel_getDataPosition(in);
  return KParcel_appendFrom(in, out, start, KParcel_getDataSize(in) - start);
}

// The static makes every caller share one class object, defined on the first call. The create
// callback passes its argument through and the destroy callback has nothing to release.
KIBinder_Class* EchoClass() {
  static KIBinder_Class* clazz = KIBinder_Class_define(
      kEcho, [](void* a) { return a; }, [](void*) {}, EchoTransact);
  return clazz;
}

TEST(BinderFaceTest, TransactThroughAProxyAndTheServiceManager) {
  // The exact list expected from listServices holds only if no earlier registration is left.
  KServiceManagerTest_reset();
  KBinderProcess server = KBinderTest_newProcess();
  // The service is created while this thread is inside the server process. Switching back
  // afterwards is what makes the later lookup yield a proxy instead of the local object.
  KBinderProcess previous = KBinderTest_enterProcess(server);
  sp<IBinder> service = IBinder::adopt(KIBinder_new(EchoClass(), nullptr));
  KBinderTest_enterProcess(previous);

  sp<IServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  ASSERT_EQ(sm->addService(String16(u"face.echo"), service), OK);
  EXPECT_EQ(sm->listServices(), (std::vector<String16>{String16(u"face.echo")}));
  EXPECT_EQ(sm->checkService(String16(u"missing")), nullptr);
  sp<IBinder> proxy = sm->checkService(String16(u"face.echo"));
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isRemote());
  EXPECT_EQ(proxy->getInterfaceDescriptor(), String16(u"korvane.test.IFaceEcho"));
  EXPECT_EQ(service->getInterfaceDescriptor(), String16(u"korvane.test.IFaceEcho"));
  EXPECT_EQ(proxy->pingBinder(), OK);

  Parcel data, reply;
  data.markForBinder(proxy);
  ASSERT_EQ(data.writeInterfaceToken(proxy->getInterfaceDescriptor()), OK);
  data.writeInt32(5);
  data.writeString16(String16(u"x"));
  ASSERT_EQ(proxy->transact(1, data, &reply), OK);
  EXPECT_EQ(reply.readInt32(), 5);
  EXPECT_EQ(reply.readString16(), String16(u"x"));
  // The request begins with the token string, whose first word is its length without a terminator,
  // here 22. The same parcel is sent again below.
  EXPECT_EQ(Words(data)[0], static_cast<int32_t>(strlen(kEcho))) << "the request is kept";

  // A failed call leaves no reply content behind.
  EXPECT_EQ(proxy->transact(2, data, &reply), PERMISSION_DENIED);
  // The reply still held the echo of the first call, so a size of 0 proves it was emptied.
  EXPECT_EQ(reply.dataSize(), 0u);
  // A request without the right token never reaches the service.
  Parcel wrong;
  wrong.writeInterfaceToken(String16(u"korvane.test.IOther"));
  EXPECT_EQ(proxy->transact(1, wrong, &reply), BAD_TYPE);
  KServiceManagerTest_reset();
}

TEST(BinderFaceTest, BindersTravelInParcels) {
  sp<IBinder> local = IBinder::adopt(KIBinder_new(EchoClass(), nullptr));
  Parcel p;
  ASSERT_EQ(p.writeStrongBinder(local), OK);
  ASSERT_EQ(p.writeStrongBinder(nullptr), OK);
  p.setDataPosition(0);
  sp<IBinder> back = p.readStrongBinder();
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->sameObject(*local));
  // Starts non-null so that the null binder read from the parcel has to overwrite it.
  sp<IBinder> none = local;
  ASSERT_EQ(p.readStrongBinder(&none), OK);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace korvane
