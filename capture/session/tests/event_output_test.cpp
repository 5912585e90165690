// The windows of modules recorded in step reach the files whole: every
// module's words of each window, at the same words, in the one file of the
// windows with its index, or a file an event.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capture_files.h"
#include "event_output.h"
#include "raw_module_files.h"
#include "event_windows.h"

namespace nkm::session {
namespace {

using capture::test::ReadWholeFile;
using capture::test::ScratchFolder;

constexpr std::size_t kModules = 3;
const std::vector<int> kSlots = {3, 4, 16};

// Module m's word n: its slot above the counter, so that a module's words
// written in another's place show. The marks carry the slot too.
uint32_t WordOf(std::size_t module, std::size_t n) {
  return static_cast<uint32_t>(kSlots[module]) << 24 | static_cast<uint32_t>(n);
}

capture::CaptureInfo InStepInfo() {
  capture::CaptureInfo info;
  info.rate = 1e6;
  info.crate_serial = "NKM-0001";
  info.slots = kSlots;
  return info;
}

// The windows of in2=r (words 4, 12, 20, ... of module 4's counter), two
// words either side, from a stream of `words` words fed in packets of 5.
std::vector<EventRecord> WriteWindows(EventOutput& output, std::size_t words, uint64_t repeat) {
  std::string error;
  trigger::EventWindows windows(*trigger::ParseTriggerCondition("s4.in2=r", error), kModules, 1, 2,
                                2, repeat);
  std::array<std::vector<uint32_t>, 2> buffers;  // data, marks: each module's words in turn
  for (std::size_t m = 0; m < kModules; ++m) {
    for (std::size_t n = 0; n < words; ++n) {
      buffers[0].push_back(WordOf(m, n));
      buffers[1].push_back(WordOf(m, n) | 0x00800000);
    }
  }
  std::vector<EventRecord> records;
  const auto sink = [&](const trigger::TriggerEvent& event) {
    EventRecord record;
    if (!output.Write(event, record)) return false;
    records.push_back(record);
    return true;
  };
  for (std::size_t at = 0; at < words && !windows.done(); at += 5) {
    const capture::Frames packet(buffers[0].data() + at, buffers[1].data() + at,
                                 std::min<std::size_t>(5, words - at), kModules, words);
    EXPECT_TRUE(windows.Feed(packet, packet.size(), sink)) << output.Error();
  }
  EXPECT_TRUE(windows.Finish(sink)) << output.Error();
  EXPECT_TRUE(output.Finish()) << output.Error();
  return records;
}

uint32_t LoadLittleEndian32(const std::string& bytes, std::size_t at) {
  uint32_t word = 0;
  for (int byte = 3; byte >= 0; --byte) {
    word = word << 8 | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(byte)]);
  }
  return word;
}

TEST(EventOutput, TheWindowsInOneFileHoldEveryModulesWordsAndTheIndexCountsWords) {
  const ScratchFolder folder;
  const std::string path = folder.File("events.raw");
  EventOutput output(*capture::ParseFormat("raw"), path, InStepInfo(), "s4.in2=r", 0);
  // The last window, of word 20, is cut short by the stream's end at 22.
  const std::vector<EventRecord> records = WriteWindows(output, 22, 0);
  ASSERT_EQ(records.size(), 3u);
  // Each module's raw file holds its words of the windows 2..6, 10..14 and
  // 18..21 one after another, 8 bytes each.
  std::vector<std::size_t> expected_words;
  for (const EventRecord& record : records) {
    for (uint64_t n = record.first_word; n < record.first_word + record.words; ++n) {
      expected_words.push_back(static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(expected_words.size(), 14u);
  for (std::size_t m = 0; m < kModules; ++m) {
    const std::string bytes = ReadWholeFile(capture::ModuleFilePath(path, kSlots[m]));
    ASSERT_EQ(bytes.size(), expected_words.size() * 8) << m;
    for (std::size_t i = 0; i < expected_words.size(); ++i) {
      ASSERT_EQ(LoadLittleEndian32(bytes, i * 8), WordOf(m, expected_words[i])) << i << " " << m;
      ASSERT_EQ(LoadLittleEndian32(bytes, i * 8 + 4), WordOf(m, expected_words[i]) | 0x00800000);
    }
  }
  EXPECT_NE(ReadWholeFile(path).find("\"in_step\": true"), std::string::npos) << "the index";
  // The index's words are each module's, the same in all.
  EXPECT_EQ(ReadWholeFile(EventOutput::IndexName(path)),
            "event,trigger_word,first_word,words,trigger_index,file_word,pre_short,post_short\n"
            "1,4,2,5,2,0,0,0\n"
            "2,12,10,5,2,5,0,0\n"
            "3,20,18,4,2,10,0,1\n");
}

TEST(EventOutput, AFileAnEventHoldsEveryModulesLinesByItsSlot) {
  const ScratchFolder folder;
  const std::string path = folder.File("event.vcd");
  EventOutput output(*capture::ParseFormat("vcd"), path, InStepInfo(), "s4.in2=r", 2);
  const std::vector<EventRecord> records = WriteWindows(output, 30, 2);
  ASSERT_EQ(records.size(), 2u);
  for (const EventRecord& record : records) {
    SCOPED_TRACE(record.file);
    const std::string vcd = ReadWholeFile(record.file);
    for (const char* line : {" s3.in0 ", " s4.in2 ", " s16.in31 ", " s16.second_mark "}) {
      EXPECT_NE(vcd.find(line), std::string::npos) << line;
    }
    EXPECT_NE(vcd.find("trigger s4.in2=r at word 2 of this file (word " +
                       std::to_string(record.trigger_word) + " of the stream)"),
              std::string::npos);
  }
  EXPECT_EQ(records[1].file, folder.File("event-0002.vcd"));
}

}  // namespace
}  // namespace nkm::session
