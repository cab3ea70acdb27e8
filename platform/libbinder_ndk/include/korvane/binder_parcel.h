// Parcels: the one byte form that every binding style reads and writes.
//
// Every face of the binder stand-in (this C API, the ndk:: header layer,
// korvane::Parcel and the table-of-operations layer) writes through these
// functions, so all of them share one wire form by construction.
//
// Wire form
// ---------
// A parcel is a byte buffer plus a table of objects (descriptors and
// binders) recorded beside it at the offsets where they were written.
// One data position serves reads and writes; a write at the end grows the
// data, a write before the end overwrites (and drops any object it covers).
//
//   int32, uint32, float     4 bytes, little-endian
//   int64, uint64, double    8 bytes, little-endian, no extra alignment
//   bool, byte, char         4 bytes each (as an int32: 0/1, sign-extended
//                            byte, zero-extended 16-bit unit)
//   string                   int32 byte length of the UTF-8 text (-1: null),
//                            then the bytes and one NUL, zero-padded to a
//                            multiple of 4. UTF-16 entry points of the other
//                            faces convert to and from this form.
//   arrays                   int32 count (-1: null), then the elements:
//                            int32/float/bool/char 4 bytes each, int64/double
//                            8 bytes each, byte arrays packed and zero-padded
//                            to a multiple of 4, strings each in string form.
//   parcelable array         int32 count (-1: null), then whatever the
//                            element writer writes for each index.
//   file descriptor          int32 -1 for null; otherwise int32 1 plus a
//                            descriptor object recorded at that word.
//   strong binder            int32 0 for null; otherwise int32 1 plus a
//                            binder object recorded at that word.
//   status header            int32 exception code; unless EX_NONE, followed
//                            by the message (string form, empty if none) and
//                            an int32: the service-specific error for
//                            EX_SERVICE_SPECIFIC, the transport status for
//                            EX_TRANSACTION_FAILED, else 0.
//   interface token          the class descriptor in string form, first in
//                            every request (KIBinder_prepareTransaction).
//
// Objects can only be made by the object writers: reading a descriptor or a
// binder at a word where none was written is STATUS_BAD_TYPE, so plain bytes
// never forge one. A written descriptor is duplicated into the parcel (the
// writer keeps its own); each read hands the reader a fresh close-on-exec
// duplicate that the reader owns; the parcel closes its own copies when it is
// reset, deleted or overwritten.
//
// Reads from a peer are bounded: reading past the data is
// STATUS_NOT_ENOUGH_DATA; a count or length is checked against the bytes
// that remain (each element needs at least its wire size, parcelable and
// string elements at least 4 bytes) before any allocator or element callback
// runs; a count below -1 is STATUS_BAD_VALUE. A failed read leaves the
// position where the failure was found.
//
// A parcel is used by one thread at a time. Reads take a const parcel: they
// move only the data position.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#include <korvane/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KParcel KParcel;
typedef struct KIBinder KIBinder;

KParcel* KParcel_create(void);
// Closes the parcel's descriptor copies and releases its binders.
void KParcel_delete(KParcel* parcel);
// Empties the parcel (data, objects, position).
binder_status_t KParcel_reset(KParcel* parcel);
int32_t KParcel_getDataSize(const KParcel* parcel);
int32_t KParcel_getDataPosition(const KParcel* parcel);
// Any position from 0 to the data size; anything else is STATUS_BAD_VALUE
// and leaves the position unchanged.
binder_status_t KParcel_setDataPosition(const KParcel* parcel, int32_t position);
// Writes `size` bytes of `from` starting at `start` into `to` at its data
// position, with the objects inside that range (descriptors duplicated,
// binders referenced). A range outside `from`'s data, or one that cuts an
// object in two, is STATUS_BAD_VALUE and writes nothing.
binder_status_t KParcel_appendFrom(const KParcel* from, KParcel* to, int32_t start, int32_t size);

binder_status_t KParcel_writeInt32(KParcel* parcel, int32_t value);
binder_status_t KParcel_writeUint32(KParcel* parcel, uint32_t value);
binder_status_t KParcel_writeInt64(KParcel* parcel, int64_t value);
binder_status_t KParcel_writeUint64(KParcel* parcel, uint64_t value);
binder_status_t KParcel_writeFloat(KParcel* parcel, float value);
binder_status_t KParcel_writeDouble(KParcel* parcel, double value);
binder_status_t KParcel_writeBool(KParcel* parcel, bool value);
binder_status_t KParcel_writeByte(KParcel* parcel, int8_t value);
binder_status_t KParcel_writeChar(KParcel* parcel, char16_t value);

binder_status_t KParcel_readInt32(const KParcel* parcel, int32_t* value);
binder_status_t KParcel_readUint32(const KParcel* parcel, uint32_t* value);
binder_status_t KParcel_readInt64(const KParcel* parcel, int64_t* value);
binder_status_t KParcel_readUint64(const KParcel* parcel, uint64_t* value);
binder_status_t KParcel_readFloat(const KParcel* parcel, float* value);
binder_status_t KParcel_readDouble(const KParcel* parcel, double* value);
binder_status_t KParcel_readBool(const KParcel* parcel, bool* value);
binder_status_t KParcel_readByte(const KParcel* parcel, int8_t* value);
binder_status_t KParcel_readChar(const KParcel* parcel, char16_t* value);

// Strings. `length` is the UTF-8 byte length; a null string is (NULL, -1).
// The text is not checked here: the layers that promise UTF-8 check it.
binder_status_t KParcel_writeString(KParcel* parcel, const char* string, int32_t length);
// Called once per string read: `length` is the byte length plus one (room
// for the NUL), or -1 for a null string (then `*buffer` may stay NULL).
// Returning false (or a NULL buffer for a non-null string) fails the read
// with STATUS_NO_MEMORY.
typedef bool (*KParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
binder_status_t KParcel_readString(const KParcel* parcel, void* stringData,
                                   KParcel_stringAllocator allocator);

// Primitive arrays. A null array is (NULL, -1). The allocator is called once
// with the count (-1 for null; then `*outBuffer` may stay NULL) after the
// count has been checked against the remaining bytes; returning false (or a
// NULL buffer for a count above 0) fails the read with STATUS_NO_MEMORY.
typedef bool (*KParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
typedef bool (*KParcel_uint32ArrayAllocator)(void* arrayData, int32_t length, uint32_t** outBuffer);
typedef bool (*KParcel_int64ArrayAllocator)(void* arrayData, int32_t length, int64_t** outBuffer);
typedef bool (*KParcel_uint64ArrayAllocator)(void* arrayData, int32_t length, uint64_t** outBuffer);
typedef bool (*KParcel_floatArrayAllocator)(void* arrayData, int32_t length, float** outBuffer);
typedef bool (*KParcel_doubleArrayAllocator)(void* arrayData, int32_t length, double** outBuffer);
typedef bool (*KParcel_charArrayAllocator)(void* arrayData, int32_t length, char16_t** outBuffer);
typedef bool (*KParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);

binder_status_t KParcel_writeInt32Array(KParcel* parcel, const int32_t* arrayData, int32_t length);
binder_status_t KParcel_writeUint32Array(KParcel* parcel, const uint32_t* arrayData, int32_t length);
binder_status_t KParcel_writeInt64Array(KParcel* parcel, const int64_t* arrayData, int32_t length);
binder_status_t KParcel_writeUint64Array(KParcel* parcel, const uint64_t* arrayData, int32_t length);
binder_status_t KParcel_writeFloatArray(KParcel* parcel, const float* arrayData, int32_t length);
binder_status_t KParcel_writeDoubleArray(KParcel* parcel, const double* arrayData, int32_t length);
binder_status_t KParcel_writeCharArray(KParcel* parcel, const char16_t* arrayData, int32_t length);
binder_status_t KParcel_writeByteArray(KParcel* parcel, const int8_t* arrayData, int32_t length);

binder_status_t KParcel_readInt32Array(const KParcel* parcel, void* arrayData,
                                       KParcel_int32ArrayAllocator allocator);
binder_status_t KParcel_readUint32Array(const KParcel* parcel, void* arrayData,
                                        KParcel_uint32ArrayAllocator allocator);
binder_status_t KParcel_readInt64Array(const KParcel* parcel, void* arrayData,
                                       KParcel_int64ArrayAllocator allocator);
binder_status_t KParcel_readUint64Array(const KParcel* parcel, void* arrayData,
                                        KParcel_uint64ArrayAllocator allocator);
binder_status_t KParcel_readFloatArray(const KParcel* parcel, void* arrayData,
                                       KParcel_floatArrayAllocator allocator);
binder_status_t KParcel_readDoubleArray(const KParcel* parcel, void* arrayData,
                                        KParcel_doubleArrayAllocator allocator);
binder_status_t KParcel_readCharArray(const KParcel* parcel, void* arrayData,
                                      KParcel_charArrayAllocator allocator);
binder_status_t KParcel_readByteArray(const KParcel* parcel, void* arrayData,
                                      KParcel_byteArrayAllocator allocator);

// Bool arrays go through element callbacks (a bool array may be packed).
typedef bool (*KParcel_boolArrayAllocator)(void* arrayData, int32_t length);
typedef bool (*KParcel_boolArrayGetter)(const void* arrayData, size_t index);
typedef void (*KParcel_boolArraySetter)(void* arrayData, size_t index, bool value);
binder_status_t KParcel_writeBoolArray(KParcel* parcel, const void* arrayData, int32_t length,
                                       KParcel_boolArrayGetter getter);
binder_status_t KParcel_readBoolArray(const KParcel* parcel, void* arrayData,
                                      KParcel_boolArrayAllocator allocator,
                                      KParcel_boolArraySetter setter);

// String arrays. The getter gives element `index` and its byte length
// (NULL and -1 for a null element). On reading, the array allocator gets the
// count (-1: null array), then the element allocator is called per element
// like KParcel_stringAllocator.
typedef const char* (*KParcel_stringArrayElementGetter)(const void* arrayData, size_t index,
                                                        int32_t* outLength);
typedef bool (*KParcel_stringArrayAllocator)(void* arrayData, int32_t length);
typedef bool (*KParcel_stringArrayElementAllocator)(void* arrayData, size_t index, int32_t length,
                                                    char** buffer);
binder_status_t KParcel_writeStringArray(KParcel* parcel, const void* arrayData, int32_t length,
                                         KParcel_stringArrayElementGetter getter);
binder_status_t KParcel_readStringArray(const KParcel* parcel, void* arrayData,
                                        KParcel_stringArrayAllocator allocator,
                                        KParcel_stringArrayElementAllocator elementAllocator);

// Parcelable arrays: the count, then one element writer/reader call per
// index. The allocator gets the count (-1: null array) after it has been
// checked against the remaining bytes (4 per element at least); returning
// false fails the read with STATUS_NO_MEMORY. The first failing element
// call ends the read or write with its status.
typedef binder_status_t (*KParcel_writeParcelableElement)(KParcel* parcel, const void* arrayData,
                                                          size_t index);
typedef binder_status_t (*KParcel_readParcelableElement)(const KParcel* parcel, void* arrayData,
                                                         size_t index);
typedef bool (*KParcel_parcelableArrayAllocator)(void* arrayData, int32_t length);
binder_status_t KParcel_writeParcelableArray(KParcel* parcel, const void* arrayData,
                                             int32_t length,
                                             KParcel_writeParcelableElement elementWriter);
binder_status_t KParcel_readParcelableArray(const KParcel* parcel, void* arrayData,
                                            KParcel_parcelableArrayAllocator allocator,
                                            KParcel_readParcelableElement elementReader);

// File descriptors. Writing -1 writes a null descriptor; other negative
// values are STATUS_BAD_VALUE, a descriptor that is not open too. Reading
// gives -1 for null, else a new close-on-exec descriptor the caller owns.
binder_status_t KParcel_writeParcelFileDescriptor(KParcel* parcel, int fd);
binder_status_t KParcel_readParcelFileDescriptor(const KParcel* parcel, int* fd);

// Binders. NULL writes a null binder. Reading gives NULL or a binder with
// one strong reference that the caller owns (KIBinder_decStrong). A binder
// that crossed a remote transport arrives as this process's view of it: the
// local object when it lives here, else the one proxy of that object.
binder_status_t KParcel_writeStrongBinder(KParcel* parcel, KIBinder* binder);
binder_status_t KParcel_readStrongBinder(const KParcel* parcel, KIBinder** binder);

// Reply status header (form above). Reading gives a new status that the
// caller deletes.
binder_status_t KParcel_writeStatusHeader(KParcel* parcel, const KStatus* status);
binder_status_t KParcel_readStatusHeader(const KParcel* parcel, KStatus** status);

#ifdef __cplusplus
}  // extern "C"
#endif
