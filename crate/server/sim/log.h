// The server's log: one line per connect, disconnect, fired fault and closed
// misbehaving client, on stderr with the time of day, flushed at once so a
// test reading the log sees each line as it happens.
#pragma once

#include <string_view>

namespace nkm::server {

class Log {
 public:
  virtual ~Log() = default;
  virtual void Line(std::string_view text);
};

// Drops every line: for the fuzz target and unit tests that need no log.
class SilentLog : public Log {
 public:
  void Line(std::string_view) override {}
};

}  // namespace nkm::server
