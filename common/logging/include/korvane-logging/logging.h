// The logging facade: records with a level, a target (the module that logs)
// and a message, filtered by one process-wide maximum level and written by
// the platform-log back end.
//
// The back end is installed once per process; later installs leave the first
// in place. With a tag, a record goes to the platform log under that tag as
// "TARGET: MESSAGE"; without one, the target is the tag and the message is
// written as it is. Before any install every record is dropped.
//
//   korvane::logging::InitPlatformLogger("hapticflow_jni", Level::Info);
//   KLOG_ERROR("hapticflow_jni::jni", "nativeInit: bad ring size {}", size);
#pragma once

#include <optional>
#include <string_view>

#include "korvane-format/format.h"

namespace korvane::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the platform-log back end with an optional tag and the process
// maximum level. Returns false (changing nothing) when one is installed.
bool InitPlatformLogger(std::optional<std::string_view> tag, Level max_level);

// The maximum level in force (Off before any install).
Level MaxLevel();

inline bool Enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(MaxLevel());
}

// Writes one record when its level is enabled.
void Write(Level level, std::string_view target, std::string_view message);

}  // namespace korvane::logging

#define KLOG(level, target, ...)                                                        \
  do {                                                                                  \
    if (::korvane::logging::Enabled(level)) {                                           \
      ::korvane::logging::Write(level, target, ::korvane::fmt::format(__VA_ARGS__));   \
    }                                                                                   \
  } while (0)

#define KLOG_ERROR(target, ...) KLOG(::korvane::logging::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::korvane::logging::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::korvane::logging::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::korvane::logging::Level::Debug, target, __VA_ARGS__)
