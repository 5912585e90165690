// The benchmark process's own CPU time, every thread of it: what the figures
// set against the words moved.
#pragma once

#include <sys/resource.h>

namespace nkm::bench {

inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace nkm::bench
