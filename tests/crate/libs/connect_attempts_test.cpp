// The attempts to a name's addresses: one that never answers holds the next
// back only for its share of the time, one that refuses not at all, and the
// one deadline bounds them all. A listener whose backlog is full stands for
// the silent address: the system drops the SYNs it gets, as a host behind a
// filter that drops them does.
#include "nkm/client/connect_attempts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "nkmapi.h"

namespace nkm::client {
namespace {

using namespace std::chrono_literals;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ResolvedAddress LoopbackAt(uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ResolvedAddress address{};
  std::memcpy(&address.address, &peer, sizeof peer);
  address.length = sizeof peer;
  return address;
}

uint16_t PortOf(int fd, bool peer) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&bound), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return got == 0 ? ntohs(bound.sin_port) : 0;
}

// A loopback listener on a port of the system's choice.
int Listener(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const ResolvedAddress any = LoopbackAt(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any.address), any.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "no listener: " << std::strerror(errno);
  }
  return fd;
}

// A port nothing listens on: a listener's, closed.
uint16_t RefusingPort() {
  const Descriptor listener(Listener(1));
  return PortOf(listener.get(), false);
}

struct Fixture {
  Descriptor server{Listener(16)};
  Descriptor silent{Listener(0)};
  // Fills the silent listener's queue of one, never accepted.
  Descriptor filler{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fixture() {
    const ResolvedAddress full = LoopbackAt(PortOf(silent.get(), false));
    EXPECT_EQ(
        ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&full.address), full.length), 0);
  }
  ResolvedAddress Server() const { return LoopbackAt(PortOf(server.get(), false)); }
  ResolvedAddress Silent() const { return LoopbackAt(PortOf(silent.get(), false)); }
};

struct Outcome {
  int32_t result;
  uint16_t peer_port;  // 0 without a connection
  Clock::duration took;
};

Outcome Attempt(const std::vector<ResolvedAddress>& addresses, std::chrono::milliseconds timeout) {
  const Deadline start = Clock::now();
  int32_t result = 1;
  const Descriptor fd(ConnectFirstOf(addresses, start + timeout, result));
  return {result, fd.get() >= 0 ? PortOf(fd.get(), true) : uint16_t{0}, Clock::now() - start};
}

TEST(ConnectAttempts, AnAddressThatNeverAnswersHoldsTheNextBackOnlyForItsShare) {
  const Fixture fixture;
  const uint16_t server_port = PortOf(fixture.server.get(), false);
  const std::vector<ResolvedAddress> silent_first = {fixture.Silent(), fixture.Server()};
  const Outcome outcome = Attempt(silent_first, 20s);
  EXPECT_EQ(outcome.result, NKM_OK);
  EXPECT_EQ(outcome.peer_port, server_port);
  // Its share is at most 250 ms; far less than the time-out, whatever the load.
  EXPECT_LT(outcome.took, 10s);

  // More silent ones than may be in flight at once: each still gets its turn.
  std::vector<ResolvedAddress> many(kMaxPendingAttempts + 3, fixture.Silent());
  many.push_back(fixture.Server());
  const Outcome past_the_cap = Attempt(many, 30s);
  EXPECT_EQ(past_the_cap.result, NKM_OK);
  EXPECT_EQ(past_the_cap.peer_port, server_port);
  EXPECT_LT(past_the_cap.took, 20s);
}

TEST(ConnectAttempts, EachOutcomeOfTheAddresses) {
  const Fixture fixture;
  const uint16_t server_port = PortOf(fixture.server.get(), false);
  const ResolvedAddress refusing = LoopbackAt(RefusingPort());
  struct Case {
    const char* what;
    std::vector<ResolvedAddress> addresses;
    int32_t result;
    bool reaches_server;
  };
  const std::vector<Case> cases = {
      {"the server alone", {fixture.Server()}, NKM_OK, true},
      {"a refusing one first", {refusing, fixture.Server()}, NKM_OK, true},
      {"every one refuses", {refusing, refusing}, NKM_ERR_CONNECT, false},
      {"none at all", {}, NKM_ERR_NO_RESOURCES, false},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Attempt(c.addresses, 20s);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.peer_port, c.reaches_server ? server_port : 0) << c.what;
    EXPECT_LT(outcome.took, 10s) << c.what << ": a refusal is not waited out";
  }
}

TEST(ConnectAttempts, TheOneDeadlineBoundsThemAll) {
  const Fixture fixture;
  const ResolvedAddress refusing = LoopbackAt(RefusingPort());
  for (const auto& addresses :
       {std::vector{fixture.Silent()}, std::vector{fixture.Silent(), fixture.Silent(), refusing}}) {
    const Outcome outcome = Attempt(addresses, 600ms);
    EXPECT_EQ(outcome.result, NKM_ERR_TIMEOUT);
    EXPECT_EQ(outcome.peer_port, 0);
    EXPECT_GE(outcome.took, 600ms) << "given up before the deadline";
    EXPECT_LT(outcome.took, 5s) << "waited past the deadline";
  }
}

}  // namespace
}  // namespace nkm::client
