// Every writer line is kept, debug lines included, so that tests can read
// what the writer logged.
#include "korvane-logging/logging.h"

namespace {
const bool kLoggerInstalled =
    korvane::logging::InitPlatformLogger("hapticflow_jni", korvane::logging::Level::Debug);
}  // namespace
