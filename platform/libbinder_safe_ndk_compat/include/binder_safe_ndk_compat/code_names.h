// The code-to-name registration of binder classes, for bindings whose
// classes always carry their method names. A platform without the
// registration call simply gets no names.
#pragma once

#include <stddef.h>

#include <korvane/binder_ibinder.h>

namespace binder_safe_ndk_compat {

// Registers `names` with `cls`: entry i names transaction code i + 1.
void set_transaction_code_to_function_name_map(KIBinder_Class* cls, const char* const* names,
                                               size_t count);

}  // namespace binder_safe_ndk_compat
