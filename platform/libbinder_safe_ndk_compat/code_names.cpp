/*
 * Passes a class's transaction-code names to the binder runtime when the platform provides the
 * call, and otherwise does nothing.
 */
#include "binder_safe_ndk_compat/code_names.h"

// Bound weakly: older platforms lack the call.
#pragma weak KIBinder_Class_setTransactionCodeToFunctionNameMap

namespace binder_safe_ndk_compat {

void set_transaction_code_to_function_name_map(KIBinder_Class* cls, const char* const* names,
                                               size_t count) {
  // An unresolved weak symbol has a null address, so calling it untested would crash.
  if (&KIBinder_Class_setTransactionCodeToFunctionNameMap == nullptr) return;
  KIBinder_Class_setTransactionCodeToFunctionNameMap(cls, const_cast<const char**>(names), count);
}

}  // namespace binder_safe_ndk_compat
