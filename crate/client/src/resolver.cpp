#include "nkm/client/resolver.h"

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "nkm/client/quiet_thread.h"
#include "nkmapi.h"

namespace nkm::client {

namespace {

std::atomic<int> abandoned_lookups{0};

// Shared by the caller and the lookup's thread, so either may go first.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int status = 0;
  std::vector<ResolvedAddress> addresses;
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress resolved{};
    std::memcpy(&resolved.address, entry->ai_addr, entry->ai_addrlen);
    resolved.length = entry->ai_addrlen;
    addresses.push_back(resolved);
  }
  if (found != nullptr) ::freeaddrinfo(found);
  const std::lock_guard lock(lookup->mutex);
  lookup->status = status;
  lookup->addresses = std::move(addresses);
  lookup->done = true;
  if (lookup->abandoned) --abandoned_lookups;
  lookup->done_cv.notify_all();
}

}  // namespace

int32_t Resolve(const std::string& host, uint16_t port, Deadline deadline,
                std::vector<ResolvedAddress>& addresses) {
  if (abandoned_lookups.load() >= kMaxAbandonedLookups) return NKM_ERR_UNRESOLVED;
  auto lookup = std::make_shared<Lookup>();
  QuietThread([lookup, host, port] { RunLookup(lookup, host, port); }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    ++abandoned_lookups;
    return NKM_ERR_UNRESOLVED;
  }
  if (lookup->status != 0 || lookup->addresses.empty()) return NKM_ERR_UNRESOLVED;
  addresses = std::move(lookup->addresses);
  return NKM_OK;
}

}  // namespace nkm::client
