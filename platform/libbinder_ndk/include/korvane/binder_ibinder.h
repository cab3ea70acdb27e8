// Binder classes, binder objects, references and transactions.
//
// A local binder is an object of this process made with KIBinder_new; its
// class's transact hook serves its transactions. A remote binder (a proxy)
// stands for an object of another process; its transactions go through a
// transport. Both are reference-counted: KIBinder_new and every function
// that returns a KIBinder* hand the caller one strong reference.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvane/binder_parcel.h>
#include <korvane/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
  FIRST_CALL_TRANSACTION = 0x00000001,
  LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
  FLAG_ONEWAY = 0x01,
};

typedef struct KIBinder_Class KIBinder_Class;
typedef struct KIBinder_Weak KIBinder_Weak;

// onCreate turns the `args` of KIBinder_new into the binder's user data;
// onDestroy gets that user data once, when the last strong reference goes.
typedef void* (*KIBinder_Class_onCreate)(void* args);
typedef void (*KIBinder_Class_onDestroy)(void* userData);
// Serves one transaction of a local binder. `in` is positioned after the
// interface token (already checked against the class descriptor); a status
// other than STATUS_OK makes the caller see that status and no reply.
typedef binder_status_t (*KIBinder_Class_onTransact)(KIBinder* binder, transaction_code_t code,
                                                     const KParcel* in, KParcel* out);
typedef binder_status_t (*KIBinder_onDump)(KIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*KIBinder_handleShellCommand)(KIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

// Makes a class. Null when the descriptor or a hook is null. Classes live
// for the whole process.
KIBinder_Class* KIBinder_Class_define(const char* interfaceDescriptor,
                                      KIBinder_Class_onCreate onCreate,
                                      KIBinder_Class_onDestroy onDestroy,
                                      KIBinder_Class_onTransact onTransact);
void KIBinder_Class_setOnDump(KIBinder_Class* clazz, KIBinder_onDump onDump);
void KIBinder_Class_setHandleShellCommand(KIBinder_Class* clazz,
                                          KIBinder_handleShellCommand handleShellCommand);
// Names the class's codes for diagnostics: names[i] is code
// FIRST_CALL_TRANSACTION + i. The strings are copied.
void KIBinder_Class_setTransactionCodeToFunctionNameMap(KIBinder_Class* clazz,
                                                        const char** transactionCodeToFunction,
                                                        size_t length);
const char* KIBinder_Class_getDescriptor(const KIBinder_Class* clazz);

// A new local binder of `clazz` whose user data is clazz->onCreate(args).
KIBinder* KIBinder_new(const KIBinder_Class* clazz, void* args);
void KIBinder_incStrong(KIBinder* binder);
void KIBinder_decStrong(KIBinder* binder);

// Weak references: they keep the binder's memory, not the object's life.
KIBinder_Weak* KIBinder_Weak_new(KIBinder* binder);
void KIBinder_Weak_delete(KIBinder_Weak* weakBinder);
// A new strong reference, or NULL when the object is gone.
KIBinder* KIBinder_Weak_promote(KIBinder_Weak* weakBinder);

// A local binder is associated with its own class only. A proxy without a
// class adopts `clazz` when the remote object's descriptor equals the
// class's; a proxy keeps the first class it adopted.
bool KIBinder_associateClass(KIBinder* binder, const KIBinder_Class* clazz);
// The binder's class, or NULL for a proxy that has adopted none.
const KIBinder_Class* KIBinder_getClass(KIBinder* binder);
// The user data of a local binder; NULL for a proxy.
void* KIBinder_getUserData(KIBinder* binder);
bool KIBinder_isRemote(const KIBinder* binder);
// False once the object behind a proxy is unreachable.
bool KIBinder_isAlive(const KIBinder* binder);
// STATUS_OK when the object answers.
binder_status_t KIBinder_ping(KIBinder* binder);

// Recorded on a local binder (see binder_test.h for the queries).
void KIBinder_markVintfStability(KIBinder* binder);
void KIBinder_setRequestingSid(KIBinder* binder, bool requestingSid);
void KIBinder_setInheritRt(KIBinder* binder, bool inheritRt);

// Makes `*in` a new request parcel holding the interface token of the
// binder's class. STATUS_INVALID_OPERATION when the binder has no class.
binder_status_t KIBinder_prepareTransaction(KIBinder* binder, KParcel** in);
// Sends `*in` (taken: it is deleted and `*in` set to NULL) with `code`
// (FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION) and `flags` (0 two-way,
// FLAG_ONEWAY one-way; anything else is STATUS_BAD_VALUE). On success `*out`
// is a new reply parcel positioned at 0 (empty for one-way calls); on
// failure `*out` is NULL. A one-way call to another process returns once it
// is queued; on a local binder every call runs the hook on this thread.
binder_status_t KIBinder_transact(KIBinder* binder, transaction_code_t code, KParcel** in,
                                  KParcel** out, binder_flags_t flags);
// Runs the class's dump hook of the object with a duplicate of `fd` (-1, or
// any negative value, reaches the hook as -1). STATUS_INVALID_OPERATION when
// the class has none.
binder_status_t KIBinder_dump(KIBinder* binder, int fd, const char** args, uint32_t numArgs);

// The identity of the process that sent the transaction this thread is
// serving, or this process's own identity outside a transaction. A call on a
// local binder runs on the caller's thread and leaves the identity as it
// was.
uid_t KIBinder_getCallingUid(void);
pid_t KIBinder_getCallingPid(void);

#ifdef __cplusplus
}  // extern "C"
#endif
