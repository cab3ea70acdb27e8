// The parcel core: bounded reads and writes of the wire form documented in
// korvane/binder_parcel.h.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

#include <korvane/binder_ibinder.h>
#include <korvane/binder_parcel.h>
#include <korvane/binder_test.h>

#include "parcel_internal.h"

// Stores values as 4-byte-granular little-endian words in a growing byte buffer and keeps binders
// and file descriptors beside it, in a list sorted by offset. Writers reserve space through
// PrepareWrite, which also drops recorded objects they are about to cover, then copy and advance
// the position. Readers check Remaining first and move that same position, even on a const parcel.
// For a binder or descriptor the list decides, not the word: AddObject records it after its word
// is written, and ObjectAtPosition looks it up on reading. Arrays share a count prefix, where -1
// means null, checked against the remaining bytes before the caller's allocator runs.
static_assert(std::endian::native == std::endian::little,
              "the wire form is little-endian and written with memcpy");

namespace korvane::binder {

// Takes over the source's strong reference and nulls its binder, so the two destructors release
// that reference only once.
ParcelObject::ParcelObject(ParcelObject&& other) noexcept
    : offset(other.offset), fd(std::move(other.fd)), binder(std::exchange(other.binder, nullptr)) {}

// AddObject and DropObjects shift list entries through this assignment, so the reference held by
// the overwritten entry has to be released here.
ParcelObject& ParcelObject::operator=(ParcelObject&& other) noexcept {
  // Without this check a self-move would drop the reference and then keep the pointer it had just
  // released.
  if (this != &other) {
    if (binder != nullptr) KIBinder_decStrong(binder);
    offset = other.offset;
    fd = std::move(other.fd);
    binder = std::exchange(other.binder, nullptr);
  }
  return *this;
}

// An object owns one strong reference on its binder; clearing or erasing list entries gives it
// back here.
ParcelObject::~ParcelObject() {
  if (binder != nullptr) KIBinder_decStrong(binder);
}

// Grows to the largest of the request, twice the old capacity and 64, so repeated small writes
// copy the data rarely: asking for 70 bytes with a capacity of 64 allocates 128.
bool ParcelBuffer::Reallocate(size_t n) {
  size_t capacity = std::max({n, capacity_ * 2, size_t{64}});
  // The nothrow form turns an allocation failure into false, with the old bytes, size and capacity
  // untouched. Bytes past the old size are left unset by this function.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[capacity]);
  if (bytes == nullptr) return false;
  if (size_ > 0) memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
  size_ = n;
  return true;
}

// `bytes` must not point into this buffer, because growing may free the old storage before the
// copy.
bool ParcelBuffer::Assign(const uint8_t* bytes, size_t n) {
  // Emptied first, so a reallocation has no old bytes to carry over.
  size_ = 0;
  if (!GrowTo(n)) return false;
  if (n > 0) memcpy(bytes_.get(), bytes, n);
  return true;
}

namespace {

// Positions are int32 on the API; a parcel never grows past this.
constexpr size_t kMaxDataSize = size_t{1} << 30;

// Rounds up to a multiple of 4: 0 stays 0, 4 stays 4 and 5 becomes 8.
constexpr size_t PadTo4(size_t n) { return (n + 3) & ~size_t{3}; }

// Gives 0 rather than a wrapped subtraction when the position lies past the end, so the bounds
// checks of the readers then fail cleanly.
size_t Remaining(const KParcel* p) {
  return p->position <= p->data.size() ? p->data.size() - p->position : 0;
}

// Objects overlapping [begin, end).
std::pair<size_t, size_t> ObjectsOverlapping(const KParcel* p, size_t begin, size_t end) {
  // The binary search relies on the list being sorted by offset. The words have equal size, so
  // their ends are in order too.
  auto& objs = p->objects;
  // First object whose word ends after `begin`.
  auto first = std::lower_bound(objs.begin(), objs.end(), begin, [](const ParcelObject& o, size_t b) {
    // The end of a word is exclusive: an object at 8 covers bytes 8 to 11, so it is skipped for
    // `begin` 12 but kept for `begin` 10.
    return static_cast<size_t>(o.offset) + kObjectWordSize <= b;
  });
  auto last = first;
  while (last != objs.end() && static_cast<size_t>(last->offset) < end) ++last;
  // Indices of a half-open range; equal values mean no overlap. With objects at 0, 8 and 16, the
  // range [10, 16) gives {1, 2}, which is the object at 8 alone.
  return {static_cast<size_t>(first - objs.begin()), static_cast<size_t>(last - objs.begin())};
}

// Drops the objects in [begin, end). Rare (a write over an object), so kept
// out of line: the hot write below stays small enough not to spill.
[[gnu::noinline, gnu::cold]] void DropObjects(KParcel* p, size_t begin, size_t end) {
  // Erasing destroys the entries, which releases the references they hold.
  auto [first, last] = ObjectsOverlapping(p, begin, end);
  p->objects.erase(p->objects.begin() + static_cast<ptrdiff_t>(first),
                   p->objects.begin() + static_cast<ptrdiff_t>(last));
}

// Makes room for `n` bytes at the position (growing the data, zero-filled)
// and drops the objects the write is about to cover. Returns the write
// pointer, or null when the parcel would grow too large.
uint8_t* PrepareWrite(KParcel* p, size_t n) {
  // The position is tested first so that the subtraction cannot wrap, and `n` is compared with the
  // room left rather than added to the position.
  if (p->position > kMaxDataSize || n > kMaxDataSize - p->position) return nullptr;
  size_t end = p->position + n;
  // Objects are sorted: only one ending past the position can be covered.
  if (!p->objects.empty() &&
      static_cast<size_t>(p->objects.back().offset) + kObjectWordSize > p->position) [[unlikely]] {
    // An object left behind would make a later read at this offset return a binder or descriptor
    // where plain data now stands.
    DropObjects(p, p->position, end);
  }
  // The position is not moved here; the caller advances it after filling the bytes. The returned
  // pointer holds only until the data grows again.
  if (!p->data.GrowTo(end)) return nullptr;
  return p->data.data() + p->position;
}

// Copies `n` bytes and fills up to `padded`, which must be at least `n`. `bytes` must not point
// into this parcel's data, since PrepareWrite may move it; KParcel_appendFrom takes a copy first
// for that reason.
binder_status_t WriteBytes(KParcel* p, const void* bytes, size_t n, size_t padded) {
  uint8_t* out = PrepareWrite(p, padded);
  if (out == nullptr) return STATUS_NO_MEMORY;
  if (n > 0) memcpy(out, bytes, n);
  // Padding is cleared so that equal values produce equal bytes and no leftover memory contents
  // travel with the parcel.
  if (padded > n) memset(out + n, 0, padded - n);
  p->position += padded;
  return STATUS_OK;
}

// Numbers are whole words: a copy of a size known here, no padding.
template <typename T>
binder_status_t WriteValue(KParcel* p, T value) {
  // Narrower types would break the 4-byte granularity, so bool, byte and char are widened to int32
  // before they get here.
  static_assert(sizeof(T) % 4 == 0);
  uint8_t* out = PrepareWrite(p, sizeof(T));
  if (out == nullptr) return STATUS_NO_MEMORY;
  memcpy(out, &value, sizeof(T));
  p->position += sizeof(T);
  return STATUS_OK;
}

// On failure neither the position nor `*out` changes, so the caller can try another read at the
// same place.
template <typename T>
binder_status_t ReadValue(const KParcel* p, T* out) {
  if (out == nullptr) return STATUS_UNEXPECTED_NULL;
  if (Remaining(p) < sizeof(T)) return STATUS_NOT_ENOUGH_DATA;
  // Copied rather than read through a cast pointer, because data is only 4-byte granular: an int64
  // written after one int32 starts at offset 4.
  memcpy(out, p->data.data() + p->position, sizeof(T));
  p->position += sizeof(T);
  return STATUS_OK;
}

// Reads an array count and checks that `count` elements of at least
// `min_element_size` bytes each fit in what remains. -1 (null) passes.
binder_status_t ReadCount(const KParcel* p, size_t min_element_size, int32_t* count) {
  // Once this succeeds the position is past the count, and it stays there if a check below fails.
  binder_status_t status = ReadValue(p, count);
  if (status != STATUS_OK) return status;
  if (*count < -1) return STATUS_BAD_VALUE;
  // Stops a large count before memory is requested for it: a count of 1000000 with 4-byte elements
  // and 20 bytes left fails here. The product is 64 bits wide, so it cannot wrap.
  if (*count > 0 && static_cast<uint64_t>(*count) * min_element_size > Remaining(p)) {
    return STATUS_NOT_ENOUGH_DATA;
  }
  return STATUS_OK;
}

// `has_elements`: whether there is something to take elements from (the
// array, or the element callback).
binder_status_t WriteCount(KParcel* p, bool has_elements, int32_t length) {
  // The array pointer matters only for a positive length: 0 with a null array is a valid empty
  // array, and -1 is written as a null array even if a pointer was given.
  if (length < -1) return STATUS_BAD_VALUE;
  if (length > 0 && !has_elements) return STATUS_UNEXPECTED_NULL;
  return WriteValue<int32_t>(p, length);
}

// Wire size of one element of an array of T (4-byte granularity).
template <typename T>
constexpr size_t WireSize() {
  // A char16_t takes 2 bytes in memory but 4 on the wire, while int32 and float stay at 4 and
  // int64 and double at 8.
  return sizeof(T) < 4 ? 4 : sizeof(T);
}

// Elements whose memory and wire sizes match are copied as one block; narrower ones are widened to
// a word each.
template <typename T>
binder_status_t WriteArray(KParcel* p, const T* array, int32_t length) {
  binder_status_t status = WriteCount(p, array != nullptr, length);
  if (status != STATUS_OK || length <= 0) return status;
  size_t n = static_cast<size_t>(length);
  if constexpr (WireSize<T>() == sizeof(T)) {
    // Checked by division, because the multiplication below could wrap where size_t has 32 bits.
    if (n > kMaxDataSize / sizeof(T)) return STATUS_NO_MEMORY;
    return WriteBytes(p, array, n * sizeof(T), n * sizeof(T));
  } else {
    if (n > kMaxDataSize / 4) return STATUS_NO_MEMORY;
    // Reserves the whole array at once, so the loop needs no bounds check or growth per element.
    uint8_t* out = PrepareWrite(p, n * 4);
    if (out == nullptr) return STATUS_NO_MEMORY;
    for (size_t i = 0; i < n; ++i) {
      // char16_t is unsigned, so the upper half of the word becomes zero: 0x0041 is stored as
      // 0x00000041.
      int32_t word = static_cast<int32_t>(array[i]);
      memcpy(out + i * 4, &word, 4);
    }
    p->position += n * 4;
    return STATUS_OK;
  }
}

// Mirrors WriteArray. The allocator receives the count, including -1 for null and 0 for empty, and
// hands back the destination through `out`.
template <typename T, typename Allocator>
binder_status_t ReadArray(const KParcel* p, void* array_data, Allocator allocator) {
  if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t count;
  binder_status_t status = ReadCount(p, WireSize<T>(), &count);
  if (status != STATUS_OK) return status;
  T* out = nullptr;
  // Called only after ReadCount has shown that the elements fit in the remaining data.
  if (!allocator(array_data, count, &out)) return STATUS_NO_MEMORY;
  // A null or empty array needs no buffer, so `out` may stay null in that case but not below.
  if (count <= 0) return STATUS_OK;
  if (out == nullptr) return STATUS_NO_MEMORY;
  size_t n = static_cast<size_t>(count);
  const uint8_t* in = p->data.data() + p->position;
  if constexpr (WireSize<T>() == sizeof(T)) {
    memcpy(out, in, n * sizeof(T));
  } else {
    for (size_t i = 0; i < n; ++i) {
      int32_t word;
      memcpy(&word, in + i * 4, 4);
      // Keeps only the low bits of the word that fit in T; the upper ones are ignored.
      out[i] = static_cast<T>(word);
    }
  }
  p->position += n * WireSize<T>();
  return STATUS_OK;
}

// Arrays whose elements are read or written one call each (bools, strings,
// parcelables): the count, then each element in turn until one fails.
template <typename WriteElement>
binder_status_t WriteElements(KParcel* p, bool has_elements, int32_t length,
                              WriteElement write_element) {
  binder_status_t status = WriteCount(p, has_elements, length);
  // A null array has length -1, so only its count is written.
  for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
    status = write_element(static_cast<size_t>(i));
  }
  return status;
}

// `allocate(count)` sizes the destination once the count is known to fit.
template <typename Allocate, typename ReadElement>
binder_status_t ReadElements(const KParcel* p, Allocate allocate, ReadElement read_element) {
  int32_t count;
  // Four bytes is the least an element can take: a bool is one word and a string has at least its
  // length word. Three elements thus need 12 bytes left, and each element reader then checks its
  // own real size.
  binder_status_t status = ReadCount(p, 4, &count);
  if (status != STATUS_OK) return status;
  if (!allocate(count)) return STATUS_NO_MEMORY;
  for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
    status = read_element(static_cast<size_t>(i));
  }
  return status;
}

// Inserts an object (kept sorted) at `offset`, where a word was just written.
void AddObject(KParcel* p, ParcelObject object) {
  // No entry may already cover this word. Writers ensure it because PrepareWrite has just dropped
  // such entries, and KParcelTest_addObject checks for itself. ObjectsOverlapping and the
  // last-entry test in PrepareWrite both depend on the order kept here.
  auto it = std::lower_bound(p->objects.begin(), p->objects.end(), object.offset,
                             [](const ParcelObject& o, int32_t off) { return o.offset < off; });
  p->objects.insert(it, std::move(object));
}

// The object recorded at the word at the position: null when there is none;
// sets `*overlap` when an object covers part of the word but does not start
// there.
const ParcelObject* ObjectAtPosition(const KParcel* p, bool* overlap) {
  *overlap = false;
  if (p->objects.empty()) return nullptr;
  auto [first, last] = ObjectsOverlapping(p, p->position, p->position + kObjectWordSize);
  if (first == last) return nullptr;
  const ParcelObject& o = p->objects[first];
  // KParcel_setDataPosition accepts unaligned positions, so a read can land inside an object's
  // word: position 6 overlaps an object at 4 without being its start.
  if (static_cast<size_t>(o.offset) != p->position) {
    *overlap = true;
    return nullptr;
  }
  return &o;
}

// Close-on-exec keeps the duplicate from leaking into a program this process later executes.
int DupCloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Reads errno, so it must run right after the failed duplication. EBADF means the caller passed a
// descriptor that is not open; other causes, such as reaching the descriptor limit, give the
// unknown error.
binder_status_t DupFailure() { return errno == EBADF ? STATUS_BAD_VALUE : STATUS_UNKNOWN_ERROR; }

}  // namespace

// Writes one string in wire form; used by the status header too.
binder_status_t WriteString(KParcel* p, const char* string, int32_t length) {
  // Null is accepted only as the pair of a null pointer and length -1. A null pointer with length
  // 0, or a real pointer with a negative length, is a bad value.
  if (string == nullptr || length < 0) {
    if (string != nullptr || length != -1) return STATUS_BAD_VALUE;
    return WriteValue<int32_t>(p, -1);
  }
  size_t n = static_cast<size_t>(length);
  if (n >= kMaxDataSize) return STATUS_NO_MEMORY;
  // The terminator is counted before padding: 3 characters take 4 bytes, and 4 characters take 8.
  // WriteBytes supplies it as part of the zero fill.
  size_t padded = PadTo4(n + 1);
  size_t start = p->position;
  binder_status_t status = WriteValue<int32_t>(p, length);
  if (status != STATUS_OK) return status;
  status = WriteBytes(p, string, n, padded);
  // The length word went in but the characters did not, so the position goes back to where the
  // string began.
  if (status != STATUS_OK) p->position = start;
  return status;
}

// Reads one string in wire form, handing it to `allocator`.
binder_status_t ReadStringView(const KParcel* p, std::string_view* out, bool* is_null) {
  // Hands out a view into the parcel's own bytes without copying, so it is valid only while the
  // data is neither changed nor moved.
  int32_t length;
  binder_status_t status = ReadValue(p, &length);
  if (status != STATUS_OK) return status;
  if (length < -1) return STATUS_BAD_VALUE;
  *out = {};
  // A null string and an empty one both give an empty view; this flag is the only thing that tells
  // them apart, and callers who don't care may pass null.
  if (is_null != nullptr) *is_null = length == -1;
  if (length == -1) return STATUS_OK;
  size_t n = static_cast<size_t>(length);
  // On this failure the position stays just past the length word.
  if (PadTo4(n + 1) > Remaining(p)) return STATUS_NOT_ENOUGH_DATA;
  *out = {reinterpret_cast<const char*>(p->data.data() + p->position), n};
  p->position += PadTo4(n + 1);
  return STATUS_OK;
}

binder_status_t ReadString(const KParcel* p, void* string_data, KParcel_stringAllocator allocator) {
  if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  size_t start = p->position;
  std::string_view view;
  bool is_null;
  binder_status_t status = ReadStringView(p, &view, &is_null);
  if (status != STATUS_OK) return status;
  if (is_null) {
    // The allocator is still told about a null string, with length -1, and any buffer it sets is
    // ignored.
    char* ignored = nullptr;
    return allocator(string_data, -1, &ignored) ? STATUS_OK : STATUS_NO_MEMORY;
  }
  char* buffer = nullptr;
  // The requested size includes the terminator, so "abc" asks for 4 bytes.
  if (!allocator(string_data, static_cast<int32_t>(view.size() + 1), &buffer) ||
      buffer == nullptr) {
    p->position = start + sizeof(int32_t);  // past the length only, as before the bytes
    return STATUS_NO_MEMORY;
  }
  memcpy(buffer, view.data(), view.size());
  // The view ends before the terminator, so one is added here whatever byte the parcel holds
  // there.
  buffer[view.size()] = '\0';
  return STATUS_OK;
}

binder_status_t ReadStdString(const KParcel* p, std::string* out, bool* is_null) {
  std::string_view view;
  binder_status_t status = ReadStringView(p, &view, is_null);
  // `*out` changes only on success; a null string leaves it empty.
  if (status == STATUS_OK) out->assign(view);
  return status;
}

}  // namespace korvane::binder

using namespace korvane::binder;

extern "C" {

KParcel* KParcel_create(void) { return new KParcel(); }

void KParcel_delete(KParcel* parcel) { delete parcel; }

// Clearing the objects releases the binder references the parcel holds; the parcel can then be
// filled again from position 0.
binder_status_t KParcel_reset(KParcel* parcel) {
  if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  parcel->objects.clear();
  parcel->data.Clear();
  parcel->position = 0;
  return STATUS_OK;
}

// The cast fits because the write path limits the data to kMaxDataSize, below the int32 maximum.
int32_t KParcel_getDataSize(const KParcel* parcel) {
  return static_cast<int32_t>(parcel->data.size());
}

int32_t KParcel_getDataPosition(const KParcel* parcel) {
  return static_cast<int32_t>(parcel->position);
}

binder_status_t KParcel_setDataPosition(const KParcel* parcel, int32_t position) {
  // The position may equal the size, which is where appending happens; a read there reports too
  // little data. Going further is refused, so a write cannot leave a gap.
  if (position < 0 || static_cast<size_t>(position) > parcel->data.size()) return STATUS_BAD_VALUE;
  parcel->position = static_cast<size_t>(position);
  return STATUS_OK;
}

binder_status_t KParcel_appendFrom(const KParcel* from, KParcel* to, int32_t start, int32_t size) {
  if (from == nullptr || to == nullptr) return STATUS_UNEXPECTED_NULL;
  // The size is compared with what is left after `start`, since adding the two could overflow.
  if (start < 0 || size < 0 || static_cast<size_t>(start) > from->data.size() ||
      static_cast<size_t>(size) > from->data.size() - static_cast<size_t>(start)) {
    return STATUS_BAD_VALUE;
  }
  size_t begin = static_cast<size_t>(start);
  size_t end = begin + static_cast<size_t>(size);
  // Take copies first: `from` may be `to`, and a failure must write nothing.
  std::vector<uint8_t> bytes(from->data.data() + begin, from->data.data() + end);
  std::vector<ParcelObject> copies;
  if (!from->objects.empty()) {
    auto [first, last] = ObjectsOverlapping(from, begin, end);
    for (size_t i = first; i < last; ++i) {
      const ParcelObject& o = from->objects[i];
      if (static_cast<size_t>(o.offset) < begin ||
          static_cast<size_t>(o.offset) + kObjectWordSize > end) {
        return STATUS_BAD_VALUE;  // the range would cut the object in two
      }
      ParcelObject copy;
      // Kept relative to the copied range for now. With start 8, an object at 12 becomes 4, and if
      // the target position is 20 it ends up at 24.
      copy.offset = o.offset - start;
      if (o.binder != nullptr) {
        // The copy owns a reference of its own, which its destructor gives back if a later object
        // makes the append fail.
        KIBinder_incStrong(o.binder);
        copy.binder = o.binder;
      } else {
        copy.fd.reset(DupCloexec(o.fd.get()));
        if (!copy.fd.ok()) return STATUS_UNKNOWN_ERROR;
      }
      copies.push_back(std::move(copy));
    }
  }
  // Saved before WriteBytes moves the position, as the object offsets are counted from here.
  size_t base = to->position;
  binder_status_t status = WriteBytes(to, bytes.data(), bytes.size(), bytes.size());
  if (status != STATUS_OK) return status;
  // Objects go in after the bytes, because WriteBytes drops whatever is recorded in the range it
  // covers.
  for (ParcelObject& copy : copies) {
    copy.offset += static_cast<int32_t>(base);
    AddObject(to, std::move(copy));
  }
  return STATUS_OK;
}

binder_status_t KParcel_writeInt32(KParcel* p, int32_t v) { return WriteValue(p, v); }
binder_status_t KParcel_writeUint32(KParcel* p, uint32_t v) { return WriteValue(p, v); }
binder_status_t KParcel_writeInt64(KParcel* p, int64_t v) { return WriteValue(p, v); }
binder_status_t KParcel_writeUint64(KParcel* p, uint64_t v) { return WriteValue(p, v); }
binder_status_t KParcel_writeFloat(KParcel* p, float v) { return WriteValue(p, v); }
binder_status_t KParcel_writeDouble(KParcel* p, double v) { return WriteValue(p, v); }
binder_status_t KParcel_writeBool(KParcel* p, bool v) { return WriteValue<int32_t>(p, v ? 1 : 0); }
// A signed byte is sign-extended to the word, so -1 becomes 0xFFFFFFFF, while the char16_t below
// is zero-extended.
binder_status_t KParcel_writeByte(KParcel* p, int8_t v) { return WriteValue<int32_t>(p, v); }
binder_status_t KParcel_writeChar(KParcel* p, char16_t v) { return WriteValue<int32_t>(p, v); }

binder_status_t KParcel_readInt32(const KParcel* p, int32_t* v) { return ReadValue(p, v); }
binder_status_t KParcel_readUint32(const KParcel* p, uint32_t* v) { return ReadValue(p, v); }
binder_status_t KParcel_readInt64(const KParcel* p, int64_t* v) { return ReadValue(p, v); }
binder_status_t KParcel_readUint64(const KParcel* p, uint64_t* v) { return ReadValue(p, v); }
binder_status_t KParcel_readFloat(const KParcel* p, float* v) { return ReadValue(p, v); }
binder_status_t KParcel_readDouble(const KParcel* p, double* v) { return ReadValue(p, v); }

binder_status_t KParcel_readBool(const KParcel* p, bool* v) {
  // Read into a full word first, because the wire value is wider than the destination. Any nonzero
  // word counts as true.
  int32_t word;
  binder_status_t status = ReadValue(p, &word);
  if (status == STATUS_OK) *v = word != 0;
  return status;
}

binder_status_t KParcel_readByte(const KParcel* p, int8_t* v) {
  int32_t word;
  binder_status_t status = ReadValue(p, &word);
  // Only the low 8 bits count, so a word of 0x1FF reads as -1.
  if (status == STATUS_OK) *v = static_cast<int8_t>(word);
  return status;
}

binder_status_t KParcel_readChar(const KParcel* p, char16_t* v) {
  int32_t word;
  binder_status_t status = ReadValue(p, &word);
  if (status == STATUS_OK) *v = static_cast<char16_t>(word);
  return status;
}

binder_status_t KParcel_writeString(KParcel* p, const char* string, int32_t length) {
  return WriteString(p, string, length);
}

binder_status_t KParcel_readString(const KParcel* p, void* string_data,
                                   KParcel_stringAllocator allocator) {
  return ReadString(p, string_data, allocator);
}

// Defines the write and read pair for one element type. Bytes and bools are not built from it:
// bytes are packed, and bools go through a callback per element.
#define KORVANE_PRIMITIVE_ARRAY(Name, T)                                                   \
  binder_status_t KParcel_write##Name##Array(KParcel* p, const T* array, int32_t length) { \
    return WriteArray<T>(p, array, length);                                                \
  }                                                                                        \
  binder_status_t KParcel_read##Name##Array(const KParcel* p, void* array_data,            \
                                            KParcel_##Name##ArrayAllocator allocator) {    \
    return ReadArray<T>(p, array_data, allocator);                                         \
  }

// Allocator type names follow the value names (KParcel_int32ArrayAllocator).
#define KParcel_Int32ArrayAllocator KParcel_int32ArrayAllocator
#define KParcel_Uint32ArrayAllocator KParcel_uint32ArrayAllocator
#define KParcel_Int64ArrayAllocator KParcel_int64ArrayAllocator
#define KParcel_Uint64ArrayAllocator KParcel_uint64ArrayAllocator
#define KParcel_FloatArrayAllocator KParcel_floatArrayAllocator
#define KParcel_DoubleArrayAllocator KParcel_doubleArrayAllocator
#define KParcel_CharArrayAllocator KParcel_charArrayAllocator
// Name is pasted into the allocator type, and the result is scanned again for macros, so the
// aliases above must be defined before these lines.
KORVANE_PRIMITIVE_ARRAY(Int32, int32_t)
KORVANE_PRIMITIVE_ARRAY(Uint32, uint32_t)
KORVANE_PRIMITIVE_ARRAY(Int64, int64_t)
KORVANE_PRIMITIVE_ARRAY(Uint64, uint64_t)
KORVANE_PRIMITIVE_ARRAY(Float, float)
KORVANE_PRIMITIVE_ARRAY(Double, double)
KORVANE_PRIMITIVE_ARRAY(Char, char16_t)
#undef KORVANE_PRIMITIVE_ARRAY

// Byte arrays are packed, unlike single bytes.
binder_status_t KParcel_writeByteArray(KParcel* p, const int8_t* array, int32_t length) {
  binder_status_t status = WriteCount(p, array != nullptr, length);
  if (status != STATUS_OK || length <= 0) return status;
  size_t n = static_cast<size_t>(length);
  // Five bytes are followed by three zeros, which keeps the next value on a word boundary.
  return WriteBytes(p, array, n, PadTo4(n));
}

binder_status_t KParcel_readByteArray(const KParcel* p, void* array_data,
                                      KParcel_byteArrayAllocator allocator) {
  if (allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t count;
  // This checks only the unpadded bytes; the padded size is checked below, before the allocator
  // runs. A count of 5 needs 8 bytes left.
  binder_status_t status = ReadCount(p, 1, &count);
  if (status != STATUS_OK) return status;
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (PadTo4(n) > Remaining(p)) return STATUS_NOT_ENOUGH_DATA;
  int8_t* out = nullptr;
  if (!allocator(array_data, count, &out)) return STATUS_NO_MEMORY;
  // Comes after the allocator call, so the caller still learns whether the array was null or
  // empty.
  if (n == 0) return STATUS_OK;
  if (out == nullptr) return STATUS_NO_MEMORY;
  memcpy(out, p->data.data() + p->position, n);
  p->position += PadTo4(n);
  return STATUS_OK;
}

binder_status_t KParcel_writeBoolArray(KParcel* p, const void* array_data, int32_t length,
                                       KParcel_boolArrayGetter getter) {
  // The getter is called only for a positive length, and WriteCount has by then refused a null
  // one.
  return WriteElements(p, getter != nullptr, length, [&](size_t i) {
    return KParcel_writeBool(p, getter(array_data, i));
  });
}

binder_status_t KParcel_readBoolArray(const KParcel* p, void* array_data,
                                      KParcel_boolArrayAllocator allocator,
                                      KParcel_boolArraySetter setter) {
  if (allocator == nullptr || setter == nullptr) return STATUS_UNEXPECTED_NULL;
  return ReadElements(
      p, [&](int32_t count) { return allocator(array_data, count); },
      [&](size_t i) {
        bool value = false;
        binder_status_t status = KParcel_readBool(p, &value);
        if (status == STATUS_OK) setter(array_data, i, value);
        return status;
      });
}

binder_status_t KParcel_writeStringArray(KParcel* p, const void* array_data, int32_t length,
                                         KParcel_stringArrayElementGetter getter) {
  return WriteElements(p, getter != nullptr, length, [&](size_t i) {
    int32_t element_length = -1;
    const char* element = getter(array_data, i, &element_length);
    // A null element is forced to length -1, whatever the getter stored, because WriteString
    // rejects any other length for null.
    return WriteString(p, element, element == nullptr ? -1 : element_length);
  });
}

namespace {
// Carries the array and element index through ReadString, whose allocator callback has room for
// only one user pointer.
struct StringElementTarget {
  void* array_data;
  size_t index;
  KParcel_stringArrayElementAllocator allocator;
};

// Passes the length on unchanged, so the element allocator sees -1 for a null string and otherwise
// a size that includes the terminator.
bool AllocateStringElement(void* target, int32_t length, char** buffer) {
  auto* t = static_cast<StringElementTarget*>(target);
  return t->allocator(t->array_data, t->index, length, buffer);
}
}  // namespace

binder_status_t KParcel_readStringArray(const KParcel* p, void* array_data,
                                        KParcel_stringArrayAllocator allocator,
                                        KParcel_stringArrayElementAllocator element_allocator) {
  if (allocator == nullptr || element_allocator == nullptr) return STATUS_UNEXPECTED_NULL;
  return ReadElements(
      p, [&](int32_t count) { return allocator(array_data, count); },
      [&](size_t i) {
        // May live on the stack, since ReadString uses it only during the call below.
        StringElementTarget target{array_data, i, element_allocator};
        return ReadString(p, &target, AllocateStringElement);
      });
}

binder_status_t KParcel_writeParcelableArray(KParcel* p, const void* array_data, int32_t length,
                                             KParcel_writeParcelableElement element_writer) {
  return WriteElements(p, element_writer != nullptr, length,
                       [&](size_t i) { return element_writer(p, array_data, i); });
}

binder_status_t KParcel_readParcelableArray(const KParcel* p, void* array_data,
                                            KParcel_parcelableArrayAllocator allocator,
                                            KParcel_readParcelableElement element_reader) {
  if (allocator == nullptr || element_reader == nullptr) return STATUS_UNEXPECTED_NULL;
  // The element reader works on the parcel itself and must leave the position after its element,
  // where the next one starts.
  return ReadElements(
      p, [&](int32_t count) { return allocator(array_data, count); },
      [&](size_t i) { return element_reader(p, array_data, i); });
}

binder_status_t KParcel_writeParcelFileDescriptor(KParcel* p, int fd) {
  // A null descriptor is a plain word of -1 with no object recorded, which is how the reader
  // recognises it.
  if (fd == -1) return WriteValue<int32_t>(p, -1);
  if (fd < 0) return STATUS_BAD_VALUE;
  ParcelObject object;
  // The parcel keeps its own duplicate, so the caller still owns `fd` and may close it.
  // Duplicating before writing means a bad descriptor leaves the parcel unchanged.
  object.fd.reset(DupCloexec(fd));
  if (!object.fd.ok()) return DupFailure();
  object.offset = static_cast<int32_t>(p->position);
  binder_status_t status = WriteValue<int32_t>(p, 1);
  // Recorded after the word is written, since the write would drop an object already at that
  // offset. If the write fails, the object is not recorded.
  if (status == STATUS_OK) AddObject(p, std::move(object));
  return status;
}

binder_status_t KParcel_readParcelFileDescriptor(const KParcel* p, int* fd) {
  if (fd == nullptr) return STATUS_UNEXPECTED_NULL;
  if (Remaining(p) < kObjectWordSize) return STATUS_NOT_ENOUGH_DATA;
  bool overlap;
  const ParcelObject* object = ObjectAtPosition(p, &overlap);
  if (object == nullptr) {
    int32_t word;
    memcpy(&word, p->data.data() + p->position, 4);
    // Without a recorded object only the null word is accepted, so plain data holding 1 cannot
    // pass for a descriptor.
    if (overlap || word != -1) return STATUS_BAD_TYPE;
    *fd = -1;
  } else {
    if (object->binder != nullptr) return STATUS_BAD_TYPE;
    // The caller receives a descriptor of its own to close, and the parcel's stays open, so the
    // same position can be read again.
    int copy = DupCloexec(object->fd.get());
    if (copy < 0) return STATUS_UNKNOWN_ERROR;
    *fd = copy;
  }
  // Reached only on success; the error returns above leave the position where it was.
  p->position += kObjectWordSize;
  return STATUS_OK;
}

binder_status_t KParcel_writeStrongBinder(KParcel* p, KIBinder* binder) {
  // Null is the word 0 here, unlike the -1 used for a null descriptor.
  if (binder == nullptr) return WriteValue<int32_t>(p, 0);
  ParcelObject object;
  object.offset = static_cast<int32_t>(p->position);
  binder_status_t status = WriteValue<int32_t>(p, 1);
  if (status != STATUS_OK) return status;
  // Taken only once the word is written, so the failure path has no reference to give back. The
  // caller keeps its own.
  KIBinder_incStrong(binder);
  object.binder = binder;
  AddObject(p, std::move(object));
  return STATUS_OK;
}

binder_status_t KParcel_readStrongBinder(const KParcel* p, KIBinder** binder) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  if (Remaining(p) < kObjectWordSize) return STATUS_NOT_ENOUGH_DATA;
  bool overlap;
  const ParcelObject* object = ObjectAtPosition(p, &overlap);
  if (object == nullptr) {
    int32_t word;
    memcpy(&word, p->data.data() + p->position, 4);
    if (overlap || word != 0) return STATUS_BAD_TYPE;
    *binder = nullptr;
  } else {
    // The recorded object is a descriptor, not a binder; KParcel_readParcelFileDescriptor makes
    // the opposite check.
    if (object->binder == nullptr) return STATUS_BAD_TYPE;
    // The caller gets a new strong reference to release, independent of the one the parcel holds.
    KIBinder_incStrong(object->binder);
    *binder = object->binder;
  }
  p->position += kObjectWordSize;
  return STATUS_OK;
}

binder_status_t KParcelTest_setData(KParcel* parcel, const uint8_t* data, size_t size) {
  // Enforces the same limit as PrepareWrite, because Assign goes around it.
  if (size > kMaxDataSize || (data == nullptr && size > 0)) return STATUS_BAD_VALUE;
  KParcel_reset(parcel);
  return parcel->data.Assign(data, size) ? STATUS_OK : STATUS_NO_MEMORY;
}

binder_status_t KParcelTest_addObject(KParcel* parcel, int32_t offset, int fd, KIBinder* binder) {
  if (offset < 0 || static_cast<size_t>(offset) + kObjectWordSize > parcel->data.size()) {
    return STATUS_BAD_VALUE;
  }
  // Exactly one of the two must be given: the test is true both when there is neither a descriptor
  // nor a binder and when there are both.
  if ((fd < 0) == (binder == nullptr)) return STATUS_BAD_VALUE;
  size_t begin = static_cast<size_t>(offset);
  auto [first, last] = ObjectsOverlapping(parcel, begin, begin + kObjectWordSize);
  // Refused rather than replaced, which keeps the recorded objects from overlapping. The data word
  // itself is not changed by this function.
  if (first != last) return STATUS_BAD_VALUE;
  ParcelObject object;
  object.offset = offset;
  if (binder != nullptr) {
    KIBinder_incStrong(binder);
    object.binder = binder;
  } else {
    object.fd.reset(DupCloexec(fd));
    if (!object.fd.ok()) return DupFailure();
  }
  AddObject(parcel, std::move(object));
  return STATUS_OK;
}

size_t KParcelTest_objectCount(const KParcel* parcel) { return parcel->objects.size(); }

}  // extern "C"
