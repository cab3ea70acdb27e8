// The table-of-operations face of the binder stand-in: what bindings
// generated in this style include.
#pragma once

#include "binder_safe/binder_class.h"
#include "binder_safe/objects.h"
#include "binder_safe/parcelable_holder.h"
#include "binder_safe/status.h"
#include "binder_safe/transaction.h"
#include "binder_safe/wire.h"
