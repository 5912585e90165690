// Where the crate server listens when nobody says otherwise: on loopback only,
// said so in its start-up line, and out of reach on this host's other
// addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server_process.h"

namespace {

using nkm::test::ServerProcess;

// IPv4 only. The list is empty when the interfaces cannot be read or the host has loopback alone,
// and the test's loop then checks nothing.
std::vector<in_addr> NonLoopbackAddresses() {
  std::vector<in_addr> Found;
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0) return Found;
  for (ifaddrs* Each = List; Each != nullptr; Each = Each->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
    if (Each->ifa_addr == nullptr || Each->ifa_addr->sa_family != AF_INET) continue;
    const in_addr Address = reinterpret_cast<const sockaddr_in*>(Each->ifa_addr)->sin_addr;
    if ((ntohl(Address.s_addr) >> 24) != 127) Found.push_back(Address);
  }
  freeifaddrs(List);
  return Found;
}

bool Connects(in_addr Address, uint16_t Port) {
  const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Peer{};
  Peer.sin_family = AF_INET;
  Peer.sin_addr = Address;
  Peer.sin_port = htons(Port);
  const bool Connected = connect(Socket, reinterpret_cast<sockaddr*>(&Peer), sizeof Peer) == 0;
  close(Socket);
  return Connected;
}

TEST(ServerListen, BindsLoopbackByDefaultAndSaysSo) {
  ServerProcess Server;
  ASSERT_TRUE(Server.Start()) << Server.error();
  EXPECT_TRUE(Server.startup_line().starts_with(
      "nkm-crate-server listening on 127.0.0.1:" + std::to_string(Server.port()) +
      " (this host only)"))
      << Server.startup_line();

  in_addr Loopback{htonl(INADDR_LOOPBACK)};
  // Shows that the port accepts connections at all; without this, the failed connects below would
  // prove nothing.
  EXPECT_TRUE(Connects(Loopback, Server.port()));
  for (const in_addr Address : NonLoopbackAddresses()) {
    EXPECT_FALSE(Connects(Address, Server.port())) << inet_ntoa(Address);
  }
}

}  // namespace
