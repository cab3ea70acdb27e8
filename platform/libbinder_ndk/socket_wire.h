// The message form of the socket transport, and its bounded reader.
//
// One message is a fixed header, the parcel's bytes, then one record per
// object of the parcel. Descriptors travel as SCM_RIGHTS attached to the
// header, in the order of the descriptor records. A binder travels as the
// address of the process that owns it plus the owner's key for it; the
// receiver turns that into its own view (the object itself when it comes
// home, else its one proxy of it).
//
// Both ends run on one host, so fields are in host order. Everything a peer
// sends is checked against these limits before anything is allocated; a
// message that breaks them ends the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_status.h>

struct KParcel;

namespace korvane::binder::wire {

enum Kind : uint32_t {
  kTransaction = 1,  // code, flags, target key; two-way calls get a kReply
  kReply = 2,        // code holds the status; no content unless it is OK
  kAcquire = 3,      // target gains one reference held by a process the
                     // sender hands it to; answered by a kReply
  kRelease = 4,      // target loses `flags` references; no answer
};

struct Header {
  uint32_t kind;
  uint32_t code;
  uint32_t flags;
  uint32_t data_size;
  uint32_t object_count;
  uint32_t fd_count;
  uint64_t target;
};
static_assert(sizeof(Header) == 32);

enum ObjectType : uint32_t {
  kFd = 1,
  kBinder = 2,
};

// Socket addresses: "@name" is an abstract name, anything else a path.
inline constexpr size_t kAddressSize = 108;  // sockaddr_un's sun_path

struct Object {
  uint32_t offset;
  uint32_t type;
  uint64_t key;                  // binders: the owner's key
  char address[kAddressSize];    // binders: the owner's address, NUL-padded
  uint32_t reserved;
};
static_assert(sizeof(Object) == 128);

// Limits of one message.
inline constexpr uint32_t kMaxDataSize = 64u << 20;
inline constexpr uint32_t kMaxFds = 253;  // what one SCM_RIGHTS message carries

// Header fields that can be judged alone: known kind, sizes within limits,
// objects that could fit in the data, descriptors no more than objects.
bool ValidHeader(const Header& header);
// The object table against the data: sorted, inside, not overlapping, known
// types, terminated addresses, and exactly `fd_count` descriptor records.
bool ValidObjects(const Header& header, const Object* objects);

// Writes the whole message (retrying partial writes and EINTR); the
// descriptors ride with the first byte. STATUS_DEAD_OBJECT when the peer has
// gone, STATUS_FAILED_TRANSACTION on any other failure.
binder_status_t Send(int socket, const Header& header, const void* data, const Object* objects,
                     const int* fds);

// Reads exactly one header and the descriptors sent with it (owned by
// `fds`, close-on-exec). STATUS_DEAD_OBJECT at the end of the stream,
// STATUS_FAILED_TRANSACTION for a malformed or truncated message.
binder_status_t ReceiveHeader(int socket, Header* header, std::vector<base::unique_fd>* fds);
// Reads exactly `size` bytes.
binder_status_t ReceiveBytes(int socket, void* bytes, size_t size);
// Reads the rest of a message whose (valid) header has been read: the data
// into `parcel` (emptied first; its objects are the caller's to add) and
// the object records, which are checked against the data.
binder_status_t ReceiveBody(int socket, const Header& header, KParcel* parcel,
                            std::vector<Object>* objects);

}  // namespace korvane::binder::wire
