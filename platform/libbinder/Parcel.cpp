/*
 * Implements Parcel as a layer over the core's KParcel, which holds the data and the read
 * position. Writes check that sizes fit the core's 32-bit lengths and encode a null string or
 * array as length -1. Array and string reads pass an allocator callback and a sink to the core,
 * fill a local container and move it to the caller only on success. The optional overloads accept
 * null, while the plain ones turn it into UNEXPECTED_NULL. Separately, the Parcel keeps a list of
 * descriptors it must close itself.
 */
#include <binder/Parcel.h>

#include <stdio.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include <binder/IBinder.h>
#include <utils/Unicode.h>

#include "parcel_internal.h"

namespace korvane {
namespace {

// Allocators of the core's array and string reads into standard containers.
// A null array or string is recorded, so the caller decides what null means.
template <typename T>
struct VectorSink {
  std::vector<T>* out;
  bool is_null = false;
};

// Called back by the core with the element count, so that it can copy straight into the vector. A
// negative count means a null array: the sink is flagged, `buffer` is left unset, and true is
// returned because null is not a failure at this level.
template <typename T>
bool AllocateVector(void* data, int32_t length, T** buffer) {
  auto* sink = static_cast<VectorSink<T>*>(data);
  if (length < 0) {
    sink->is_null = true;
    return true;
  }
  sink->out->resize(static_cast<size_t>(length));
  *buffer = sink->out->data();
  return true;
}

struct StringSink {
  std::string* out;
  bool is_null = false;
};

bool AllocateString(void* data, int32_t length, char** buffer) {
  auto* sink = static_cast<StringSink*>(data);
  if (length < 0) {
    sink->is_null = true;
    return true;
  }
  // `length` has room for the NUL the core writes.
  sink->out->resize(static_cast<size_t>(length));
  *buffer = sink->out->data();
  return true;
}

// Reads a string or notes that it was null. On failure `out` may already have been resized, so
// callers pass a local string and not the user's.
status_t ReadUtf8(const KParcel* parcel, std::string* out, bool* is_null) {
  StringSink sink{out};
  status_t status = KParcel_readString(parcel, &sink, AllocateString);
  if (status != OK) return status;
  *is_null = sink.is_null;
  if (sink.is_null) {
    out->clear();
  } else {
    // The length handed to the allocator counts the NUL: "abc" arrives as 4 bytes and is trimmed
    // to 3. This relies on a non-null string having a length of at least 1.
    out->pop_back();  // the NUL
  }
  return OK;
}

status_t WriteUtf8(KParcel* parcel, std::string_view text) {
  // The core takes the length as int32_t, and a larger size would turn negative in the cast, where
  // -1 means null.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
  return KParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

// Reads into a local vector, so `values` and `is_null` are untouched when the core reports an
// error. `read` is the core function for the element type.
template <typename T, typename Read>
status_t ReadVector(const KParcel* parcel, std::vector<T>* values, bool* is_null, Read read) {
  std::vector<T> fresh;
  VectorSink<T> sink{&fresh};
  status_t status = read(parcel, &sink, AllocateVector<T>);
  if (status != OK) return status;
  *is_null = sink.is_null;
  *values = std::move(fresh);
  return OK;
}

// A null array becomes an empty optional, which stays distinct from an optional holding an empty
// vector.
template <typename T, typename Read>
status_t ReadNullableVector(const KParcel* parcel, std::optional<std::vector<T>>* values,
                            Read read) {
  std::vector<T> fresh;
  bool is_null = false;
  status_t status = ReadVector(parcel, &fresh, &is_null, read);
  if (status != OK) return status;
  if (is_null) {
    values->reset();
  } else {
    *values = std::move(fresh);
  }
  return OK;
}

// A null array is an error here, and `values` keeps its old content in that case as well as on a
// failed read.
template <typename T, typename Read>
status_t ReadNonNullVector(const KParcel* parcel, std::vector<T>* values, Read read) {
  std::vector<T> fresh;
  bool is_null = false;
  status_t status = ReadVector(parcel, &fresh, &is_null, read);
  if (status != OK) return status;
  if (is_null) return UNEXPECTED_NULL;
  *values = std::move(fresh);
  return OK;
}

bool FitsInt32(size_t n) { return n <= static_cast<size_t>(INT32_MAX); }

}  // namespace

Parcel::Parcel() : parcel_(KParcel_create()) {}

// owned_fds_ holds the descriptors passed with takeOwnership, and closing them is this object's
// duty.
Parcel::~Parcel() {
  KParcel_delete(parcel_);
  for (int fd : owned_fds_) close(fd);
}

// Takes ownership of `parcel` and frees the previous one. Null is replaced by a fresh empty
// parcel, so the other methods can use parcel_ without a null check. The argument must not be the
// parcel already held, since that one is deleted. owned_fds_ is not touched.
void Parcel::adopt(KParcel* parcel) {
  KParcel_delete(std::exchange(parcel_, parcel != nullptr ? parcel : KParcel_create()));
}

size_t Parcel::dataSize() const { return static_cast<size_t>(KParcel_getDataSize(parcel_)); }

size_t Parcel::dataPosition() const {
  return static_cast<size_t>(KParcel_getDataPosition(parcel_));
}

size_t Parcel::dataAvail() const {
  size_t size = dataSize(), position = dataPosition();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge value if the position were
  // past the end.
  return position < size ? size - position : 0;
}

void Parcel::setDataPosition(size_t position) const {
  // Clamped to the data size: asking for position 50 in a 20-byte parcel moves to 20.
  KParcel_setDataPosition(parcel_, static_cast<int32_t>(std::min(position, dataSize())));
}

// Empties the parcel but keeps the KParcel itself for reuse. The list must be cleared after
// closing, or the destructor would close the same numbers again.
void Parcel::freeData() {
  KParcel_reset(parcel_);
  for (int fd : owned_fds_) close(fd);
  owned_fds_.clear();
}

void Parcel::markForBinder(const sp<IBinder>&) {}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeString16(descriptor);
}

// Consumes the token at the current position, so it has to run before the arguments are read. A
// failed read or a null token counts as a mismatch.
bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
  return readString16(&token) == OK && token == descriptor;
}

status_t Parcel::writeInt32(int32_t value) { return KParcel_writeInt32(parcel_, value); }
status_t Parcel::writeUint32(uint32_t value) { return KParcel_writeUint32(parcel_, value); }
status_t Parcel::writeInt64(int64_t value) { return KParcel_writeInt64(parcel_, value); }
status_t Parcel::writeUint64(uint64_t value) { return KParcel_writeUint64(parcel_, value); }
status_t Parcel::writeFloat(float value) { return KParcel_writeFloat(parcel_, value); }
status_t Parcel::writeDouble(double value) { return KParcel_writeDouble(parcel_, value); }
status_t Parcel::writeBool(bool value) { return KParcel_writeBool(parcel_, value); }
status_t Parcel::writeByte(int8_t value) { return KParcel_writeByte(parcel_, value); }
status_t Parcel::writeChar(char16_t value) { return KParcel_writeChar(parcel_, value); }

status_t Parcel::writeString16(const String16& value) {
  return writeString16(value.c_str(), value.size());
}

// The inner calls resolve to the other two overloads: a present value goes through the String16
// one, an absent one is sent as a null pointer.
status_t Parcel::writeString16(const std::optional<String16>& value) {
  return value ? writeString16(*value) : writeString16(nullptr, 0);
}

// A null pointer is written as a null string, whereas a non-null pointer with length 0 gives an
// empty one. The size limit applies to the UTF-8 form, which can be longer than `length`: a single
// U+00E9 unit becomes 2 bytes.
status_t Parcel::writeString16(const char16_t* text, size_t length) {
  if (text == nullptr) return KParcel_writeString(parcel_, nullptr, -1);
  std::string utf8;
  unicode::Utf16ToUtf8(std::u16string_view(text, length), &utf8);
  return WriteUtf8(parcel_, utf8);
}

status_t Parcel::writeString8(const String8& value) { return WriteUtf8(parcel_, value.view()); }

// Text is handed to the core as UTF-8, exactly as writeString8 does, so both produce the same data
// for the same text.
status_t Parcel::writeUtf8AsUtf16(const std::string& value) { return WriteUtf8(parcel_, value); }

status_t Parcel::writeUtf8AsUtf16(const std::optional<std::string>& value) {
  return value ? WriteUtf8(parcel_, *value) : KParcel_writeString(parcel_, nullptr, -1);
}

status_t Parcel::writeInt32Vector(const std::vector<int32_t>& values) {
  if (!FitsInt32(values.size())) return BAD_VALUE;
  return KParcel_writeInt32Array(parcel_, values.data(), static_cast<int32_t>(values.size()));
}

status_t Parcel::writeInt32Vector(const std::optional<std::vector<int32_t>>& values) {
  return values ? writeInt32Vector(*values) : KParcel_writeInt32Array(parcel_, nullptr, -1);
}

status_t Parcel::writeInt64Vector(const std::vector<int64_t>& values) {
  if (!FitsInt32(values.size())) return BAD_VALUE;
  return KParcel_writeInt64Array(parcel_, values.data(), static_cast<int32_t>(values.size()));
}

status_t Parcel::writeInt64Vector(const std::optional<std::vector<int64_t>>& values) {
  return values ? writeInt64Vector(*values) : KParcel_writeInt64Array(parcel_, nullptr, -1);
}

status_t Parcel::writeByteVector(const std::vector<uint8_t>& values) {
  if (!FitsInt32(values.size())) return BAD_VALUE;
  // Only the signedness of the element type differs, so the bytes can be passed without a copy.
  return KParcel_writeByteArray(parcel_, reinterpret_cast<const int8_t*>(values.data()),
                                static_cast<int32_t>(values.size()));
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  return KParcel_writeStrongBinder(parcel_, binder != nullptr ? binder->kbinder() : nullptr);
}

// With takeOwnership the descriptor belongs to this parcel even if the write fails, so the caller
// must not close it in either case. It stays open until freeData or destruction.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
  status_t status = KParcel_writeParcelFileDescriptor(parcel_, fd);
  if (takeOwnership && fd >= 0) owned_fds_.push_back(fd);
  return status;
}

// The caller remains the owner of `fd`, which is not added to owned_fds_.
status_t Parcel::writeDupFileDescriptor(int fd) { return writeFileDescriptor(fd, false); }

status_t Parcel::writeParcelable(const Parcelable& value) {
  // The leading 1 marks a value as present; readParcelable expects it before the fields.
  status_t status = writeInt32(1);
  return status != OK ? status : value.writeToParcel(this);
}

status_t Parcel::readInt32(int32_t* value) const { return KParcel_readInt32(parcel_, value); }
status_t Parcel::readUint32(uint32_t* value) const { return KParcel_readUint32(parcel_, value); }
status_t Parcel::readInt64(int64_t* value) const { return KParcel_readInt64(parcel_, value); }
status_t Parcel::readUint64(uint64_t* value) const { return KParcel_readUint64(parcel_, value); }
status_t Parcel::readFloat(float* value) const { return KParcel_readFloat(parcel_, value); }
status_t Parcel::readDouble(double* value) const { return KParcel_readDouble(parcel_, value); }
status_t Parcel::readBool(bool* value) const { return KParcel_readBool(parcel_, value); }
status_t Parcel::readByte(int8_t* value) const { return KParcel_readByte(parcel_, value); }
status_t Parcel::readChar(char16_t* value) const { return KParcel_readChar(parcel_, value); }

// Returns 0 on failure, which cannot be told apart from a stored 0. Use the status overload where
// that matters.
int32_t Parcel::readInt32() const {
  int32_t value = 0;
  return readInt32(&value) == OK ? value : 0;
}

int64_t Parcel::readInt64() const {
  int64_t value = 0;
  return readInt64(&value) == OK ? value : 0;
}

status_t Parcel::readString16(String16* value) const {
  std::optional<String16> text;
  status_t status = readString16(&text);
  if (status != OK) return status;
  if (!text) return UNEXPECTED_NULL;
  *value = std::move(*text);
  return OK;
}

// Goes through the UTF-8 reader and converts the result, so null handling is decided in one place.
// The plain overload above builds on this one.
status_t Parcel::readString16(std::optional<String16>* value) const {
  std::optional<std::string> utf8;
  status_t status = readUtf8FromUtf16(&utf8);
  if (status != OK) return status;
  if (utf8) {
    value->emplace(std::string_view(*utf8));
  } else {
    value->reset();
  }
  return OK;
}

// Null, a failed read and an empty string all give an empty String16.
String16 Parcel::readString16() const {
  String16 value;
  return readString16(&value) == OK ? value : String16();
}

status_t Parcel::readString8(String8* value) const {
  std::string utf8;
  status_t status = readUtf8FromUtf16(&utf8);
  if (status == OK) *value = String8(std::string_view(utf8));
  return status;
}

status_t Parcel::readUtf8FromUtf16(std::string* value) const {
  std::string utf8;
  bool is_null = false;
  status_t status = ReadUtf8(parcel_, &utf8, &is_null);
  if (status != OK) return status;
  if (is_null) return UNEXPECTED_NULL;
  *value = std::move(utf8);
  return OK;
}

status_t Parcel::readUtf8FromUtf16(std::optional<std::string>* value) const {
  std::string utf8;
  bool is_null = false;
  status_t status = ReadUtf8(parcel_, &utf8, &is_null);
  if (status != OK) return status;
  if (is_null) {
    value->reset();
  } else {
    *value = std::move(utf8);
  }
  return OK;
}

status_t Parcel::readInt32Vector(std::vector<int32_t>* values) const {
  return ReadNonNullVector(parcel_, values, KParcel_readInt32Array);
}

status_t Parcel::readInt32Vector(std::optional<std::vector<int32_t>>* values) const {
  return ReadNullableVector(parcel_, values, KParcel_readInt32Array);
}

status_t Parcel::readInt64Vector(std::vector<int64_t>* values) const {
  return ReadNonNullVector(parcel_, values, KParcel_readInt64Array);
}

status_t Parcel::readInt64Vector(std::optional<std::vector<int64_t>>* values) const {
  return ReadNullableVector(parcel_, values, KParcel_readInt64Array);
}

// Reads signed bytes, as the core delivers them, then converts element by element, so -1 becomes
// 255. `values` changes only on success.
status_t Parcel::readByteVector(std::vector<uint8_t>* values) const {
  std::vector<int8_t> read;
  status_t status = ReadNonNullVector(parcel_, &read, KParcel_readByteArray);
  if (status == OK) values->assign(read.begin(), read.end());
  return status;
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
  KIBinder* raw = nullptr;
  status_t status = KParcel_readStrongBinder(parcel_, &raw);
  // The reference returned by the core is taken over, not increased, so wrap in place of adopt
  // would leak one.
  if (status == OK) *binder = IBinder::adopt(raw);
  return status;
}

// The status is dropped, so a failed read and a stored null binder look alike to the caller.
sp<IBinder> Parcel::readStrongBinder() const {
  sp<IBinder> binder;
  readStrongBinder(&binder);
  return binder;
}

status_t Parcel::readUniqueFileDescriptor(base::unique_fd* fd) const {
  int raw = -1;
  status_t status = KParcel_readParcelFileDescriptor(parcel_, &raw);
  // On success the descriptor previously held by `fd` is closed; on failure it is kept.
  if (status == OK) fd->reset(raw);
  return status;
}

status_t Parcel::readParcelable(Parcelable* value) const {
  int32_t marker = 0;
  status_t status = readInt32(&marker);
  if (status != OK) return status;
  // Any marker other than 1 is treated as a missing value, and `value` is not asked to read
  // anything.
  if (marker != 1) return UNEXPECTED_NULL;
  return value->readFromParcel(this);
}

// Produces a hex dump with 16 bytes per row, shown as four words followed by the printable text,
// and then one line per recorded object. It reads the core's buffer directly, so the read position
// does not move.
std::string Parcel::toString() const {
  const uint8_t* bytes = parcel_->data.data();
  const size_t size = parcel_->data.size();
  std::string out = "Parcel(";
  if (size == 0 && parcel_->objects.empty()) return out + "empty)";
  out += "\n";
  // snprintf returns the length it needed, not the length it stored. The formats used here stay
  // well below 128 characters, so that result can be used directly as the append length.
  char line[128];
  for (size_t row = 0; row < size; row += 16) {
    int n = snprintf(line, sizeof(line), "  0x%08zx:", row);
    out.append(line, static_cast<size_t>(n));
    std::string text;
    for (size_t word = row; word < row + 16; word += 4) {
      if (word >= size) {
        // One space plus eight digits, the width of a full word, so the text column lines up on a
        // short last row.
        out += "         ";
        continue;
      }
      // A trailing partial word is shown with the bytes it has.
      uint32_t value = 0;
      size_t have = std::min<size_t>(4, size - word);
      // Bytes are combined with the lowest address as the least significant: 01 02 00 00 prints as
      // 00000201.
      for (size_t i = 0; i < have; ++i) value |= static_cast<uint32_t>(bytes[word + i]) << (8 * i);
      n = snprintf(line, sizeof(line), " %0*x", static_cast<int>(have * 2), value);
      out.append(line, static_cast<size_t>(n));
      // Pads a partial word to full width. With 2 bytes left, 4 digits are printed and 4 spaces
      // follow.
      out.append(8 - have * 2, ' ');
      for (size_t i = 0; i < have; ++i) {
        uint8_t c = bytes[word + i];
        // Bytes outside printable ASCII appear as dots, which keeps control characters out of the
        // dump.
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      }
    }
    out += " '" + text + "'\n";
  }
  for (const binder::ParcelObject& object : parcel_->objects) {
    // The binder pointer decides the kind: an object without one is listed as a descriptor.
    int n = object.binder != nullptr
                ? snprintf(line, sizeof(line), "  object 0x%08x: binder\n",
                           static_cast<uint32_t>(object.offset))
                : snprintf(line, sizeof(line), "  object 0x%08x: fd\n",
                           static_cast<uint32_t>(object.offset));
    out.append(line, static_cast<size_t>(n));
  }
  return out + ")";
}

}  // namespace korvane
