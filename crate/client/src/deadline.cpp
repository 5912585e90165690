#include "nkm/client/deadline.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace nkm::client {

namespace {

constexpr std::chrono::milliseconds kDefaultRequestTimeout{3000};
constexpr long kMaxRequestTimeoutMs = 600000;

}  // namespace

std::chrono::milliseconds RequestTimeout() {
  const char* text = std::getenv("NKM_TIMEOUT_MS");
  if (text == nullptr) return kDefaultRequestTimeout;
  long ms = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, ms);
  if (error != std::errc() || last != end || ms < 1 || ms > kMaxRequestTimeoutMs) {
    return kDefaultRequestTimeout;
  }
  return std::chrono::milliseconds(ms);
}

int PollTimeoutMs(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  constexpr long long kMaxPollMs = 1 << 30;
  return static_cast<int>(left.count() < kMaxPollMs ? left.count() : kMaxPollMs);
}

}  // namespace nkm::client
