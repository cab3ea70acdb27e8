// The service's log lines as "L target: message", captured for a test.
#pragma once

#include <string>
#include <vector>

#include "korvane-logging/logging.h"
#include "log/log.h"
#include "log/log_test.h"

namespace usbmtp_service::testing {

class ServiceLog {
 public:
  // The hosting program's set-up: Info and above, each target its own tag.
  ServiceLog() { korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Info); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      const char level = r.prio == KORVANE_LOG_ERROR  ? 'E'
                         : r.prio == KORVANE_LOG_WARN ? 'W'
                         : r.prio == KORVANE_LOG_INFO ? 'I'
                                                      : '?';
      out.push_back(std::string(1, level) + " " + r.tag + ": " + r.message);
    }
    return out;
  }
  void clear() { capture_.clear(); }

 private:
  korvane::logtest::LogCapture capture_;
};

}  // namespace usbmtp_service::testing
