// The FunctionFS blobs of the MTP and PTP functions, and the writer that
// hands them to a freshly opened control endpoint (ep0).
//
// Layouts are the kernel's FunctionFS formats (linux/usb/functionfs.h) over
// the USB descriptor formats and the Microsoft OS extended compatible ID
// record; every integer is little-endian. The blobs are built at compile
// time from their fields, so the tables below read like the formats.
#pragma once

#include <linux/usb/functionfs.h>
#include <stddef.h>
#include <stdint.h>

#include <array>

#include "usbmtp_service/export.h"
#include "usbmtp_service/system_calls.h"

namespace usbmtp_service {

inline constexpr size_t kV2DescriptorsSize = 171;
inline constexpr size_t kV1DescriptorsSize = 76;
inline constexpr size_t kStringsSize = 22;

using V2Descriptors = std::array<uint8_t, kV2DescriptorsSize>;
using V1Descriptors = std::array<uint8_t, kV1DescriptorsSize>;
using Strings = std::array<uint8_t, kStringsSize>;

namespace blob {

// Appends little-endian fields to a fixed-size blob.
template <size_t N>
struct Builder {
  std::array<uint8_t, N> bytes{};
  size_t at = 0;

  constexpr void u8(uint8_t v) { bytes[at++] = v; }
  constexpr void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  constexpr void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  constexpr void text(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) u8(static_cast<uint8_t>(s[i]));
  }
  constexpr void zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) u8(0);
  }
};

enum class Speed { kFull, kHigh, kSuper };

template <size_t N>
constexpr void interface(Builder<N>& b, bool ptp) {
  b.u8(9);           // bLength
  b.u8(4);           // bDescriptorType: interface
  b.u8(0);           // bInterfaceNumber
  b.u8(0);           // bAlternateSetting
  b.u8(3);           // bNumEndpoints
  b.u8(6);           // bInterfaceClass: still image
  b.u8(1);           // bInterfaceSubClass
  b.u8(1);           // bInterfaceProtocol
  b.u8(ptp ? 0 : 1);  // iInterface: string 1 ("MTP") for MTP, none for PTP
}

template <size_t N>
constexpr void endpoint(Builder<N>& b, uint8_t address, uint8_t attributes, uint16_t max_packet,
                        uint8_t interval) {
  b.u8(7);  // bLength
  b.u8(5);  // bDescriptorType: endpoint
  b.u8(address);
  b.u8(attributes);
  b.u16(max_packet);
  b.u8(interval);
}

template <size_t N>
constexpr void super_speed_companion(Builder<N>& b, uint8_t max_burst) {
  b.u8(6);     // bLength
  b.u8(0x30);  // bDescriptorType: super-speed endpoint companion
  b.u8(max_burst);
  b.u8(0);     // bmAttributes
  b.u16(0);    // wBytesPerInterval
}

// Interface, bulk IN, bulk OUT, interrupt IN; at super speed each endpoint
// is followed by its companion.
template <size_t N>
constexpr void speed_set(Builder<N>& b, bool ptp, Speed speed) {
  const uint16_t bulk = speed == Speed::kFull ? 64 : speed == Speed::kHigh ? 512 : 1024;
  const bool super = speed == Speed::kSuper;
  interface(b, ptp);
  endpoint(b, 0x81, 2, bulk, 0);
  if (super) super_speed_companion(b, 6);
  endpoint(b, 0x02, 2, bulk, 0);
  if (super) super_speed_companion(b, 6);
  endpoint(b, 0x83, 3, 28, 6);
  if (super) super_speed_companion(b, 0);
}

// The extended compatible ID descriptor, 35 bytes.
template <size_t N>
constexpr void os_descriptor(Builder<N>& b, bool ptp) {
  b.u8(1);       // interface (1, not the interface number 0)
  b.u32(35);     // dwLength
  b.u16(1);      // bcdVersion (0x0001)
  b.u16(4);      // wIndex: extended compatible ID
  b.u8(1);       // bCount
  b.u8(0);       // Reserved
  b.u8(0);       // bFirstInterfaceNumber
  b.u8(1);       // Reserved1 (1, not 0)
  b.text(ptp ? "PTP" : "MTP", 3);
  b.zeros(5);    // rest of CompatibleID
  b.zeros(8);    // SubCompatibleID
  b.zeros(6);    // Reserved2
}

constexpr Builder<kV2DescriptorsSize> v2(bool ptp) {
  Builder<kV2DescriptorsSize> b;
  b.u32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  b.u32(kV2DescriptorsSize);
  b.u32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC |
        FUNCTIONFS_HAS_MS_OS_DESC);
  b.u32(4);  // fs_count
  b.u32(4);  // hs_count
  b.u32(7);  // ss_count
  b.u32(1);  // os_count
  speed_set(b, ptp, Speed::kFull);
  speed_set(b, ptp, Speed::kHigh);
  speed_set(b, ptp, Speed::kSuper);
  os_descriptor(b, ptp);
  return b;
}

constexpr Builder<kV1DescriptorsSize> v1(bool ptp) {
  Builder<kV1DescriptorsSize> b;
  b.u32(FUNCTIONFS_DESCRIPTORS_MAGIC);
  b.u32(kV1DescriptorsSize);
  b.u32(4);  // fs_count
  b.u32(4);  // hs_count
  speed_set(b, ptp, Speed::kFull);
  speed_set(b, ptp, Speed::kHigh);
  return b;
}

constexpr Builder<kStringsSize> strings() {
  Builder<kStringsSize> b;
  b.u32(FUNCTIONFS_STRINGS_MAGIC);
  b.u32(kStringsSize);
  b.u32(1);       // str_count
  b.u32(1);       // lang_count
  b.u16(0x0409);  // English (United States)
  b.text("MTP", 4);  // string 1, with its terminating zero
  return b;
}

// Each blob is filled exactly (writing past its end does not compile).
static_assert(v2(false).at == kV2DescriptorsSize && v2(true).at == kV2DescriptorsSize);
static_assert(v1(false).at == kV1DescriptorsSize && v1(true).at == kV1DescriptorsSize);
static_assert(strings().at == kStringsSize);

}  // namespace blob

inline constexpr V2Descriptors kMtpV2Descriptors = blob::v2(false).bytes;
inline constexpr V2Descriptors kPtpV2Descriptors = blob::v2(true).bytes;
inline constexpr V1Descriptors kMtpV1Descriptors = blob::v1(false).bytes;
inline constexpr V1Descriptors kPtpV1Descriptors = blob::v1(true).bytes;
// Both functions get the same strings blob, though PTP names no string.
inline constexpr Strings kFunctionStrings = blob::strings().bytes;

// Writes the descriptors (V2, or V1 when the kernel refuses V2 with EINVAL)
// and then the strings of the PTP function (`ptp`) or the MTP function to
// `ep0`, each in one write. Returns 0 or an errno; EIO stands for a short
// write. Closes nothing and retries nothing but EINTR.
USBMTP_EXPORT int write_descriptors_and_strings(int ep0, bool ptp,
                                                SystemCalls& sys = SystemCalls::real());

}  // namespace usbmtp_service
