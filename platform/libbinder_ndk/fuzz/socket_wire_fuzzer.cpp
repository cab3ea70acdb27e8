// Feeds arbitrary bytes to the socket transport's message reader, as a peer
// would send them, and checks that it never reads out of bounds, never
// allocates past its limits and accepts only well-formed object tables.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>

#include "parcel_internal.h"
#include "socket_wire.h"

using korvane::base::unique_fd;
namespace wire = korvane::binder::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What one socket buffer holds without a reader; more would block.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  unique_fd reader(fds[0]), writer(fds[1]);
  int buffer = 256 * 1024;
  setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  if (size > 0 && write(writer.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  shutdown(writer.get(), SHUT_WR);

  KParcel parcel;
  std::vector<wire::Object> objects;
  for (;;) {
    wire::Header header;
    std::vector<unique_fd> received;
    if (wire::ReceiveHeader(reader.get(), &header, &received) != STATUS_OK) break;
    if (wire::ReceiveBody(reader.get(), header, &parcel, &objects) != STATUS_OK) break;
    // What the reader accepted holds together.
    if (parcel.data.size() != header.data_size || objects.size() != header.object_count) abort();
    for (const wire::Object& o : objects) {
      if (uint64_t{o.offset} + 4 > header.data_size) abort();
    }
  }
  return 0;
}
