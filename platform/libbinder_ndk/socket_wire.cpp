/*
 * Moves whole transport messages over a stream socket and checks what arrives before it is used.
 * Send writes the header, the data and the object records as one gathered stream. A receiver calls
 * ReceiveHeader first and then ReceiveBody, which takes its sizes from the header just checked. No
 * state is kept between calls, so the position in the stream is all that links the steps, and a
 * failed call can leave it in the middle of a message.
 */
#include "socket_wire.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "parcel_internal.h"

namespace korvane::binder::wire {

bool ValidHeader(const Header& h) {
  // A range test, so it relies on the kinds being consecutive from kTransaction to kRelease.
  if (h.kind < kTransaction || h.kind > kRelease) return false;
  if (h.data_size > kMaxDataSize) return false;
  // Every object takes a 4-byte word of the data.
  if (h.object_count > h.data_size / 4) return false;
  if (h.fd_count > kMaxFds || h.fd_count > h.object_count) return false;
  return true;
}

bool ValidObjects(const Header& h, const Object* objects) {
  uint64_t next_free = 0;
  uint32_t fds = 0;
  for (uint32_t i = 0; i < h.object_count; ++i) {
    const Object& o = objects[i];
    // The sum is done in 64 bits because offset + 4 could wrap in 32. With data_size 12, offsets 0
    // and 8 pass, 0 and 2 overlap, and 9 runs past the end.
    if (o.offset < next_free || uint64_t{o.offset} + 4 > h.data_size) return false;
    next_free = uint64_t{o.offset} + 4;
    if (o.type == kFd) {
      ++fds;
    } else if (o.type == kBinder) {
      // The NUL must lie within the array, so reading the address as a string stays inside the
      // record.
      if (o.address[0] == '\0' || memchr(o.address, '\0', kAddressSize) == nullptr) return false;
    } else {
      return false;
    }
  }
  return fds == h.fd_count;
}

namespace {

binder_status_t ErrnoStatus(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN ? STATUS_DEAD_OBJECT
                                                                     : STATUS_FAILED_TRANSACTION;
}

}  // namespace

binder_status_t Send(int socket, const Header& header, const void* data, const Object* objects,
                     const int* fds) {
  iovec iov[3] = {
      {const_cast<Header*>(&header), sizeof(Header)},
      {const_cast<void*>(data), header.data_size},
      {const_cast<Object*>(objects), size_t{header.object_count} * sizeof(Object)},
  };
  // Room for kMaxFds descriptors, so header.fd_count must not exceed that.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 3;
  if (header.fd_count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * header.fd_count);
    // The kernel reads the whole control length, padding included.
    memset(control, 0, msg.msg_controllen);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * header.fd_count);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * header.fd_count);
  }
  iovec* first = iov;
  size_t left = 3;
  for (;;) {
    msg.msg_iov = first;
    msg.msg_iovlen = left;
    ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno);
    }
    // The descriptors went with the first byte.
    msg.msg_control = nullptr;
    // A retry after a partial write must not carry the control data, or the peer would get the
    // descriptors twice.
    msg.msg_controllen = 0;
    size_t sent = static_cast<size_t>(n);
    // Skips the pieces that went out whole, empty ones included. With 100 data bytes, a first
    // write of 40 uses up the 32-byte header and leaves 8, so the data piece resumes at byte 8
    // with 92 to go.
    while (left > 0 && sent >= first->iov_len) {
      sent -= first->iov_len;
      ++first;
      --left;
    }
    if (left == 0) return STATUS_OK;
    first->iov_base = static_cast<char*>(first->iov_base) + sent;
    first->iov_len -= sent;
  }
}

binder_status_t ReceiveHeader(int socket, Header* header, std::vector<base::unique_fd>* fds) {
  fds->clear();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  size_t got = 0;
  while (got < sizeof(Header)) {
    // Asks for no more than the rest of the header, so the body's bytes stay in the socket for
    // ReceiveBody.
    iovec iov{reinterpret_cast<char*>(header) + got, sizeof(Header) - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno);
    }
    // Take every descriptor first, so none leaks whatever comes next.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds->emplace_back(fd);
      }
    }
    // An end before the first byte is a peer that closed between messages; an end after it cuts a
    // header short.
    if (n == 0) return got == 0 ? STATUS_DEAD_OBJECT : STATUS_FAILED_TRANSACTION;
    if (msg.msg_flags & MSG_CTRUNC) return STATUS_FAILED_TRANSACTION;
    got += static_cast<size_t>(n);
  }
  if (!ValidHeader(*header) || fds->size() != header->fd_count) return STATUS_FAILED_TRANSACTION;
  return STATUS_OK;
}

binder_status_t ReceiveBytes(int socket, void* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(socket, static_cast<char*>(bytes) + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno);
    }
    // The header has promised these bytes, so an end of stream here is a broken message and not a
    // normal close.
    if (n == 0) return STATUS_FAILED_TRANSACTION;
    got += static_cast<size_t>(n);
  }
  return STATUS_OK;
}

binder_status_t ReceiveBody(int socket, const Header& h, KParcel* parcel,
                            std::vector<Object>* objects) {
  KParcel_reset(parcel);
  // The size is bounded by ValidHeader, which is why the header must have passed it before this
  // call.
  if (!parcel->data.GrowTo(h.data_size)) return STATUS_NO_MEMORY;
  binder_status_t status = ReceiveBytes(socket, parcel->data.data(), h.data_size);
  if (status != STATUS_OK) return status;
  objects->resize(h.object_count);
  status = ReceiveBytes(socket, objects->data(), objects->size() * sizeof(Object));
  if (status != STATUS_OK) return status;
  return ValidObjects(h, objects->data()) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
}

}  // namespace korvane::binder::wire
