/*
 * Holds the process-wide logging state and forwards enabled records to the platform log.
 * InitPlatformLogger fills that state once; Write then reads the tag without a lock, relying on
 * the release store and acquire load of installed to make it visible.
 */
#include "korvane-logging/logging.h"

#include <atomic>
#include <mutex>
#include <string>

#include "log/log.h"

namespace korvane::logging {
namespace {

struct Backend {
  std::once_flag once;
  std::atomic<bool> installed{false};
  std::string tag;
  bool has_tag = false;
  std::atomic<int> max_level{static_cast<int>(Level::Off)};
};

Backend& State() {
  static Backend* backend = new Backend();  // lives for the process
  return *backend;
}

int Priority(Level level) {
  switch (level) {
    case Level::Error: return KORVANE_LOG_ERROR;
    case Level::Warn: return KORVANE_LOG_WARN;
    case Level::Info: return KORVANE_LOG_INFO;
    case Level::Debug: return KORVANE_LOG_DEBUG;
    case Level::Trace: return KORVANE_LOG_VERBOSE;
    case Level::Off: break;
  }
  return KORVANE_LOG_UNKNOWN;
}

}  // namespace

bool InitPlatformLogger(std::optional<std::string_view> tag, Level max_level) {
  Backend& b = State();
  bool first = false;
  // Racing callers wait here until the winner finishes, and only the winner's own first becomes
  // true.
  std::call_once(b.once, [&] {
    if (tag.has_value()) {
      b.tag = std::string(*tag);
      b.has_tag = true;
    }
    b.max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
    // Stored last, so a thread that sees true also sees the finished tag and has_tag.
    b.installed.store(true, std::memory_order_release);
    first = true;
  });
  return first;
}

Level MaxLevel() { return static_cast<Level>(State().max_level.load(std::memory_order_relaxed)); }

void Write(Level level, std::string_view target, std::string_view message) {
  Backend& b = State();
  // Checks the level again because callers can reach Write without the KLOG macros.
  if (!Enabled(level) || !b.installed.load(std::memory_order_acquire)) return;
  if (b.has_tag) {
    std::string text;
    text.reserve(target.size() + 2 + message.size());
    text.append(target).append(": ").append(message);
    __korvane_log_write(Priority(level), b.tag.c_str(), text.c_str());
  } else {
    // A string_view need not end in a null byte, which c_str() supplies.
    std::string tag(target);
    std::string text(message);
    __korvane_log_write(Priority(level), tag.c_str(), text.c_str());
  }
}

}  // namespace korvane::logging
