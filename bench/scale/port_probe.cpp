// nkm7-port-probe: one module client that only reads a module's port, one
// NKM7_ReadPort every INTERVAL_MS, timing each call from request to answer.
//   nkm7-port-probe CRATE SLOT SECONDS INTERVAL_MS
// The module may be held by a streaming client meanwhile (its open answers
// -10 and works all the same). Prints one line of KEY=VALUE figures: the
// reads, the failed ones, the median, 99th percentile and largest round trip
// in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: nkm7-port-probe CRATE SLOT SECONDS INTERVAL_MS\n");
    return 2;
  }
  const int slot = std::atoi(argv[2]);
  const double length = std::atof(argv[3]);
  const int interval_ms = std::atoi(argv[4]);
  if (slot < 1 || slot > 16 || !(length > 0) || interval_ms < 0) {
    std::fprintf(stderr, "nkm7-port-probe: SLOT 1..16, SECONDS above 0, INTERVAL_MS from 0\n");
    return 2;
  }
  const char* port_text = std::getenv("NKM_SERVER_PORT");
  const auto port =
      static_cast<uint16_t>(port_text != nullptr ? std::atoi(port_text) : NKM_DEFAULT_SERVER_PORT);
  TModuleRecord module;
  NKM7_Init(&module);
  const int32_t open = NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port, argv[1], slot);
  if (open != NKM7_OK && open != NKM7_ERR_MODULE_BUSY) {
    std::printf("open=%d\n", open);
    return 1;
  }
  std::vector<double> trips;
  uint64_t failures = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(length);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t value = 0;
    const auto before = std::chrono::steady_clock::now();
    const int32_t status = NKM7_ReadPort(&module, &value);
    const auto after = std::chrono::steady_clock::now();
    if (status != NKM7_OK) {
      ++failures;
    } else {
      trips.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  NKM7_Close(&module);
  std::sort(trips.begin(), trips.end());
  const auto at = [&](double share) {
    return trips.empty() ? 0.0 : trips[static_cast<std::size_t>(share * (trips.size() - 1))];
  };
  std::printf("reads=%zu failures=%llu median_us=%.1f p99_us=%.1f max_us=%.1f\n", trips.size(),
              static_cast<unsigned long long>(failures), at(0.5), at(0.99),
              trips.empty() ? 0.0 : trips.back());
  return failures == 0 && !trips.empty() ? 0 : 1;
}
