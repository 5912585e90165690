// nkm-loopback-limit: the machine's own ceiling for what the crate server
// streams: PAIRS plain writers, each sending one ready-made stream-block frame
// (BLOCK_WORDS words) over and over to a plain reader over loopback TCP, every
// pair on two threads of its own, for SECONDS. No generation, no framing, no
// check: only the kernel's copy, with the block sizes the server writes.
//   nkm-loopback-limit PAIRS SECONDS [BLOCK_WORDS]
// Prints one line of KEY=VALUE figures: the words/s all readers took in (the
// words the frames they read carry), and the process's CPU time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "nkm/wire/messages.h"
#include "process_cpu.h"

namespace {

// A connected pair of loopback sockets: {writer, reader}; {-1, -1} on failure.
std::pair<int, int> ConnectedPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    return {-1, -1};
  }
  const int reader = socket(AF_INET, SOCK_STREAM, 0);
  if (reader < 0 || connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(listener);
    if (reader >= 0) close(reader);
    return {-1, -1};
  }
  const int writer = accept(listener, nullptr, nullptr);
  close(listener);
  const int one = 1;
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {writer, reader};
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: nkm-loopback-limit PAIRS SECONDS [BLOCK_WORDS]\n");
    return 2;
  }
  const int pairs = std::atoi(argv[1]);
  const double length = std::atof(argv[2]);
  const auto block_words = static_cast<uint32_t>(
      argc == 4 ? std::atoi(argv[3]) : static_cast<int>(nkm::wire::kMaxStreamBlockWords));
  if (pairs < 1 || pairs > 512 || !(length > 0) || block_words < 1 ||
      block_words > nkm::wire::kMaxStreamBlockWords) {
    std::fprintf(stderr, "nkm-loopback-limit: PAIRS 1..512, SECONDS above 0, BLOCK_WORDS 1..%u\n",
                 nkm::wire::kMaxStreamBlockWords);
    return 2;
  }
  const std::size_t frame_bytes =
      nkm::wire::kHeaderSize + nkm::wire::StreamBlockPayloadLength(block_words);
  const std::vector<uint8_t> frame(frame_bytes, 0x5A);

  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> read_bytes(static_cast<std::size_t>(pairs));
  std::vector<std::thread> threads;
  std::vector<int> descriptors;
  for (int i = 0; i < pairs; ++i) {
    // Plain names rather than a structured binding: the lambdas below capture
    // them, which Clang before 16 refuses for a binding.
    const std::pair<int, int> pair = ConnectedPair();
    const int writer = pair.first;
    const int reader = pair.second;
    if (writer < 0) {
      std::fprintf(stderr, "nkm-loopback-limit: cannot connect a loopback pair\n");
      return 1;
    }
    descriptors.push_back(writer);
    descriptors.push_back(reader);
    threads.emplace_back([&, writer] {
      while (!stop) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
          const ssize_t n = send(writer, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
      }
    });
    threads.emplace_back([&, reader, i] {
      std::vector<uint8_t> buffer(frame_bytes);
      for (;;) {
        const ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        read_bytes[static_cast<std::size_t>(i)] += static_cast<uint64_t>(n);
      }
    });
  }
  const double cpu_before = nkm::bench::ProcessCpuSeconds();
  uint64_t bytes_before = 0;
  for (auto& bytes : read_bytes) bytes_before += bytes;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(length));
  uint64_t bytes = 0;
  for (auto& counted : read_bytes) bytes += counted;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = nkm::bench::ProcessCpuSeconds() - cpu_before;
  stop = true;
  for (int fd : descriptors) shutdown(fd, SHUT_RDWR);
  for (std::thread& thread : threads) thread.join();
  for (int fd : descriptors) close(fd);
  const double words =
      static_cast<double>(bytes - bytes_before) / static_cast<double>(frame_bytes) * block_words;
  std::printf("pairs=%d words_per_second=%.0f seconds=%.3f cpu_seconds=%.3f\n", pairs,
              words / elapsed, elapsed, cpu);
  return 0;
}
