/*
 * Checks how a word rate becomes a VCD time unit and step, then the text the VCD writer makes from
 * words and marks. WriteVcd runs a capture through a writer chosen by format name and reads the
 * file back, and Changes cuts off its header. Short captures are compared as text, while long ones
 * go through Replay, which rebuilds each word's 34 lines from the changes alone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"
#include "vcd_timescale.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::FormatNamed;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::ScratchFolder;
using test::WriteInPieces;

struct TimescaleCase {
  double rate;
  const char* unit;
  uint64_t step;  // 0: counted in picoseconds, rounded
};

TEST(VcdTimescale, TakesTheCoarsestUnitThatTimesEveryWordExactlyOrWithin1Percent) {
  // At 20e6 a word lasts 50 ns, so 10 ns is the coarsest unit that divides it, in 5 steps. At 7 a
  // word lasts 142.86 ms and no unit divides it: rounding to 1 ms is off by at most 0.5 ms, 0.35%,
  // where 10 ms could be off by 3.5%.
  const TimescaleCase cases[] = {
      {1, "1 s", 1},        {2, "100 ms", 5},      {1000, "1 ms", 1},  {1000.4, "1 ms", 1},
      {400, "100 us", 25},  {1e6, "1 us", 1},      {20e6, "10 ns", 5}, {1e12, "1 ps", 1},
      {7, "1 ms", 0},       {3000, "1 us", 0},     {6000, "1 us", 0},  {48000, "100 ns", 0},
      {44100, "100 ns", 0}, {1500, "10 us", 0},    {3e6, "1 ns", 0},   {7e6, "1 ns", 0},
      {3, "1 ms", 0},       {19999999, "1 ns", 0}, {2e10, "10 ps", 5}, {1.9e10, "1 ps", 0},
  };
  for (const TimescaleCase& c : cases) {
    std::optional<VcdTimescale> timescale = VcdTimescaleFor(c.rate);
    ASSERT_TRUE(timescale) << c.rate;
    EXPECT_EQ(timescale->unit, c.unit) << c.rate;
    EXPECT_EQ(timescale->step, c.step) << c.rate;
    if (c.step != 0) {
      EXPECT_EQ(timescale->TimeOf(7), 7 * c.step) << c.rate;
    }
  }
}

// Every word's rounded time against its exact one, n / rate seconds, over
// more words than one period of the rounding's pattern.
TEST(VcdTimescale, EveryWordIsWithin1PercentOfAPeriodOfItsExactTime) {
  for (const uint64_t rate :
       {3u, 7u, 1500u, 3000u, 6000u, 44100u, 48000u, 3'000'000u, 7'000'000u, 19'999'999u}) {
    const std::optional<VcdTimescale> timescale = VcdTimescaleFor(static_cast<double>(rate));
    ASSERT_TRUE(timescale) << rate;
    for (uint64_t n = 0; n < 100'000; n += n < 1000 ? 1 : 997) {
      // In picoseconds times the rate, to stay in whole numbers.
      __extension__ using Wide = __int128;
      // On this scale one word period is 10^12. At 3 words/s word 1 is written as 333 ms, which
      // gives 999 * 10^9, off by 10^9, a tenth of what is allowed.
      const Wide written = Wide{timescale->TimeOf(n)} * timescale->unit_ps * rate;
      const Wide exact = Wide{n} * 1'000'000'000'000;
      const Wide off = written > exact ? written - exact : exact - written;
      ASSERT_LE(off, 1'000'000'000'000 / 100) << rate << " words/s, word " << n;
    }
  }
}

TEST(VcdTimescale, RoundsAnInexactPeriodPerWordSoNoErrorBuildsUp) {
  std::optional<VcdTimescale> timescale = VcdTimescaleFor(3);
  ASSERT_TRUE(timescale);
  EXPECT_EQ(timescale->unit, "1 ms");
  // A fixed step of 333 would put word 3 at 999 and fall 86.4 s behind in a day.
  EXPECT_EQ(timescale->TimeOf(1), 333u);
  EXPECT_EQ(timescale->TimeOf(2), 667u);
  EXPECT_EQ(timescale->TimeOf(3), 1000u);
  // A day at 3 words/s lands on the day exactly.
  EXPECT_EQ(timescale->TimeOf(uint64_t{3} * 86400), 86400u * 1000);
}

TEST(VcdTimescale, RefusesRatesNoUnitCanTime) {
  // NaN compares false with everything, so a plain range test can let it through.
  for (double rate : {0.0, 0.4, -1.0, 3e10, 2e12, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(VcdTimescaleFor(rate)) << rate;
  }
}

std::string WriteVcd(const CaptureWords& words, double rate, std::size_t piece) {
  ScratchFolder folder;
  std::string path = folder.File("capture.vcd");
  std::string error;
  auto writer = OpenCaptureWriter(FormatNamed("vcd"), path, InfoAtRate(rate), error);
  // EXPECT and a return by hand, because ASSERT works only in functions that return void.
  EXPECT_NE(writer, nullptr) << error;
  if (writer == nullptr) return "";
  EXPECT_TRUE(WriteInPieces(*writer, words, piece)) << writer->Error();
  return ReadWholeFile(path);
}

// The value changes after $enddefinitions, as one string of lines.
std::string Changes(const std::string& vcd) {
  std::size_t end = vcd.find("$enddefinitions $end\n");
  // 21 is the length of the marker with its newline.
  return end == std::string::npos ? "" : vcd.substr(end + 21);
}

TEST(VcdWriter, DeclaresThe32LinesAndTheTwoFlagsUnderTheRatesTimescale) {
  std::string vcd = WriteVcd(MakeWords("counter", 1), 20e6, 1);
  EXPECT_NE(vcd.find("$timescale 10 ns $end\n"), std::string::npos);
  EXPECT_NE(vcd.find("$scope module nkm7 $end\n$var wire 1 A in0 $end\n$var wire 1 B in1 $end\n"),
            std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 f in31 $end\n$var wire 1 g start_mark $end\n"
                     "$var wire 1 h second_mark $end\n$upscope $end\n"),
            std::string::npos);
}

TEST(VcdWriter, WritesATimeOnlyForAWordThatChangesALineAndOnlyTheLinesItChanges) {
  CaptureWords words;
  //            word 0      1 (same)    2: in0, in1  3: start    4 (same)
  words.data = {0x00000001, 0x00000001, 0x00000002, 0x00000002, 0x00000002};
  // The low bits differ from word to word yet must cause no change. Only the top two are lines:
  // 0x40000003 has bit 30 set, which is start_mark, code g.
  words.marks = {0x00000000, 0x00000001, 0x00000002, 0x40000003, 0x40000004};
  // Pieces of 2 words put the change at word 2 first in an append, so the writer must remember the
  // last word across appends.
  std::string changes = Changes(WriteVcd(words, 20e6, 2));
  std::string initial = "#0\n$dumpvars\n1A\n";
  for (char code : std::string("BCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh")) {
    initial += std::string("0") + code + "\n";
  }
  initial += "$end\n";
  // Words are 5 units of 10 ns apart; the last time closes the last word.
  EXPECT_EQ(changes, initial + "#10\n0A\n1B\n#15\n1g\n#25\n");
}

TEST(VcdWriter, AnEmptyCaptureEndsWithItsDefinitions) {
  EXPECT_EQ(Changes(WriteVcd({}, 1e6, 1)), "");
}

// Replays the changes into one 34-line value per word period.
std::vector<uint64_t> Replay(const std::string& changes, uint64_t step, std::size_t count) {
  std::vector<uint64_t> lines(count);
  std::istringstream text(changes);
  std::string line;
  uint64_t value = 0, time = 0;
  auto fill_to = [&](uint64_t until) {
    for (uint64_t t = time; t < until && t / step < count; t += step) lines[t / step] = value;
  };
  while (std::getline(text, line)) {
    if (line.empty() || line[0] == '$') continue;
    if (line[0] == '#') {
      uint64_t next = std::stoull(line.substr(1));
      // The old value holds up to the new time, so it is filled in before any change under that
      // time is read.
      fill_to(next);
      time = next;
      continue;
    }
    int index = line[1] <= 'Z' ? line[1] - 'A' : 26 + line[1] - 'a';
    value = (value & ~(uint64_t{1} << index)) | uint64_t(line[0] == '1') << index;
  }
  // Periods after the last time written keep the last value.
  fill_to(count * step);
  return lines;
}

TEST(VcdWriter, ReplaysToEveryWordAndFlagAcrossAppendsAndBufferEdges) {
  for (const char* pattern : {"random", "slow"}) {
    CaptureWords words = MakeWords(pattern, 60000);
    // At 1e6 a word is one step of 1 us. 4099 does not divide 60000, so the last append is a short
    // one of 2614 words.
    std::vector<uint64_t> lines = Replay(Changes(WriteVcd(words, 1e6, 4099)), 1, 60000);
    for (std::size_t i = 0; i < words.data.size(); ++i) {
      // The two flags move from bits 30 and 31 of the mark to bits 32 and 33, where Replay puts
      // codes g and h.
      ASSERT_EQ(lines[i], words.data[i] | uint64_t{words.marks[i] >> 30} << 32)
          << pattern << " word " << i;
    }
  }
}

}  // namespace
}  // namespace nkm::capture
