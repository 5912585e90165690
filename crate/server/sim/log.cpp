/*
 * Formats a log line from a single clock reading, so that its UTC time and its milliseconds belong
 * to the same instant.
 */
#include "sim/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace nkm::server {

void Log::Line(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "%02d:%02d:%02d.%03d %.*s\n", utc.tm_hour, utc.tm_min, utc.tm_sec,
               static_cast<int>(ms.count()), static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace nkm::server
