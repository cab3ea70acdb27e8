// Shared by the flag tests: the lazy libraries log through the logging
// facade, which writes nothing until a back end is installed. Without a tag
// each record's target (the library's module name) is its log tag.
#pragma once

#include <optional>

#include "korvane-logging/logging.h"

namespace flags_test {

inline const bool kLoggerInstalled =
    korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Info);

}  // namespace flags_test
