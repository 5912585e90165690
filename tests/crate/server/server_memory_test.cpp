// The server's memory under clients that open streams and never read them:
// one budget for the stream blocks of all connections, the streams over their
// share losing their own blocks while a reader beside them loses nothing, and
// the memory coming back once the clients have gone, theirs and that of
// clients that left frames unfinished.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "protocol_helpers.h"
#include "sanitizer_build.h"

namespace nkm::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

constexpr double kFullRate = 20000000;
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Module clients that open NKM-0002 slot 1 (each open after the first answers
// "busy" and the stream runs all the same), start its stream at the full rate
// and never read a byte of it.
std::vector<std::unique_ptr<WireClient>> StartNonReaders(const CheckedServer& server,
                                                         std::size_t count) {
  std::vector<std::unique_ptr<WireClient>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<WireClient>();
    server.Connect(*client, ClientRole::kModuleClient);
    const int32_t opened = OpenModule(*client, "NKM-0002", 1);
    EXPECT_TRUE(opened == 0 || opened == static_cast<int32_t>(wire::status::kModuleBusy)) << opened;
    EXPECT_EQ(Configure(*client, kFullRate), 0);
    EXPECT_EQ(Call(*client, MessageType::kStreamStart), 0);
    clients.push_back(std::move(client));
  }
  return clients;
}

// The log lines of the first client, the reader.
std::string ReaderLines(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  std::string reader;
  while (std::getline(lines, line)) {
    if (line.find("client 1:") != std::string::npos) reader += line + "\n";
  }
  return reader;
}

struct ReadFigures {
  uint64_t words = 0;
  uint64_t first_broken = UINT64_MAX;  // none
  std::size_t peak_server_bytes = 0;
};

// Reads the client's stream for `seconds`, checking every word's counter and
// check byte as it comes, and samples the server's resident memory meanwhile.
ReadFigures ReadChecked(WireClient& client, pid_t server, double seconds) {
  ReadFigures figures;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next_sample = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next_sample) {
      figures.peak_server_bytes = std::max(figures.peak_server_bytes, ResidentBytes(server));
      next_sample += std::chrono::milliseconds(100);
    }
    ReceivedFrame frame;
    if (client.ReadFrame(frame, 2000) != WireClient::ReadStatus::kOk) break;
    if (frame.header.type != MessageType::kStreamBlock) continue;
    wire::StreamBlockView block;
    if (!wire::DecodeStreamBlock(frame.payload, block)) break;
    for (uint32_t i = 0; i < block.count && figures.first_broken == UINT64_MAX; ++i) {
      const uint32_t data = wire::LoadLe32(block.data + 4 * std::size_t{i});
      const uint32_t mark = wire::LoadLe32(block.marks + 4 * std::size_t{i});
      if (!wire::IsMarkWordOf(mark, data, static_cast<uint32_t>(figures.words + i))) {
        figures.first_broken = figures.words + i;
      }
    }
    figures.words += block.count;
  }
  return figures;
}

// Starts `count` non-readers while the reader's stream is read on a thread of
// its own for `seconds` from now: the reader is read from its first block on,
// as a client that keeps up is, however long the others take to start.
ReadFigures ReadWhileOthersStart(WireClient& reader, const CheckedServer& server, std::size_t count,
                                 double seconds,
                                 std::vector<std::unique_ptr<WireClient>>& non_readers) {
  ReadFigures figures;
  std::thread reading([&] { figures = ReadChecked(reader, server.pid(), seconds); });
  non_readers = StartNonReaders(server, count);
  reading.join();
  return figures;
}

// The most stream bytes the server's log says it held at once; 0 if it says
// none.
std::size_t LoggedStreamHigh(const std::string& log) {
  const std::string mark = "stream blocks of all clients: at most ";
  std::size_t high = 0;
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    high = std::max<std::size_t>(high, std::stoull(log.substr(at + mark.size())));
  }
  return high;
}

// Closes the clients and waits up to ten seconds for the server's resident
// memory to fall below `bound`; the milliseconds it took, or -1.
int64_t WaitForMemoryBelow(std::vector<std::unique_ptr<WireClient>>& clients, pid_t server,
                           std::size_t bound, std::size_t& last) {
  const auto left = Clock::now();
  clients.clear();
  while (Clock::now() - left < std::chrono::seconds(10)) {
    last = ResidentBytes(server);
    if (last < bound) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

TEST(StreamMemory, PastTheBudgetTheStreamsFurthestBehindLoseTheirOwnBlocksAndAReaderNone) {
  constexpr std::size_t kBudget = 64 * kMiB;
  // A sanitized server generates words many times slower: fewer streams, a
  // slower reader, and no figure of memory, which holds the sanitizer's own.
  const std::size_t non_readers_count = kSanitized ? 8 : 24;
  // A reader whose socket buffers hold seconds of its stream, so that its
  // thread, on two busy cores that 24 full-rate streams share, is never held
  // back for longer than that.
  const double reader_rate = kSanitized ? 100000 : 200000;
  CheckedServer server({"--max-stream-bytes", std::to_string(kBudget)});
  WireClient reader;
  server.Connect(reader, ClientRole::kModuleClient);
  StartStream(reader, reader_rate);
  // 24 queues of a fifth of a second at the full rate would be 768 MB.
  std::vector<std::unique_ptr<WireClient>> non_readers;
  const ReadFigures read = ReadWhileOthersStart(reader, server, non_readers_count, 3, non_readers);
  EXPECT_GE(read.words, static_cast<uint64_t>(reader_rate * 2.5));
  EXPECT_EQ(read.first_broken, UINT64_MAX)
      << "the reader's word " << read.first_broken << ", log:\n"
      << ReaderLines(server.Log());
  EXPECT_TRUE(server.WaitForLog("dropping queued blocks of this stream, which holds more than"));
  EXPECT_TRUE(server.running());
  if (kSanitized) return;
  // The budget, the blocks of a turn in flight on each thread, and the rest
  // of the server.
  EXPECT_LT(read.peak_server_bytes, kBudget + 96 * kMiB);
  std::printf("budget %zu MiB, 24 non-readers at 20 M words/s: server resident at most %zu MiB\n",
              kBudget / kMiB, read.peak_server_bytes / kMiB);
}

TEST(StreamMemory, AReaderLosesNothingBesideSoManyUnreadStreamsThatAnEvenShareIsLessThanItsBatch) {
  // The budget divided among all streams is less than one 10-ms batch of the
  // reader's: only what its rate needs, kept for it whatever the others
  // hold, lets it through. A sanitized server, given fewer streams and a
  // slower reader, runs the same paths past the budget with more room.
  constexpr std::size_t kBudget = 2 * kMiB;
  const std::size_t non_readers_count = kSanitized ? 16 : 48;
  const double reader_rate = kSanitized ? 200000 : 1000000;
  if (!kSanitized) {
    ASSERT_LT(kBudget / (non_readers_count + 1), static_cast<std::size_t>(reader_rate * 8 / 100));
  }
  CheckedServer server({"--max-stream-bytes", std::to_string(kBudget)});
  WireClient reader;
  server.Connect(reader, ClientRole::kModuleClient);
  StartStream(reader, reader_rate);
  std::vector<std::unique_ptr<WireClient>> non_readers;
  const ReadFigures read = ReadWhileOthersStart(reader, server, non_readers_count, 3, non_readers);
  EXPECT_GE(read.words, static_cast<uint64_t>(reader_rate * 2.5));
  EXPECT_EQ(read.first_broken, UINT64_MAX)
      << "the reader's word " << read.first_broken << ", log:\n"
      << ReaderLines(server.Log());
  EXPECT_EQ(ReaderLines(server.Log()).find("dropping"), std::string::npos)
      << ReaderLines(server.Log());
  EXPECT_TRUE(server.WaitForLog("client does not keep up")) << "the non-readers lost nothing";
  EXPECT_TRUE(server.running());
}

TEST(StreamMemory, TheStreamBlocksHeldNeverPassTheBudgetWhileManyUnreadStreamsStart) {
  // Every unread stream looks read while its socket's buffers fill, and the
  // shares shrink as each one starts: the moments the blocks held used to
  // pass the budget. The peak itself is checked, as the server counted it.
  constexpr std::size_t kBudget = 32 * kMiB;
  const std::size_t non_readers_count = kSanitized ? 24 : 96;
  // The budget is what is proven here. That a reader loses nothing beside
  // them is the test above's: this one's reader, on two busy cores that 96
  // streams at full rate share, was at times not run for seconds, and a
  // client that does not read for that long loses words, as it should.
  const double reader_rate = 200000;
  CheckedServer server({"--max-stream-bytes", std::to_string(kBudget)});
  WireClient reader;
  server.Connect(reader, ClientRole::kModuleClient);
  StartStream(reader, reader_rate);
  std::vector<std::unique_ptr<WireClient>> non_readers;
  const ReadFigures read = ReadWhileOthersStart(reader, server, non_readers_count, 3, non_readers);
  EXPECT_GT(read.words, 0u);
  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::size_t high = LoggedStreamHigh(server.Log());
  // The unread streams filled what the reader leaves.
  EXPECT_GT(high, kBudget / 2);
  EXPECT_LE(high, kBudget);
  std::printf("budget %zu bytes, %zu unread streams starting: stream blocks at most %zu bytes\n",
              kBudget, non_readers_count, high);
}

TEST(StreamMemory, TheMemoryOfClientsThatLeaveGoesBackWithinSeconds) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory of its own";
  CheckedServer server;
  // A server that has served streams before: the C library moves its own
  // thresholds once the first blocks are freed, which only a server that has
  // freed blocks shows.
  {
    auto earlier = StartNonReaders(server, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::size_t start = ResidentBytes(server.pid());
  WireClient reader;
  server.Connect(reader, ClientRole::kModuleClient);
  StartStream(reader, 1000000);
  std::vector<std::unique_ptr<WireClient>> non_readers;
  const ReadFigures read = ReadWhileOthersStart(reader, server, 24, 2, non_readers);
  ASSERT_GT(read.peak_server_bytes, start + 256 * kMiB) << "the non-readers held too little";

  std::size_t last = 0;
  const int64_t took = WaitForMemoryBelow(non_readers, server.pid(), start + 32 * kMiB, last);
  EXPECT_GE(took, 0) << "resident " << last / kMiB << " MiB ten seconds after the clients left ("
                     << start / kMiB << " MiB at start, " << read.peak_server_bytes / kMiB
                     << " MiB at the highest)";
  EXPECT_EQ(read.first_broken, UINT64_MAX);
  std::printf(
      "server resident %.1f MiB at start, %.1f MiB at the highest, %.1f MiB %lld ms after "
      "the 24 non-readers left\n",
      double(start) / kMiB, double(read.peak_server_bytes) / kMiB, double(last) / kMiB,
      static_cast<long long>(took));
}

TEST(StreamMemory, TheMemoryOfUnfinishedFramesGoesBackOnceTheirClientsHaveGone) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory of its own";
  CheckedServer server;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t start = ResidentBytes(server.pid());
  // Each announces a frame of 1 MiB and sends all of it but its last byte;
  // the cap on unfinished frames of all clients (64 MiB) closes those past
  // it, and the rest hold theirs until they go.
  constexpr uint32_t kFrameBytes = 1 << 20;
  std::vector<uint8_t> most(wire::kHeaderSize + kFrameBytes - 1);
  wire::StoreLe16(&most[0], wire::kMagic);
  most[2] = 1;
  most[3] = static_cast<uint8_t>(MessageType::kReadPort);
  wire::StoreLe32(&most[4], 9);
  wire::StoreLe32(&most[8], kFrameBytes);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 400; ++i) {
    clients.push_back(std::make_unique<WireClient>());
    server.Connect(*clients.back(), ClientRole::kModuleClient);
    // One past the cap finds its connection closed: not this test's matter.
    (void)clients.back()->SendBytes(most);
  }
  ASSERT_TRUE(server.WaitForLog("unfinished frames of all clients would pass"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t held = ResidentBytes(server.pid());
  ASSERT_GT(held, start + 48 * kMiB) << "the clients held too little";

  std::size_t last = 0;
  const int64_t took = WaitForMemoryBelow(clients, server.pid(), start + 16 * kMiB, last);
  EXPECT_GE(took, 0) << "resident " << last / kMiB << " MiB ten seconds after the clients left ("
                     << start / kMiB << " MiB at start, " << held / kMiB << " MiB held)";
  EXPECT_TRUE(server.running());
  std::printf(
      "400 clients of unfinished 1 MiB frames: server resident %.1f MiB at start, %.1f MiB "
      "while they held them, %.1f MiB %lld ms after they left\n",
      double(start) / kMiB, double(held) / kMiB, double(last) / kMiB, static_cast<long long>(took));
}

// A memory cgroup of its own for the server, removed again when it goes: v2
// where the unified hierarchy has the memory controller, v1 otherwise.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::size_t limit) {
    namespace fs = std::filesystem;
    const std::string name = "nkm-stream-memory-" + std::to_string(getpid());
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string listed((std::istreambuf_iterator<char>(controllers)), {});
    if (listed.find("memory") != std::string::npos) {
      Write("/sys/fs/cgroup/cgroup.subtree_control", "+memory");
      dir_ = "/sys/fs/cgroup/" + name;
      limit_file_ = "memory.max";
      peak_file_ = "memory.peak";
    } else if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
      dir_ = "/sys/fs/cgroup/memory/" + name;
      limit_file_ = "memory.limit_in_bytes";
      peak_file_ = "memory.max_usage_in_bytes";
    } else {
      return;
    }
    std::error_code error;
    if (!fs::create_directory(dir_, error) ||
        !Write(dir_ + "/" + limit_file_, std::to_string(limit))) {
      dir_.clear();
    }
  }
  ~MemoryCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  bool made() const { return !dir_.empty(); }
  // Runs its last arguments (the server and its own) inside the cgroup.
  std::vector<std::string> Launcher() const {
    return {"sh", "-c", "echo $$ > '" + dir_ + "/cgroup.procs' && exec \"$0\" \"$@\""};
  }
  // The most it held; 0 where the kernel does not tell.
  std::size_t peak() const {
    const std::string text = Read(dir_ + "/" + peak_file_);
    return text.empty() ? 0 : std::stoull(text);
  }

 private:
  static bool Write(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
  }
  static std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    file >> text;
    return text;
  }

  std::string dir_;
  std::string limit_file_;
  std::string peak_file_;
};

TEST(StreamMemory, InACgroupOf2GB150NonReadingStreamsAtFullRateLeaveTheServerAndAReaderWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a memory cgroup of its own";
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's allocator holds memory of its own; the bound is the plain "
                    "build's";
  }
  constexpr std::size_t kLimit = std::size_t{2} << 30;
  MemoryCgroup cgroup(kLimit);
  if (!cgroup.made()) GTEST_SKIP() << "no memory cgroup can be made here";
  CheckedServer server({}, cgroup.Launcher());
  ASSERT_TRUE(server.running());
  const std::size_t start = ResidentBytes(server.pid());
  WireClient reader;
  server.Connect(reader, ClientRole::kModuleClient);
  StartStream(reader, 1000000);
  // Their queues would be 4.8 GB without the budget.
  std::vector<std::unique_ptr<WireClient>> non_readers;
  const ReadFigures read = ReadWhileOthersStart(reader, server, 150, 5, non_readers);
  EXPECT_GE(read.words, 4500000u);
  EXPECT_EQ(read.first_broken, UINT64_MAX)
      << "the reader's word " << read.first_broken << ", log:\n"
      << ReaderLines(server.Log());
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.Status().empty()) << "the server does not answer: " << server.Log();
  const std::size_t cgroup_peak = cgroup.peak();
  EXPECT_LT(cgroup_peak, kLimit);

  std::size_t last = 0;
  const int64_t took = WaitForMemoryBelow(non_readers, server.pid(), start + 32 * kMiB, last);
  EXPECT_GE(took, 0) << "resident " << last / kMiB << " MiB ten seconds after the clients left";
  std::printf(
      "cgroup of 2 GiB, 150 non-readers at 20 M words/s and a reader at 1 M: the reader "
      "took %llu words, none broken; server resident %.1f MiB at start, %.1f MiB at the "
      "highest, %.1f MiB %lld ms after the non-readers left; cgroup peak %.1f MiB\n",
      static_cast<unsigned long long>(read.words), double(start) / kMiB,
      double(read.peak_server_bytes) / kMiB, double(last) / kMiB, static_cast<long long>(took),
      double(cgroup_peak) / kMiB);
}

}  // namespace
}  // namespace nkm::test
