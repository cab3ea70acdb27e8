// svccmd run as a program against a service-manager daemon and an echo
// service, each in a process of its own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <korvane/binder_ndk.h>

#include "echo_service.h"
#include "socket_world.h"

namespace {

using korvane::Parcel;
using korvane::String16;
using korvane::binder::testing::EchoClass;
using korvane::binder::testing::SocketWorld;
namespace codes = korvane::binder::testing;

// Runs the svccmd binary as a child process and compares exit code, stdout and stderr with exact
// expectations. The fixture starts a daemon and then the echo service for each test, Run collects
// the three results, and the echo service's reply shows which parcel svccmd built. Two side
// channels look at the service itself: EchoCalls asks it for its call count, and EchoLog reads
// what it noted about received descriptors. The text below is a separate copy of what usage()
// prints, so a change to one needs the same change in the other.
const std::string kUsage =
    "Usage: svccmd [-h|-?]\n"
    "       svccmd list\n"
    "       svccmd check SERVICE\n"
    "       svccmd call SERVICE CODE [i32 N | i64 N | f N | d N | s16 STR | null | fd f | nfd n | afd f ] ...\n"
    "Options:\n"
    "   i32: Write the 32-bit integer N into the send parcel.\n"
    "   u32: Write the unsigned 32-bit integer N (decimal) into the send parcel.\n"
    "   i64: Write the 64-bit integer N into the send parcel.\n"
    "   u64: Write the unsigned 64-bit integer N (decimal) into the send parcel.\n"
    "     f: Write the 32-bit single-precision number N into the send parcel.\n"
    "     d: Write the 64-bit double-precision number N into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n"
    "  null: Write a null binder into the send parcel.\n"
    "    fd: Write a file descriptor for the file f into the send parcel.\n"
    "   nfd: Write the file descriptor n into the send parcel.\n"
    "   afd: Write an kshmem file descriptor for a region containing the data from\n"
    "          file f into the send parcel.\n";

// The echo code: the service replies with the request after the token.
const std::string kEcho = std::to_string(codes::kEchoBytes);

// What one run left behind. The two streams are kept apart because the tests check that usage text
// lands on stdout and error lines on stderr.
struct Result {
  int status;
  std::string out, err;
};

class SvccmdTest : public ::testing::Test {
 protected:
  // The daemon has to be up before the echo service can register with it. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(world_.Start());
    log_ = world_.dir() + "/echo.log";
    ASSERT_GT(world_.StartEcho("echo", log_), 0);
  }

  Result Run(std::vector<std::string> args) {
    // The program path becomes the first element, as argv[0]; args is a copy, so the caller's
    // vector is unchanged.
    args.insert(args.begin(), SVCCMD_PROGRAM);
    Result r;
    r.status = world_.Run(args, &r.out, &r.err);
    return r;
  }

  // Calls served by the echo service so far, this query included.
  int32_t EchoCalls() {
    KIBinder* echo = KServiceManager_checkService("echo");
    // The class is associated before the transaction is prepared, because preparing writes the
    // interface token that the class names.
    KIBinder_associateClass(echo, EchoClass());
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(echo, &in);
    KParcel* out = nullptr;
    // Stays -1 when the transaction fails. ArgumentErrorsSendNothing still notices that: two
    // failed queries give -1 and -1, and the second is expected to be one higher.
    int32_t count = -1;
    if (KIBinder_transact(echo, codes::kTransactCount, &in, &out, 0) == STATUS_OK) {
      KParcel_readInt32(out, &count);
    }
    KParcel_delete(out);
    KIBinder_decStrong(echo);
    return count;
  }

  // Creates or overwrites a file in the world's directory and returns its full path.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = world_.dir() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
  }

  // Returns the log as it stands now, so call it after the run whose lines are wanted. If the file
  // cannot be opened, read fails at once and the text is empty, which makes the callers' searches
  // fail.
  std::string EchoLog() {
    std::string text;
    int fd = open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  }

  SocketWorld world_;
  std::string log_;
};

TEST_F(SvccmdTest, UsageAndCommandWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Usage text appears with status 0 when it was asked for or no command was given, and with 10
  // next to an error line. An unknown service is no usage error: check exits 0, and call exits 10
  // with nothing on stdout.
  const Case cases[] = {
      {{}, 0, kUsage, ""},
      {{"-h", "list"}, 0, kUsage, ""},
      {{"-?"}, 0, kUsage, ""},
      {{"frob"}, 10, kUsage, "svccmd: Unknown command frob\n"},
      {{"check"}, 10, kUsage, "svccmd: No service specified for check\n"},
      {{"check", "echo", "ignored"}, 0, "Service echo: found\n", ""},
      {{"check", "nothing"}, 0, "Service nothing: not found\n", ""},
      {{"list"}, 0, "Found 1 services:\n0\techo: [korvane.test.IEcho]\n", ""},
      {{"call"}, 10, kUsage, "svccmd: No service specified for call\n"},
      {{"call", "echo"}, 10, kUsage, "svccmd: No code specified for call\n"},
      {{"call", "nothing", "1"}, 10, "", "svccmd: Service nothing does not exist\n"},
  };
  // The cases share one daemon and one echo service. None of them registers or removes a service,
  // so the expected list output does not depend on their order.
  for (const Case& c : cases) {
    Result r = Run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST_F(SvccmdTest, UnknownOptionLetterShowsTheUsage) {
  Result r = Run({"-x", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  // The wording of this line belongs to getopt, so the test looks just for the letter.
  EXPECT_NE(r.err.find("x"), std::string::npos) << "the C library names the letter: " << r.err;
}

TEST_F(SvccmdTest, NoServiceManagerIsExit20EvenForHelp) {
  // SetUp has started the daemon already; stopping it leaves svccmd nothing to reach. The -h case
  // pins the order in main, where the service manager is fetched before the options count.
  world_.StopDaemon();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"-h"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "svccmd: Unable to get default service manager!\n");
  }
}

TEST_F(SvccmdTest, ListWithNoServices) {
  world_.StopDaemon();
  // This second Start is not followed by StartEcho, so the list is empty.
  ASSERT_TRUE(world_.Start());  // a fresh daemon, nothing registered
  Result r = Run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Found 0 services:\n");
}

// The reply of the echo code is the parcel svccmd built, after the token:
// compare it with the same values written here.
TEST_F(SvccmdTest, EveryArgumentWordEchoesTheParcelItBuilt) {
  // words is what the shell user types after the code, and expect writes into an empty parcel what
  // svccmd should have written for them.
  struct Case {
    std::vector<std::string> words;
    std::function<void(Parcel&)> expect;
  };
  // The values sit at the edges of the types: 4294967295 and 18446744073709551615 are the largest
  // unsigned ones, and -9000000000 does not fit in 32 bits. "i32 s16" shows that a value is
  // consumed even when it spells an argument word; it is written as 0.
  const Case cases[] = {
      {{"i32", "-5"}, [](Parcel& p) { p.writeInt32(-5); }},
      {{"i32", "s16"}, [](Parcel& p) { p.writeInt32(0); }},
      {{"u32", "4294967295"}, [](Parcel& p) { p.writeUint32(4294967295u); }},
      {{"i64", "-9000000000"}, [](Parcel& p) { p.writeInt64(-9000000000LL); }},
      {{"u64", "18446744073709551615"}, [](Parcel& p) { p.writeUint64(~uint64_t{0}); }},
      {{"f", "1.5"}, [](Parcel& p) { p.writeFloat(1.5f); }},
      {{"d", "-2.25"}, [](Parcel& p) { p.writeDouble(-2.25); }},
      {{"s16", "h\xc3\xa9llo"}, [](Parcel& p) { p.writeString16(String16(u"h\u00e9llo")); }},
      {{"null"}, [](Parcel& p) { p.writeInt32(0); }},
      {{"i32", "1", "i64", "2", "s16", "x"},
       [](Parcel& p) {
         p.writeInt32(1);
         p.writeInt64(2);
         p.writeString16(String16(u"x"));
       }},
      {{"intent"},
       [](Parcel& p) {
         // A bare intent: action, data and type as null strings, flags 0, component null, 0
         // categories and the closing -1.
         for (int32_t w : {-1, -1, -1, 0, -1, 0, -1}) p.writeInt32(w);
       }},
      {{"intent", "categories=a,b", "categories=c", "launchFlags=7", "action=go", "other=1",
        "launchFlags"},
       [](Parcel& p) {
         p.writeString16(String16(u"go"));
         // After the action come data and type as null, flags 7, component null and a count of 3.
         // The two categories words add up to a, b and c, "other=1" is skipped, and the last
         // "launchFlags" has no value, so the 7 stays.
         for (int32_t w : {-1, -1, 7, -1, 3}) p.writeInt32(w);
         for (const char16_t* c : {u"a", u"b", u"c"}) p.writeString16(String16(c));
         p.writeInt32(-1);
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call", "echo", kEcho};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result r = Run(args);
    Parcel expected;
    c.expect(expected);
    EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
    // Compares the text dumps of the two parcels. They can match because the echo reply leaves out
    // the interface token, which expected does not have either.
    EXPECT_EQ(r.out, "Result: " + expected.toString() + "\n") << c.words[0];
    EXPECT_EQ(r.err, "") << c.words[0];
  }
}

TEST_F(SvccmdTest, DescriptorsArriveReadableInTheService) {
  std::string plain = File("plain.txt", "plain text\n");
  std::string shared = File("shared.txt", "shared text\n");
  Result r = Run({"call", "echo", kEcho, "fd", plain, "afd", shared, "i32", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same descriptors show up at two offsets. In the reply they lie at 0 and 4; in the request,
  // which the service logs, the token comes first, so they lie at 0x18 and 0x1c, 24 bytes further
  // on.
  EXPECT_NE(r.out.find("object 0x00000000: fd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("object 0x00000004: fd"), std::string::npos) << r.out;
  std::string log = EchoLog();
  EXPECT_NE(log.find("echo: descriptor at 0x00000018 reads 'plain text'"), std::string::npos) << log;
  EXPECT_NE(log.find("echo: descriptor at 0x0000001c reads 'shared text'"), std::string::npos) << log;
  // nfd hands a descriptor number over as it is; the tool's own output
  // still arrives, since the parcel closes it only at the end.
  r = Run({"call", "echo", kEcho, "nfd", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with start position 0 can match at the very beginning and nowhere else, so this tests a
  // prefix. The rest of the dump is left open.
  EXPECT_EQ(r.out.rfind("Result: Parcel(", 0), 0u) << r.out;
}

// A bad word ends the call with its exit code; nothing is sent.
TEST_F(SvccmdTest, ArgumentErrorsSendNothing) {
  std::string empty = File("empty", "");
  std::string missing = world_.dir() + "/missing";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The second case writes a value before it fails, so it shows that a half-built parcel is
  // dropped. 999 is a number with no open descriptor behind it. In the intent case "=" ends the
  // intent and is then read as an argument word, so i32 and 5 are not reached.
  const Case cases[] = {
      {{"i32"}, "svccmd: no integer supplied for 'i32'\n"},
      {{"i32", "1", "u32"}, "svccmd: no unsigned integer supplied for 'u32'\n"},
      {{"i64"}, "svccmd: no integer supplied for 'i64'\n"},
      {{"u64"}, "svccmd: no unsigned integer supplied for 'u64'\n"},
      {{"s16"}, "svccmd: no string supplied for 's16'\n"},
      {{"f"}, "svccmd: no number supplied for 'f'\n"},
      {{"d"}, "svccmd: no number supplied for 'd'\n"},
      {{"fd"}, "svccmd: no path supplied for 'fd'\n"},
      {{"fd", missing}, "svccmd: could not open '" + missing + "'\n"},
      {{"nfd"}, "svccmd: no file descriptor supplied for 'nfd'\n"},
      {{"nfd", "999"}, "svccmd: could not write 'nfd' into the send parcel: BAD_VALUE\n"},
      {{"afd"}, "svccmd: no path supplied for 'afd'\n"},
      {{"afd", missing}, "svccmd: could not open or stat '" + missing + "'\n"},
      {{"afd", empty}, "svccmd: afd file is empty: '" + empty + "'\n"},
      {{"frob"}, "svccmd: unknown option frob\n"},
      {{"intent", "action=x", "=", "i32", "5"}, "svccmd: unknown option =\n"},
      {{"intent", "categories=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"},
       "svccmd: too many categories for 'intent' (at most 16)\n"},
  };
  // The count includes the query that asks for it. If this one returns 1, the second query returns
  // 2 provided no case got through; each call that did would add one more.
  int32_t calls = EchoCalls();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call", "echo", kEcho};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result r = Run(args);
    EXPECT_EQ(r.status, 10) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kUsage) << c.err;
  }
  EXPECT_EQ(EchoCalls(), calls + 1) << "no call but the count queries reached the service";
}

// The service is found and the transaction itself fails, so stdout stays empty: no result and no
// usage text. The error line carries the status name and its number.
TEST_F(SvccmdTest, FailedCallIsReportedAndExitsNonZero) {
  Result r = Run({"call", "echo", std::to_string(codes::kFail)});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "svccmd: Failure calling service echo: PERMISSION_DENIED (-1)\n");
  // Here the service has no such code, and the status it answers with is reported the same way as
  // a failure it chose to return.
  r = Run({"call", "echo", "99"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "svccmd: Failure calling service echo: UNKNOWN_TRANSACTION (-74)\n");
}

}  // namespace
