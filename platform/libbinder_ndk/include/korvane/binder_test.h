// Test hooks of the binder stand-in. Never included by a deliverable.
//
// Loopback processes: the loopback transport stands in for other processes
// inside this one. Each thread acts as one process (the real one, 0, unless
// a test says otherwise); a binder made with KIBinder_new belongs to the
// process its creating thread acts as; a binder that reaches another process
// (through a parcel, the service manager or KBinderTest_viewFrom) becomes a
// proxy there. Each process serves incoming calls on its own binder threads.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvane/binder_ibinder.h>
#include <korvane/binder_parcel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KBinderProcess;

// A new loopback process (never 0). Its identity defaults to this process's
// uid and a made-up pid of its own.
KBinderProcess KBinderTest_newProcess(void);
// Makes the calling thread act as `process`; returns the previous one.
KBinderProcess KBinderTest_enterProcess(KBinderProcess process);
KBinderProcess KBinderTest_currentProcess(void);
// The uid and pid that calls sent by `process` carry.
void KBinderTest_setIdentity(KBinderProcess process, uid_t uid, pid_t pid);
// Ends a loopback process (never the real one): calls to its objects fail
// with STATUS_DEAD_OBJECT, queued one-way calls are dropped, its proxies
// report not alive, and the service manager no longer hands out its services.
void KBinderTest_killProcess(KBinderProcess process);
// `binder` as seen from `process` (a new strong reference): the object
// itself when it lives there, else that process's proxy of it.
KIBinder* KBinderTest_viewFrom(KIBinder* binder, KBinderProcess process);

// Recorded binder settings.
bool KBinderTest_isVintfStable(const KIBinder* binder);
bool KBinderTest_getRequestingSid(const KIBinder* binder);
bool KBinderTest_getInheritRt(const KIBinder* binder);
// The name registered for `code`, or NULL.
const char* KBinderTest_getFunctionName(const KIBinder_Class* clazz, transaction_code_t code);

// Runs the class's shell-command hook of the object (through its transport,
// like KIBinder_dump), with duplicates of the three descriptors (-1 for a
// negative one). STATUS_INVALID_OPERATION when the class has none.
binder_status_t KBinderTest_shellCommand(KIBinder* binder, int in, int out, int err,
                                         const char** argv, uint32_t argc);

// Forgets every registered and declared service.
void KServiceManagerTest_reset(void);

// Parcel shaping for hostile-input tests and fuzzers: replace the data
// (dropping every object), or record an object at a 4-byte word inside the
// data (a descriptor duplicated from `fd`, or `binder` when `fd` is -1).
// STATUS_BAD_VALUE when the word is outside the data or overlaps an object.
binder_status_t KParcelTest_setData(KParcel* parcel, const uint8_t* data, size_t size);
binder_status_t KParcelTest_addObject(KParcel* parcel, int32_t offset, int fd, KIBinder* binder);
// Number of objects recorded in the parcel.
size_t KParcelTest_objectCount(const KParcel* parcel);

#ifdef __cplusplus
}  // extern "C"
#endif
