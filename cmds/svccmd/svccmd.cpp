// svccmd: lists, checks and calls binder services from a shell.
//
//   svccmd [-h|-?]
//   svccmd list
//   svccmd check SERVICE
//   svccmd call SERVICE CODE [argument words]
//
// Exit codes: 0 success, 10 a usage error (also a failed call), 20 no
// service manager.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <cutils/kshmem.h>
#include <korvane/binder_status.h>
#include <utils/String16.h>
#include <utils/String8.h>

using korvane::IBinder;
using korvane::IServiceManager;
using korvane::Parcel;
using korvane::sp;
using korvane::status_t;
using korvane::String16;
using korvane::String8;

namespace {

// Turns a command line into binder calls and prints what comes back. main fetches the service
// manager, looks at the options, then answers check and list itself and passes call on to Call.
// Call resolves the service and its descriptor, lets WriteArguments turn the remaining words into
// the request parcel, and transacts once that has succeeded. Results and usage text go to stdout,
// error lines to stderr. The helpers report their own errors and return false or -1, so a caller
// adds the usage text and exit code but no second message.
constexpr int kOk = 0;
constexpr int kUsageError = 10;
constexpr int kNoServiceManager = 20;

// Room in the intent record's category table.
constexpr size_t kMaxCategories = 16;

// Prefix of the error lines and the usage text. main replaces it before anything is printed, with
// a pointer that may lead into argv[0], which lives as long as the process.
const char* g_prog = "svccmd";

void out(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Callers begin the text with ": ", because the program name is put directly in front: ": Unknown
// command x" comes out as "svccmd: Unknown command x".
void err(const std::string& text) {
  fprintf(stderr, "%s%s\n", g_prog, text.c_str());
  fflush(stderr);
}

void usage() {
  const std::string p = g_prog;
  const std::string text =
      "Usage: " + p + " [-h|-?]\n"
      "       " + p + " list\n"
      "       " + p + " check SERVICE\n"
      "       " + p + " call SERVICE CODE [i32 N | i64 N | f N | d N | s16 STR | null | fd f | nfd n | afd f ] ...\n"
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
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

// The std::string is built while the temporary String8 still exists, so the result does not depend
// on it.
std::string Utf8(const String16& s) { return String8(s).c_str(); }

// A null text writes the null string.
status_t writeString16(Parcel& parcel, const char* text) {
  if (text == nullptr) return parcel.writeInt32(-1);
  return parcel.writeString16(String16(text));
}

// Pieces of `text` between runs of `separators`, as strtok_r cuts them.
std::vector<std::string> Tokens(const char* text, const char* separators) {
  std::vector<std::string> pieces;
  // strtok_r overwrites separators with NUL bytes, so it works on a copy and argv stays intact.
  // Empty pieces do not appear: "a,,b" gives a and b, and "=" gives an empty vector.
  std::string copy = text;
  char* save = nullptr;
  for (char* t = strtok_r(copy.data(), separators, &save); t != nullptr;
       t = strtok_r(nullptr, separators, &save)) {
    pieces.emplace_back(t);
  }
  return pieces;
}

// An absent text is written as the null string, which differs from an empty one. The order on the
// wire is set by WriteIntent, not by the order of these fields.
struct Intent {
  std::optional<std::string> action, data, type, component;
  int32_t launch_flags = 0;
  std::vector<std::string> categories;
};

status_t WriteOptional(Parcel& parcel, const std::optional<std::string>& text) {
  return writeString16(parcel, text ? text->c_str() : nullptr);
}

status_t WriteIntent(Parcel& parcel, const Intent& intent) {
  // The first failure sticks in s and turns the later steps into no-ops, so the caller gets the
  // status of the write that failed. The order is fixed: action, data, type, flags, component,
  // category count, categories, then a closing -1.
  status_t s = WriteOptional(parcel, intent.action);
  if (s == korvane::OK) s = WriteOptional(parcel, intent.data);
  if (s == korvane::OK) s = WriteOptional(parcel, intent.type);
  if (s == korvane::OK) s = parcel.writeInt32(intent.launch_flags);
  if (s == korvane::OK) s = WriteOptional(parcel, intent.component);
  // The count goes ahead of the strings, so it has to equal the number the loop below writes.
  if (s == korvane::OK) s = parcel.writeInt32(static_cast<int32_t>(intent.categories.size()));
  for (const std::string& category : intent.categories) {
    if (s == korvane::OK) s = parcel.writeString16(String16(category.c_str()));
  }
  if (s == korvane::OK) s = parcel.writeInt32(-1);
  return s;
}

// A shared-memory region holding a copy of the file at `path`, every step
// checked. -1 after the error line has been written.
int RegionFromFile(const char* path) {
  int file = open(path, O_RDONLY);
  struct stat st;
  // The order matters: fstat runs only on a descriptor that opened, and the close below is skipped
  // when open was what failed.
  if (file < 0 || fstat(file, &st) != 0) {
    if (file >= 0) close(file);
    err(std::string(": could not open or stat") + " '" + path + "'");
    return -1;
  }
  // Closes the file, prints the line and yields -1. It knows nothing of the region, so the paths
  // that already have one close it themselves before calling this.
  auto fail = [&](const char* what) {
    close(file);
    err(std::string(": ") + what + " '" + path + "'");
    return -1;
  };
  if (st.st_size <= 0) return fail("afd file is empty:");
  // Has an effect where size_t is narrower than the file size type: with a 32-bit size_t, sizes
  // above 2147483647 stop here instead of being cut by the cast below.
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) return fail("too large to share:");
  size_t size = static_cast<size_t>(st.st_size);
  int region = kshmem_create_region("test", size);
  if (region < 0) return fail("could not create a shared memory region for");
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, region, 0);
  if (map == MAP_FAILED) {
    close(region);
    return fail("could not map a shared memory region for");
  }
  // The mapping stays until the process ends.
  size_t got = 0;
  // read may deliver less than asked for, so the loop goes on from got. An interrupted read is
  // repeated; end of file or another error leaves the loop with got below size, which the check
  // after it reports.
  while (got < size) {
    ssize_t n = read(file, static_cast<char*>(map) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != size) {
    close(region);
    return fail("could not read all of");
  }
  close(file);
  // The descriptor now belongs to the caller, which hands it to the parcel.
  return region;
}

// Writes the argument words from argv[i] on. False after the error line.
bool WriteArguments(Parcel& data, int argc, char** argv, int i) {
  // Each round takes one word and, for the words in the table, its value. Values written before a
  // bad word stay in the parcel, which is why the caller must drop it on false.
  while (i < argc) {
    const std::string word = argv[i++];
    const char* value = i < argc ? argv[i] : nullptr;
    // Words that take the next word as their value, and what to say when
    // it is missing.
    struct Valued {
      const char* word;
      const char* missing;
    };
    static const Valued kValued[] = {
        {"i32", ": no integer supplied for 'i32'"},
        {"u32", ": no unsigned integer supplied for 'u32'"},
        {"i64", ": no integer supplied for 'i64'"},
        {"u64", ": no unsigned integer supplied for 'u64'"},
        {"s16", ": no string supplied for 's16'"},
        {"f", ": no number supplied for 'f'"},
        {"d", ": no number supplied for 'd'"},
        {"fd", ": no path supplied for 'fd'"},
        {"nfd", ": no file descriptor supplied for 'nfd'"},
        {"afd", ": no path supplied for 'afd'"},
    };
    // Stays null for null, intent and unknown words, which take no value here.
    const Valued* valued = nullptr;
    for (const Valued& v : kValued) {
      if (word == v.word) valued = &v;
    }
    if (valued != nullptr) {
      if (value == nullptr) {
        err(valued->missing);
        return false;
      }
      // The next word is consumed whatever it looks like: in "i32 s16" the s16 is the value, and
      // atoi makes it 0. Past this point value is non-null for the words in the table.
      ++i;
    }

    status_t s = korvane::OK;
    if (word == "i32") {
      s = data.writeInt32(atoi(value));
    } else if (word == "u32") {
      s = data.writeUint32(static_cast<uint32_t>(strtoul(value, nullptr, 10)));
    } else if (word == "i64") {
      s = data.writeInt64(atoll(value));
    } else if (word == "u64") {
      s = data.writeUint64(strtoull(value, nullptr, 10));
    } else if (word == "s16") {
      s = writeString16(data, value);
    } else if (word == "f") {
      s = data.writeFloat(static_cast<float>(atof(value)));
    } else if (word == "d") {
      s = data.writeDouble(atof(value));
    } else if (word == "null") {
      s = data.writeStrongBinder(nullptr);
    } else if (word == "fd") {
      int fd = open(value, O_RDONLY);
      if (fd < 0) {
        err(std::string(": could not open '") + value + "'");
        return false;
      }
      // With true the parcel takes over the descriptor, so there is no close here; the same goes
      // for nfd and afd.
      s = data.writeFileDescriptor(fd, true);
    } else if (word == "nfd") {
      s = data.writeFileDescriptor(atoi(value), true);
    } else if (word == "afd") {
      int region = RegionFromFile(value);
      // RegionFromFile has already written the error line.
      if (region < 0) return false;
      s = data.writeFileDescriptor(region, true);
    } else if (word == "intent") {
      Intent intent;
      // Takes the rest of the command line, not just one word. A word with an unknown key is
      // skipped, so in "intent action=x i32 5" neither i32 nor 5 is written as an argument. The
      // loop ends early only at a word without a key, such as "=", and i then still points at it.
      for (; i < argc; ++i) {
        std::vector<std::string> pieces = Tokens(argv[i], "=");
        if (pieces.empty()) break;  // no key: read the word again as an argument
        const std::string& key = pieces[0];
        std::optional<std::string> v;
        // "action" and "action=" both give one piece and leave v empty, which for the four text
        // keys clears an earlier value.
        if (pieces.size() > 1) v = pieces[1];
        if (key == "action") {
          intent.action = v;
        } else if (key == "data") {
          intent.data = v;
        } else if (key == "type") {
          intent.type = v;
        } else if (key == "component") {
          intent.component = v;
        } else if (key == "launchFlags") {
          if (v) intent.launch_flags = atoi(v->c_str());  // no value: flags stay
        } else if (key == "categories" && v) {
          for (std::string& category : Tokens(v->c_str(), ",")) {
            // Tested before the push, so 16 fit and the 17th fails. Repeated categories= words add
            // to the same list and count together. The number in the message is plain text and has
            // to follow kMaxCategories.
            if (intent.categories.size() == kMaxCategories) {
              err(": too many categories for 'intent' (at most 16)");
              return false;
            }
            intent.categories.push_back(std::move(category));
          }
        }
      }
      s = WriteIntent(data, intent);
    } else {
      err(": unknown option " + word);
      return false;
    }
    if (s != korvane::OK) {
      // The name can be null for a status without one; the bare number is printed then.
      const char* name = KStatus_codeName(s);
      err(": could not write '" + word + "' into the send parcel: " +
          (name != nullptr ? name : std::to_string(s)));
      return false;
    }
  }
  return true;
}

int Call(IServiceManager& sm, int argc, char** argv, int i) {
  if (i >= argc) {
    err(": No service specified for call");
    usage();
    return kUsageError;
  }
  const char* name = argv[i++];
  if (i >= argc) {
    err(": No code specified for call");
    usage();
    return kUsageError;
  }
  // atoi reads text that is not a number as 0, and the cast below turns a negative code into a
  // large unsigned one: -1 is sent as 4294967295.
  const int32_t code = atoi(argv[i++]);
  sp<IBinder> service = sm.checkService(String16(name));
  String16 descriptor = service != nullptr ? service->getInterfaceDescriptor() : String16();
  // A service that is registered but yields an empty descriptor is reported like one that is not
  // there, since the interface token below needs the descriptor.
  if (service == nullptr || descriptor.empty()) {
    err(std::string(": Service ") + name + " does not exist");
    return kUsageError;
  }
  Parcel data, reply;
  data.markForBinder(service);
  // The token goes in ahead of the arguments, so argument offsets in the request start after it.
  data.writeInterfaceToken(descriptor);
  // A bad word ends the call before anything is sent: the service never
  // sees a parcel cut short.
  if (!WriteArguments(data, argc, argv, i)) {
    usage();
    return kUsageError;
  }
  status_t status = service->transact(static_cast<uint32_t>(code), data, &reply, 0);
  if (status != korvane::OK) {
    const char* status_name = KStatus_codeName(status);
    err(std::string(": Failure calling service ") + name + ": " +
        (status_name != nullptr ? status_name : std::to_string(status)) + " (" +
        std::to_string(status) + ")");
    // No usage text here: the command line was well formed and the call itself failed.
    return kUsageError;
  }
  out("Result: " + reply.toString());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) g_prog = basename(argv[0]);
  // '+': options end at the first word that is not one, so argument values
  // such as "-5" stay values.
  bool option_seen = false;
  while (getopt(argc, argv, "+h?") != -1) option_seen = true;

  // Fetched before the options are acted on, so even -h ends with exit code 20 when there is no
  // service manager.
  sp<IServiceManager> sm = korvane::defaultServiceManager();
  fflush(stdout);
  if (sm == nullptr) {
    err(": Unable to get default service manager!");
    return kNoServiceManager;
  }
  int i = optind;
  // getopt returns '?' for an unknown letter too, so "-x list" shows the usage and exits 0 just
  // like -h; the command after an option is not run.
  if (option_seen || i >= argc) {
    usage();
    return kOk;
  }
  const std::string command = argv[i++];
  if (command == "check") {
    if (i >= argc) {
      err(": No service specified for check");
      usage();
      return kUsageError;
    }
    sp<IBinder> service = sm->checkService(String16(argv[i]));
    out(std::string("Service ") + argv[i] + (service != nullptr ? ": found" : ": not found"));
    // Exit code 0 whether or not the service was found; a script has to read the printed line.
    // Further words are ignored.
    return kOk;
  }
  if (command == "list") {
    std::vector<String16> names = sm->listServices(IServiceManager::DUMP_FLAG_PRIORITY_ALL);
    out("Found " + std::to_string(names.size()) + " services:");
    for (size_t n = 0; n < names.size(); ++n) {
      sp<IBinder> service = sm->checkService(names[n]);
      // A service can go away between listServices and this lookup. It keeps its line and number,
      // with empty brackets.
      String16 descriptor = service != nullptr ? service->getInterfaceDescriptor() : String16();
      out(std::to_string(n) + "\t" + Utf8(names[n]) + ": [" + Utf8(descriptor) + "]");
    }
    return kOk;
  }
  if (command == "call") return Call(*sm, argc, argv, i);
  err(": Unknown command " + command);
  usage();
  return kUsageError;
}
