// The whole binder C API.
#pragma once

#include <korvane/binder_ibinder.h>
#include <korvane/binder_manager.h>
#include <korvane/binder_parcel.h>
#include <korvane/binder_status.h>
#include <korvane/persistable_bundle.h>
