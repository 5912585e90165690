// nkm-load-flood: opens CONNECTIONS connections to the crate server as fast as
// it can, some dropped at once, some after half a frame header, some after a
// Hello, and drops them all; then makes the program's search through the
// device libraries (server connection, crate list, crate connection, module
// types, module open, a port read) and exits 0 only when every step succeeds.
//   nkm-load-flood CONNECTIONS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nkm/wire/messages.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "server_port.h"

namespace {

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool Step(const char* what, int32_t result) {
  std::printf("%-22s %d\n", what, result);
  return result >= 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: nkm-load-flood CONNECTIONS\n");
    return 2;
  }
  const int connections = std::atoi(argv[1]);
  const uint16_t port = nkm::bench::ServerPortFromEnvironment();
  const std::vector<uint8_t> hello =
      nkm::wire::MakeFrame(nkm::wire::MessageType::kHello, 1,
                           nkm::wire::HelloRequest{1, 1, nkm::wire::ClientRole::kModuleClient});

  const auto start = std::chrono::steady_clock::now();
  int opened = 0;
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(port);
    if (fd < 0) continue;
    ++opened;
    if (i % 3 == 1) send(fd, hello.data(), nkm::wire::kHeaderSize / 2, MSG_NOSIGNAL);
    if (i % 3 == 2) send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    close(fd);
  }
  const double flood_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d of %d connections opened and dropped in %.3f s\n", opened, connections, flood_s);

  TCrateChannel channel;
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH] = {};
  uint16_t codes[NKM_SLOT_COUNT] = {};
  NKM_Init(&channel);
  bool ok = Step("NKM_Open", NKM_Open(&channel)) &&
            Step("NKM_GetCrates", NKM_GetCrates(&channel, serials)) &&
            Step("NKM_Close", NKM_Close(&channel));
  int slot = 0;
  if (ok) {
    NKM_Init(&channel);
    std::memcpy(channel.CrateSerial, serials[0], NKM_SERIAL_LENGTH);
    ok = Step("NKM_Open crate", NKM_Open(&channel)) &&
         Step("NKM_GetCrateModules", NKM_GetCrateModules(&channel, codes));
    for (int i = 0; i < NKM_SLOT_COUNT && slot == 0; ++i) {
      if (codes[i] == NKM_CODE_NKM7) slot = i + 1;
    }
  }
  if (ok && slot != 0) {
    TModuleRecord module;
    NKM7_Init(&module);
    uint32_t word = 0;
    ok = Step("NKM7_Open",
              NKM7_Open(&module, channel.ServerAddress, channel.ServerPort, serials[0], slot)) &&
         Step("NKM7_Config", NKM7_Config(&module)) &&
         Step("NKM7_ReadPort", NKM7_ReadPort(&module, &word));
    NKM7_Close(&module);
  }
  NKM_Close(&channel);
  std::printf("search after the flood: %s\n", ok && slot != 0 ? "works" : "FAILED");
  return ok && slot != 0 ? 0 : 1;
}
