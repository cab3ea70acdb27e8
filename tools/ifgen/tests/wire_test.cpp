// Parcel forms of generated parcelables, unions, enums and holders.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <ifgen/korvane/ifgen/test.h>
#include <korvane/binder_test.h>

namespace test = ifgen::korvane::ifgen::test;
using binder_safe::OwnedParcel;
using binder_safe::Parcel;

namespace {

// A fresh parcel holding exactly the given int32 words, read from 0.
OwnedParcel words(std::initializer_list<int32_t> values) {
  // The read position belongs to the parcel, not to the handle that parcel() returns: rewinding
  // through p here is what lets a caller's later owned.parcel() start at word 0. For the same
  // reason a caller that reads one of these parcels twice must rewind it in between.
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  for (int32_t v : values) EXPECT_EQ(binder_safe::write(p, v), binder_safe::OK);
  EXPECT_EQ(p.set_position(0), binder_safe::OK);
  return owned;
}

// The size divides by four, so trailing bytes short of a whole word are dropped. The position is
// left at the end of the words read; a caller that goes on reading the same parcel has to rewind
// it first.
std::vector<int32_t> all_words(const OwnedParcel& owned) {
  Parcel p = owned.parcel();
  std::vector<int32_t> out(static_cast<size_t>(p.data_size()) / 4);
  p.set_position(0);
  for (int32_t& w : out) binder_safe::read(p, w);
  return out;
}

// Uses EXPECT rather than ASSERT because the fatal macros only compile in functions returning
// void. T must be default constructible.
template <typename T>
T round_trip(const T& value) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  EXPECT_EQ(binder_safe::write(p, value), binder_safe::OK);
  p.set_position(0);
  T out{};
  EXPECT_EQ(binder_safe::read(p, out), binder_safe::OK);
  // The reader must consume exactly what the writer produced. A mismatch in padding or a
  // miscounted size shows up here even when the values compare equal.
  EXPECT_EQ(p.position(), p.data_size());
  return out;
}

// F_GETFD fails with -1 on a number that is not open, so the sum counts the open ones. Descriptors
// numbered 1024 or above are missed, and the result is only useful as a difference between two
// calls.
int open_fd_count() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

}  // namespace

TEST(StructuredParcelable, EmptyIsOneWordFour) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  ASSERT_EQ(test::Empty().write_to_parcel(p), binder_safe::OK);
  // The size word counts itself, so a parcelable without fields has size 4, not 0.
  EXPECT_EQ(all_words(owned), std::vector<int32_t>({4}));
  p.set_position(0);
  test::Empty e;
  ASSERT_EQ(e.read_from_parcel(p), binder_safe::OK);
  EXPECT_EQ(p.position(), 4);
}

TEST(StructuredParcelable, OlderReaderSkipsNewerFields) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  ASSERT_EQ((test::PointV2{5, 6}.write_to_parcel(p)), binder_safe::OK);
  ASSERT_EQ(binder_safe::write(p, int32_t{77}), binder_safe::OK);  // what follows
  // 12 is the size word plus two int32 fields. PointV1 reads x and stands at 8, then has to jump
  // to 12; without that jump the next read would return 6 instead of 77.
  EXPECT_EQ(all_words(owned), std::vector<int32_t>({12, 5, 6, 77}));
  p.set_position(0);
  test::PointV1 old;
  ASSERT_EQ(old.read_from_parcel(p), binder_safe::OK);
  EXPECT_EQ(old.x, 5);
  EXPECT_EQ(p.position(), 12);
}

TEST(StructuredParcelable, NewerReaderKeepsLaterFields) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  ASSERT_EQ(test::PointV1{5}.write_to_parcel(p), binder_safe::OK);
  p.set_position(0);
  // 99 is a value the caller set, and the data ends at byte 8 right after x. The reader must leave
  // y as it found it, not reset it to a default.
  test::PointV2 newer{1, 99};
  ASSERT_EQ(newer.read_from_parcel(p), binder_safe::OK);
  EXPECT_EQ(newer.x, 5);
  EXPECT_EQ(newer.y, 99);
  EXPECT_EQ(p.position(), 8);
}

TEST(StructuredParcelable, SizeChecks) {
  // Case has to stay an aggregate. Brace initialising its initializer_list member directly keeps
  // the backing array alive as long as cases; passing the list through a constructor would leave
  // it dangling.
  struct Case {
    std::initializer_list<int32_t> data;
    binder_safe::status_t expected;
  } cases[] = {
      {{3, 1, 2}, binder_safe::BAD_VALUE},
      {{0}, binder_safe::BAD_VALUE},
      {{-8, 1}, binder_safe::BAD_VALUE},
      {{16, 1, 2}, binder_safe::NOT_ENOUGH_DATA},
      {{INT_MAX, 1, 2}, binder_safe::NOT_ENOUGH_DATA},
      {{4}, binder_safe::OK},
      {{}, binder_safe::NOT_ENOUGH_DATA},
  };
  // Sizes below 4 cannot even cover the size word and are BAD_VALUE. A size of 16 over 12 bytes of
  // data is plausible but short, hence NOT_ENOUGH_DATA. A size of exactly 4 is valid and holds no
  // fields, so the point keeps 7 and 8.
  for (const Case& c : cases) {
    OwnedParcel owned = words(c.data);
    test::PointV2 point{7, 8};
    EXPECT_EQ(point.read_from_parcel(owned.parcel()), c.expected) << c.data.size();
    if (c.expected == binder_safe::OK) {
      EXPECT_EQ(point, (test::PointV2{7, 8}));
    }
  }
  // Past the largest int32: an end that would overflow is BAD_VALUE even
  // before the data is looked at.
  OwnedParcel owned = words({0, INT_MAX});
  Parcel p = owned.parcel();
  // The start offset matters: 4 + 2147483647 does not fit in an int32. The same size word read
  // from position 0 does fit, and is reported as NOT_ENOUGH_DATA in the table above.
  p.set_position(4);
  test::PointV2 point;
  EXPECT_EQ(point.read_from_parcel(p), binder_safe::BAD_VALUE);
}

TEST(Markers, AnyNonZeroMarkerIsPresentForAParcelable) {
  // The words are the marker, the size 8 and x. The marker comes from binder_safe::read;
  // read_from_parcel on the value itself starts at the size.
  OwnedParcel owned = words({2, 8, 42});
  test::PointV1 point;
  ASSERT_EQ(binder_safe::read(owned.parcel(), point), binder_safe::OK);
  EXPECT_EQ(point.x, 42);

  OwnedParcel zero = words({0});
  EXPECT_EQ(binder_safe::read(zero.parcel(), point), binder_safe::UNEXPECTED_NULL);
  // Starts out engaged, so the check below proves that a null marker clears the optional rather
  // than leaving it alone.
  std::optional<test::PointV1> maybe = test::PointV1{3};
  zero.parcel().set_position(0);
  ASSERT_EQ(binder_safe::read(zero.parcel(), maybe), binder_safe::OK);
  EXPECT_FALSE(maybe.has_value());
}

TEST(Markers, BundleMarkerMustBeOne) {
  struct Case {
    int32_t marker;
    binder_safe::status_t expected;
  } cases[] = {{0, binder_safe::UNEXPECTED_NULL}, {2, binder_safe::BAD_VALUE},
               {-1, binder_safe::BAD_VALUE}};
  for (const Case& c : cases) {
    // The size 8 covers itself and the marker, so each failure comes from the marker and not from
    // the size check.
    OwnedParcel owned = words({8, c.marker});
    test::WithBundle value;
    EXPECT_EQ(value.read_from_parcel(owned.parcel()), c.expected) << c.marker;
  }
  test::WithBundle value;
  // Writes into the bundle a default WithBundle already holds; the round trip then shows that the
  // marker the writer emits is one the strict reader accepts.
  KPersistableBundle_putInt(value.extras.get(), "k", 5);
  test::WithBundle back = round_trip(value);
  int32_t got = 0;
  ASSERT_TRUE(KPersistableBundle_getInt(back.extras.get(), "k", &got));
  EXPECT_EQ(got, 5);
}

TEST(Values, EverythingRoundTrips) {
  test::Everything in;
  in.flag = true;
  in.b = -3;
  in.c = u'\u00e9';
  in.i = -123456;
  in.l = INT64_MIN + 5;
  // 1.5 and -2.25 are exact in binary, so plain equality is enough for both floating point fields.
  in.f = 1.5f;
  in.d = -2.25;
  in.s = "h\xc3\xa9llo";
  in.maybe = std::nullopt;
  in.ints = {1, -2, 3};
  in.longs = std::vector<int64_t>{INT64_MAX};
  in.floats = {0.5f};
  // Five bytes are not a multiple of four, so writer and reader must agree on where the next field
  // begins.
  in.bytes = {-1, 0, 1, 2, 3};
  // The empty string in the middle must come back as an empty element and not be taken for null.
  in.strings = {"a", "", "ccc"};
  in.color = static_cast<test::Color>(99);  // undeclared values pass unchanged
  in.colors = {test::Color::BLUE, static_cast<test::Color>(-5)};
  in.small = static_cast<test::Small>(-7);
  in.point = {1, 2};
  in.maybePoint = test::PointV2{3, 4};
  in.points = {{5, 6}, {7, 8}};
  in.shape = test::Shape::make_label("round");
  KPersistableBundle_putString(in.extras.get(), "key", "value");
  // Fields are compared one by one below, so a failure names the field that changed.
  test::Everything out = round_trip(in);
  EXPECT_TRUE(out.flag);
  EXPECT_EQ(out.b, -3);
  EXPECT_EQ(out.c, u'\u00e9');
  EXPECT_EQ(out.i, -123456);
  EXPECT_EQ(out.l, INT64_MIN + 5);
  EXPECT_EQ(out.f, 1.5f);
  EXPECT_EQ(out.d, -2.25);
  EXPECT_EQ(out.s, in.s);
  EXPECT_FALSE(out.maybe.has_value());
  EXPECT_EQ(out.ints, in.ints);
  EXPECT_EQ(out.longs, in.longs);
  EXPECT_EQ(out.floats, in.floats);
  EXPECT_EQ(out.bytes, in.bytes);
  EXPECT_EQ(out.strings, in.strings);
  EXPECT_EQ(out.color, in.color);
  EXPECT_EQ(out.colors, in.colors);
  EXPECT_EQ(out.small, in.small);
  EXPECT_EQ(out.point, in.point);
  EXPECT_EQ(out.maybePoint, in.maybePoint);
  EXPECT_EQ(out.points, in.points);
  EXPECT_EQ(out.shape, in.shape);
  EXPECT_EQ(out.extras, in.extras);
  EXPECT_TRUE(out.ext.empty());
}

TEST(Values, NullWhereNonNullIsDeclared) {
  // A null string, a null array and a null parcelable array, each where the
  // field is non-null: UNEXPECTED_NULL, the target unchanged.
  std::string s = "keep";
  // One word of -1 serves as the null length of a string and as the null count of an array, so the
  // same parcel is rewound and reused for the three reads.
  OwnedParcel null_word = words({-1});
  EXPECT_EQ(binder_safe::read(null_word.parcel(), s), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(s, "keep");
  std::vector<int32_t> ints = {1};
  null_word.parcel().set_position(0);
  EXPECT_EQ(binder_safe::read(null_word.parcel(), ints), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(ints, std::vector<int32_t>({1}));
  std::vector<test::PointV1> points(2);
  null_word.parcel().set_position(0);
  EXPECT_EQ(binder_safe::read(null_word.parcel(), points), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(points.size(), 2u);
  // An element whose marker is 0.
  OwnedParcel element = words({2, 1, 8, 5, 0});
  // The words are count 2, then marker 1, size 8 and x = 5 for the first element, then marker 0
  // for the second. The null is only met after one element has been read successfully.
  EXPECT_EQ(binder_safe::read(element.parcel(), points), binder_safe::UNEXPECTED_NULL);
}

TEST(Values, InvalidUtf8IsBadValue) {
  // In order: a byte that never occurs in UTF-8, an overlong form of NUL, an encoded surrogate
  // (U+D800), and a three-byte sequence cut off after two bytes.
  for (const char* text : {"\xff", "\xc0\x80", "\xed\xa0\x80", "ok\xe2\x82"}) {
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    // Goes to the C call directly so that the malformed bytes get into the parcel as they are; the
    // check under test is the one on reading.
    ASSERT_EQ(KParcel_writeString(p.get(), text, static_cast<int32_t>(strlen(text))), STATUS_OK);
    p.set_position(0);
    std::string out = "keep";
    EXPECT_EQ(binder_safe::read(p, out), binder_safe::BAD_VALUE) << text;
    EXPECT_EQ(out, "keep");
  }
}

TEST(Values, HugeCountsAreRefusedWithoutAllocating) {
  // Only 8 bytes follow the count. For int64 elements 1 << 28 needs 2147483648 bytes, one more
  // than INT_MAX, so a byte count kept in an int32 would overflow. A count of 3 is small but still
  // needs 24 bytes. The exact status is left open.
  for (int32_t count : {INT_MAX, 1 << 28, 3}) {
    OwnedParcel owned = words({count, 1, 2});
    std::vector<test::PointV1> points;
    EXPECT_NE(binder_safe::read(owned.parcel(), points), binder_safe::OK) << count;
    std::vector<int64_t> longs;
    owned.parcel().set_position(0);
    EXPECT_NE(binder_safe::read(owned.parcel(), longs), binder_safe::OK) << count;
  }
}

TEST(Unions, TagAndMembers) {
  EXPECT_EQ(round_trip(test::Shape::make_point({1, 2})), test::Shape::make_point({1, 2}));
  EXPECT_EQ(round_trip(test::Shape::make_radius(9)), test::Shape::make_radius(9));
  test::Shape shape;  // member 0 with its default
  ASSERT_NE(shape.get_point(), nullptr);

  // Union as a value: marker, tag, then the member (a parcelable member with
  // its own marker).
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  ASSERT_EQ(binder_safe::write(p, test::Shape::make_point({1, 2})), binder_safe::OK);
  // Marker 1, tag 0 for the point, the point's own marker 1, then its size 12, x and y.
  EXPECT_EQ(all_words(owned), std::vector<int32_t>({1, 0, 1, 12, 1, 2}));

  struct Case {
    std::initializer_list<int32_t> data;
    binder_safe::status_t expected;
  } cases[] = {
      {{3, 0}, binder_safe::BAD_VALUE},
      {{-1, 0}, binder_safe::BAD_VALUE},
      {{0, 0}, binder_safe::UNEXPECTED_NULL},
      {{1, 42}, binder_safe::OK},
  };
  // These reads start at the tag, with no outer marker. Tags 3 and -1 select no member; tag 0
  // selects the point, whose marker 0 is then a null; tag 1 with 42 is a complete radius. Starting
  // from radius 5 shows that a failed read does not switch the member or alter its value.
  for (const Case& c : cases) {
    OwnedParcel data = words(c.data);
    test::Shape s = test::Shape::make_radius(5);
    EXPECT_EQ(s.read_from_parcel(data.parcel()), c.expected);
    if (c.expected != binder_safe::OK) {
      EXPECT_EQ(s, test::Shape::make_radius(5));
    }
  }
}

TEST(Enums, Text) {
  EXPECT_EQ(test::to_string(test::Color::RED), "r#RED");
  EXPECT_EQ(test::to_string(test::Color::BLUE), "r#BLUE");
  // A value without a declared name falls back to its decimal number, sign included.
  EXPECT_EQ(test::to_string(static_cast<test::Color>(22)), "22");
  EXPECT_EQ(test::to_string(static_cast<test::Color>(-1)), "-1");
  EXPECT_EQ(test::to_string(static_cast<test::Small>(-128)), "-128");
}

TEST(ExtensionHolder, EmptyIsOneOneZero) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  ASSERT_EQ(test::WithExtension().write_to_parcel(p), binder_safe::OK);
  // 16 is the size word plus the holder's three words, the last of which is the data size, 0 for
  // an empty holder.
  EXPECT_EQ(all_words(owned), std::vector<int32_t>({16, 1, 1, 0}));

  test::WithExtension back;
  // Set before reading so that the final check proves an empty holder in the data removes an
  // extension already present.
  back.ext.set_extension(std::make_shared<const test::PointV1>(test::PointV1{1}));
  p.set_position(0);
  ASSERT_EQ(back.read_from_parcel(p), binder_safe::OK);
  EXPECT_TRUE(back.ext.empty());
}

TEST(ExtensionHolder, TypedIsReadBackAsRawAndWrittenUnchanged) {
  test::WithExtension typed;
  typed.ext.set_extension(std::make_shared<const test::PointV2>(test::PointV2{3, 4}));
  EXPECT_EQ(typed.ext.descriptor(), "korvane.ifgen.test.PointV2");
  OwnedParcel first = OwnedParcel::create();
  Parcel p = first.parcel();
  ASSERT_EQ(typed.write_to_parcel(p), binder_safe::OK);
  // The data size counts the descriptor string and the body, not itself.
  p.set_position(12);
  // Position 12 is past the parcelable's size and the first two holder words. The data size word
  // takes bytes 12 to 16, so what it counts is everything from 16 on.
  int32_t data_size = 0;
  binder_safe::read(p, data_size);
  EXPECT_EQ(data_size, p.data_size() - 16);
  std::string descriptor;
  ASSERT_EQ(binder_safe::read(p, descriptor), binder_safe::OK);
  EXPECT_EQ(descriptor, "korvane.ifgen.test.PointV2");
  // The body follows the descriptor without a marker, which is why it is read with
  // read_from_parcel and not binder_safe::read.
  test::PointV2 body;
  ASSERT_EQ(body.read_from_parcel(p), binder_safe::OK);
  EXPECT_EQ(body, (test::PointV2{3, 4}));

  p.set_position(0);
  // Reading does not need to know the extension's type: the holder keeps the bytes, and its raw
  // size equals the data size in the header.
  test::WithExtension raw;
  ASSERT_EQ(raw.read_from_parcel(p), binder_safe::OK);
  EXPECT_TRUE(raw.ext.is_raw());
  EXPECT_EQ(raw.ext.raw_size(), data_size);
  OwnedParcel second = OwnedParcel::create();
  Parcel q = second.parcel();
  ASSERT_EQ(raw.write_to_parcel(q), binder_safe::OK);
  EXPECT_EQ(all_words(first), all_words(second));
  // A copy of a raw holder writes the same bytes too.
  test::WithExtension copy = raw;
  OwnedParcel third = OwnedParcel::create();
  Parcel r = third.parcel();
  ASSERT_EQ(copy.write_to_parcel(r), binder_safe::OK);
  EXPECT_EQ(all_words(first), all_words(third));
}

TEST(ExtensionHolder, MalformedHeaders) {
  struct Case {
    std::initializer_list<int32_t> data;
    binder_safe::status_t expected;
  } cases[] = {
      {{0}, binder_safe::UNEXPECTED_NULL},
      {{1, 0, 0}, binder_safe::BAD_VALUE},
      {{1, 2, 0}, binder_safe::BAD_VALUE},
      {{1, 1, -4}, binder_safe::BAD_VALUE},
      {{1, 1, 8, 5}, binder_safe::BAD_VALUE},  // runs past the data
      {{1, 1, INT_MAX}, binder_safe::BAD_VALUE},
  };
  // The first word is the null marker, the second is refused when it is 0 or 2, and the third is
  // the data size. In the fifth case 8 bytes are announced and 4 remain. Unlike an oversized
  // parcelable, a data size past the end is BAD_VALUE here, not NOT_ENOUGH_DATA.
  for (const Case& c : cases) {
    OwnedParcel owned = words(c.data);
    binder_safe::ParcelableHolder holder;
    EXPECT_EQ(holder.read_from_parcel(owned.parcel()), c.expected);
    EXPECT_TRUE(holder.empty());
  }
}

TEST(Descriptors, OwnedAndRefusedWhenMissing) {
  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  binder_safe::ParcelFileDescriptor read_end{korvane::base::unique_fd(pipes[0])};
  korvane::base::unique_fd write_end(pipes[1]);

  // Taken once both pipe ends are open and owned, so they are part of the baseline.
  const int before = open_fd_count();
  {
    test::Handles handles;
    // The non-null descriptor is absent: refused, only the size placeholder
    // written.
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    EXPECT_EQ(handles.write_to_parcel(p), binder_safe::UNEXPECTED_NULL);
    EXPECT_EQ(p.data_size(), 4);
  }
  EXPECT_EQ(open_fd_count(), before);

  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  {
    test::Handles handles;
    // The handles close what they hold, so they get duplicates; passing read_end's own number
    // would close it twice.
    handles.single.reset(dup(read_end.get()));
    handles.many.emplace_back(korvane::base::unique_fd(dup(read_end.get())));
    ASSERT_EQ(handles.write_to_parcel(p), binder_safe::OK);
  }
  // The handles are gone by now. What remains above the earlier count belongs to the parcel, which
  // has to keep its descriptors open on its own for the read below to work.
  const int with_parcel = open_fd_count();
  {
    p.set_position(0);
    test::Handles back;
    ASSERT_EQ(back.read_from_parcel(p), binder_safe::OK);
    EXPECT_FALSE(back.maybe.has_value());
    ASSERT_EQ(back.many.size(), 1u);
    // One for single and one for the only element of many; the null maybe adds none. The count
    // rises because reading leaves the parcel's own descriptors in place.
    EXPECT_EQ(open_fd_count(), with_parcel + 2);
    // Written before the read so that the read cannot block on an empty pipe.
    ASSERT_EQ(write(write_end.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(back.single.get(), &c, 1), 1);  // the same pipe
    EXPECT_EQ(c, 'x');
  }
  // Destroying the value closes its two descriptors and none of the parcel's.
  EXPECT_EQ(open_fd_count(), with_parcel);
}

TEST(Descriptors, FailedReadsLeakNothing) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  korvane::base::unique_fd null_fd(fd);
  // Size, single, maybe, then an array of three whose last element is null.
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  // Seven words make up the 28 bytes: the size at 0, single at 4, a null maybe at 8, the count 3
  // at 12, then elements at 16, 20 and 24. The offsets used below are those of the three words
  // holding 1.
  for (int32_t w : {28, 1, -1, 3, 1, 1, -1}) binder_safe::write(p, w);
  for (int32_t offset : {4, 16, 20}) {
    ASSERT_EQ(KParcelTest_addObject(p.get(), offset, null_fd.get(), nullptr), STATUS_OK);
  }
  // Must come after the objects are attached, so that whatever the parcel itself holds open is not
  // counted as a leak of the read.
  const int before = open_fd_count();
  test::Handles handles;
  p.set_position(0);
  EXPECT_EQ(handles.read_from_parcel(p), binder_safe::UNEXPECTED_NULL);
  // The single descriptor was read and stays with the value; the two of the
  // failed array are closed.
  EXPECT_EQ(open_fd_count(), before + 1);
  // The array is all or nothing: the two elements read before the null one do not show up in the
  // value.
  EXPECT_TRUE(handles.many.empty());
}

TEST(Status, NormalisedAndDescribed) {
  // Codes that are not known statuses collapse to UNKNOWN_ERROR, while a known one such as
  // TIMED_OUT passes through unchanged.
  EXPECT_EQ(binder_safe::normalize(-9999), binder_safe::UNKNOWN_ERROR);
  EXPECT_EQ(binder_safe::normalize(binder_safe::TIMED_OUT), binder_safe::TIMED_OUT);
  EXPECT_EQ(binder_safe::normalize(INT32_MIN + 3), binder_safe::UNKNOWN_ERROR);
  // 12345 is not a known status, so the Status carries the normalised code, not the number passed
  // in.
  binder_safe::Status odd = binder_safe::Status::from_status(12345);
  EXPECT_EQ(odd.exception_code(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(odd.transaction_error(), binder_safe::UNKNOWN_ERROR);
  EXPECT_TRUE(binder_safe::Status::from_status(binder_safe::OK).is_ok());
  EXPECT_EQ(binder_safe::Status::ok().description(), "OK");
  binder_safe::Status specific = binder_safe::Status::from_service_specific(7, "bad");
  binder_safe::Status copy = specific;
  EXPECT_EQ(copy, specific);
  EXPECT_EQ(copy.service_specific_error(), 7);
  EXPECT_EQ(copy.message(), "bad");
  // Only checks that the message is contained, so the rest of the description's wording can change
  // freely.
  EXPECT_NE(copy.description().find("bad"), std::string::npos);
}
