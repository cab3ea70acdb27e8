/*
 * Turns a list of entry specs into the bytes of a zip archive in one forward pass. For each entry
 * the local header, extra field, data and optional descriptor go straight to the output, while the
 * matching central record collects in a second buffer that follows the last entry, with the end
 * records after it. Overrides replace computed values as they are written, so the output can
 * contradict itself on purpose. Each build also refreshes the mutable offsets, which therefore
 * describe the most recent build and mean nothing before one.
 */
#include "zip_testing/zip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "korvane-base/file.h"
#include "korvane-base/unique_fd.h"

namespace korvane::ziptest {
namespace {

// Writes the low byte first whatever the host's byte order. Higher bits are dropped, so 65537
// comes out as 1.
void Put16(std::string* out, uint64_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* out, uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string* out, uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}
// All ones is the zip format's marker for a value held in the zip64 extra field, so oversized
// values saturate instead of wrapping.
uint32_t Clamp32(uint64_t v, bool zip64) { return zip64 || v > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(v); }

}  // namespace

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string RawDeflate(const std::string& data) {
  z_stream s = {};
  // Negative window bits make zlib leave out its header and checksum trailer.
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings above, and room for the worst case lets one Z_FINISH call
  // complete the stream.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string ZipWriter::Build() const {
  std::string out = prefix;
  std::string directory;
  data_offsets.clear();
  record_offsets.clear();
  for (const ZipEntrySpec& e : entries) {
    const std::string stored = e.method == 8 ? RawDeflate(e.data) : e.data;
    const uint32_t crc = Crc32(e.data);
    const uint64_t local_offset = out.size();
    const uint16_t gpbf = e.flags | (e.data_descriptor ? 8 : 0);

    std::string local_extra, central_extra;
    if (e.zip64) {
      Put16(&local_extra, 1);
      Put16(&local_extra, 16);
      // The declared sizes: a zip64 entry's local header agrees with its
      // central record, overrides included.
      Put64(&local_extra, e.data_descriptor ? 0 : e.central_uncompressed.value_or(e.data.size()));
      Put64(&local_extra, e.data_descriptor ? 0 : e.central_compressed.value_or(stored.size()));
    }
    local_extra += e.local_extra;
    if (e.marker) {
      Put16(&local_extra, 0xCAFE);
      Put16(&local_extra, 0);
    }
    if (e.align != 0) {
      // Where the data would start without padding: 30 fixed header bytes, the name, the fields so
      // far and this field's own 6 bytes. For a name of one byte at offset 0, no other fields and
      // an alignment of 16 that is 37, so 11 bytes of padding move the data to 48. The outer
      // modulo gives 0 when it is already aligned.
      const uint64_t data_at = local_offset + 30 + e.name.size() + local_extra.size() + 6;
      const uint64_t pad = (e.align - data_at % e.align) % e.align;
      Put16(&local_extra, 0xD935);
      Put16(&local_extra, 2 + pad);
      Put16(&local_extra, e.align);
      local_extra.append(pad, '\0');
    }
    const uint64_t central_uncompressed = e.central_uncompressed.value_or(e.data.size());
    const uint64_t central_compressed = e.central_compressed.value_or(stored.size());
    const uint64_t central_local = e.central_local_offset.value_or(local_offset);
    if (e.zip64) {
      Put16(&central_extra, 1);
      Put16(&central_extra, 24);
      Put64(&central_extra, central_uncompressed);
      Put64(&central_extra, central_compressed);
      Put64(&central_extra, central_local);
    }
    if (e.central_extra.has_value()) {
      central_extra += *e.central_extra;
    } else {
      // The local zip64 field is 20 bytes, a 4-byte header and two sizes, and sits first; it is
      // skipped because the central record has its own with the offset added.
      central_extra += local_extra.substr(e.zip64 ? 20 : 0);
    }

    Put32(&out, 0x04034B50);
    Put16(&out, e.version_needed);
    Put16(&out, gpbf);
    Put16(&out, e.method);
    Put32(&out, e.mod_time);
    Put32(&out, e.data_descriptor ? 0 : crc);
    // The true sizes, not the overrides, so an overridden central record disagrees with this
    // header.
    Put32(&out, e.data_descriptor ? 0 : Clamp32(stored.size(), e.zip64));
    Put32(&out, e.data_descriptor ? 0 : Clamp32(e.data.size(), e.zip64));
    Put16(&out, e.name.size());
    Put16(&out, local_extra.size());
    out += e.name;
    out += local_extra;
    data_offsets.push_back(out.size());
    out += stored;
    if (e.data_descriptor) {
      if (e.descriptor_signature) Put32(&out, 0x08074B50);
      Put32(&out, crc);
      if (e.zip64) {
        Put64(&out, stored.size());
        Put64(&out, e.data.size());
      } else {
        Put32(&out, stored.size());
        Put32(&out, e.data.size());
      }
    }

    record_offsets.push_back(directory.size());
    Put32(&directory, 0x02014B50);
    Put16(&directory, e.version_made_by);
    Put16(&directory, e.version_needed);
    Put16(&directory, gpbf);
    Put16(&directory, e.method);
    Put32(&directory, e.mod_time);
    Put32(&directory, e.central_crc.value_or(crc));
    Put32(&directory, Clamp32(central_compressed, e.zip64));
    Put32(&directory, Clamp32(central_uncompressed, e.zip64));
    Put16(&directory, e.name.size());
    Put16(&directory, central_extra.size());
    Put16(&directory, e.comment.size());
    Put16(&directory, 0);
    Put16(&directory, e.internal_attributes);
    Put32(&directory, e.external_attributes);
    Put32(&directory, Clamp32(central_local, e.zip64));
    directory += e.name;
    directory += central_extra;
    directory += e.comment;
  }

  // Recorded before the end overrides apply, so a test can derive a wrong value from the right
  // one.
  directory_offset = out.size();
  directory_size = directory.size();
  out += directory;
  const uint64_t count = end_entries.value_or(entries.size());
  const uint64_t dir_offset = end_directory_offset.value_or(directory_offset);
  const uint64_t dir_size = end_directory_size.value_or(directory_size);
  if (zip64_end) {
    const uint64_t record_offset = out.size();
    Put32(&out, 0x06064B50);
    // The size counts what follows this field: 56 bytes in all less the 12 of signature and size.
    Put64(&out, 44);
    Put16(&out, 0x032D);
    Put16(&out, 45);
    Put32(&out, 0);
    Put32(&out, 0);
    Put64(&out, count);
    Put64(&out, count);
    Put64(&out, dir_size);
    Put64(&out, dir_offset);
    Put32(&out, 0x07064B50);
    Put32(&out, 0);
    Put64(&out, record_offset);
    Put32(&out, 1);
  }
  Put32(&out, 0x06054B50);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, zip64_end || count > 0xFFFF ? 0xFFFF : count);
  Put16(&out, zip64_end || count > 0xFFFF ? 0xFFFF : count);
  Put32(&out, Clamp32(dir_size, zip64_end));
  Put32(&out, Clamp32(dir_offset, zip64_end));
  Put16(&out, archive_comment.size());
  out += archive_comment;
  return out;
}

bool ZipWriter::WriteTo(const std::string& path) const {
  korvane::base::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Build() runs only once the file is open, so a failed open leaves the recorded offsets as they
  // were.
  return fd.ok() && korvane::base::WriteStringToFd(Build(), fd);
}

}  // namespace korvane::ziptest
