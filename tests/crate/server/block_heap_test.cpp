// The heap the stream blocks come from: no block is a memory mapping of its
// own (each one was, and many streams starting at once then waited on the
// process's memory-map lock in turn), and what is freed goes back to the
// system once the heap is trimmed.
#include "net/block_heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nkm/wire/frame.h"
#include "nkm/wire/messages.h"

namespace nkm::server {
namespace {

constexpr std::size_t kBlockFrameBytes =
    wire::kHeaderSize + wire::StreamBlockPayloadLength(wire::kMaxStreamBlockWords);
constexpr std::size_t kBlocks = 256;  // 64 MiB: a few full queues

std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<std::unique_ptr<uint8_t[]>> TouchedBlocks() {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new uint8_t[kBlockFrameBytes]);
    std::memset(blocks.back().get(), 0x5A, kBlockFrameBytes);
  }
  return blocks;
}

TEST(BlockHeap, BlocksComeFromTheHeapNotAMappingEachAndGoBackOnceTrimmed) {
  if (!KeepBlocksInTheHeap()) GTEST_SKIP() << "this allocator takes no heap settings";
  const struct mallinfo2 before = mallinfo2();
  auto blocks = TouchedBlocks();
  const struct mallinfo2 during = mallinfo2();
  if (during.uordblks + during.hblkhd <
      before.uordblks + before.hblkhd + kBlocks * kBlockFrameBytes) {
    GTEST_SKIP() << "the blocks are not from the C library's heap (a sanitizer's allocator)";
  }
  EXPECT_EQ(during.hblks, before.hblks) << "blocks mapped one by one";
  EXPECT_GE(during.uordblks, before.uordblks + kBlocks * kBlockFrameBytes);

  const std::size_t held = ResidentBytes();
  blocks.clear();
  ReturnFreeHeap();
  const std::size_t after = ResidentBytes();
  EXPECT_LT(after + kBlocks * kBlockFrameBytes * 9 / 10, held)
      << "resident " << held << " bytes with the blocks, " << after << " after";
}

}  // namespace
}  // namespace nkm::server
