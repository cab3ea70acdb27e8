// A caller of the MTP daemon in a process of its own, with the credentials
// it was started with (tests and the showcase start it under other uids):
//
//   mtpd_caller getfd mtp|ptp   asks for a control endpoint and tells what
//                               the descriptor it received holds
//   mtpd_caller dump            writes the daemon's dump to standard output
//
// The outcome goes to standard output. Exit status: 0 when the call
// succeeded, 1 when the daemon refused it, 2 for no daemon or a bad word.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <korvane/binder_manager.h>
#include <usbmtp_stubs/ifgen/korvane/hardware/usb/mtpd.h>

namespace {

namespace mtpd = usbmtp_stubs::ifgen::korvane::hardware::usb::mtpd;
using binder_safe::ParcelFileDescriptor;
using binder_safe::SpIBinder;
using binder_safe::Status;
using IMtpDaemon = mtpd::IMtpDaemon::IMtpDaemon;

constexpr char kInstance[] = "korvane.hardware.usb.mtpd.IMtpDaemon/default";

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The FunctionFS blobs found in `bytes`: each is a magic and a length word,
// then the rest of its length.
std::string Blobs(const std::string& bytes) {
  std::string text;
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    const uint32_t magic = Word(bytes, at), length = Word(bytes, at + 4);
    if (length < 8 || length > bytes.size() - at) break;
    text += (text.empty() ? "" : ", ") + std::string("magic ") + std::to_string(magic) + " (" +
            std::to_string(length) + " bytes)";
    at += length;
  }
  if (at != bytes.size()) text += (text.empty() ? "" : ", ") + std::string("then stray bytes");
  return text;
}

int GetFd(IMtpDaemon& daemon, bool ptp) {
  ParcelFileDescriptor fd;
  const Status status = daemon.getControlFd(ptp, &fd);
  printf("getControlFd(%s): ", ptp ? "PTP" : "MTP");
  if (!status.is_ok()) {
    printf("%s\n", status.description().c_str());
    return 1;
  }
  // The duplicate shares the endpoint's file offset: read from the start.
  std::string bytes(4096, '\0');
  const ssize_t n = pread(fd.get(), bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  printf("a descriptor%s holding %zu bytes: %s\n",
         (fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) ? " (close-on-exec)" : "", bytes.size(),
         Blobs(bytes).c_str());
  return 0;
}

int Dump(IMtpDaemon& daemon) {
  fflush(stdout);
  const binder_status_t status =
      KIBinder_dump(daemon.as_binder().get(), STDOUT_FILENO, nullptr, 0);
  printf("dump: %s\n", Status::from_status(status).description().c_str());
  return status == STATUS_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string function = argc > 2 ? argv[2] : "";
  if (!(command == "dump" && argc == 2) &&
      !(command == "getfd" && argc == 3 && (function == "mtp" || function == "ptp"))) {
    fprintf(stderr, "usage: mtpd_caller getfd mtp|ptp | mtpd_caller dump\n");
    return 2;
  }
  auto daemon = IMtpDaemon::try_from(SpIBinder::adopt(KServiceManager_checkService(kInstance)));
  if (!daemon.ok()) {
    printf("no daemon\n");
    return 2;
  }
  const int result = command == "dump" ? Dump(**daemon) : GetFd(**daemon, function == "ptp");
  fflush(stdout);
  return result;
}
