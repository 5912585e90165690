// nkm measure against the counter (word n is n: line k has period 2^(k+1)
// words, high and low 2^k) recorded for it and in capture files of the same
// words, a raw file with words lost, and the command lines it refuses.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "capture_folder.h"
#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using nlohmann::json;

constexpr uint64_t kWords = 65536;

// Every line whose period fits twice in `fit` words (the words, or the
// shortest stretch between words lost) is the counter's.
void ExpectCounterLines(const json& all, uint64_t words, double rate, uint64_t fit = kWords) {
  ASSERT_EQ(all["lines"].size(), 32u) << all.dump();
  EXPECT_EQ(all["words"], words);
  for (int k = 0; (uint64_t{4} << k) <= fit; ++k) {
    SCOPED_TRACE(k);
    const json& line = all["lines"][static_cast<std::size_t>(k)];
    const uint64_t half = uint64_t{1} << k;
    EXPECT_EQ(line["line"], k);
    EXPECT_EQ(line["period_min_words"], 2 * half);
    EXPECT_EQ(line["period_max_words"], 2 * half);
    EXPECT_DOUBLE_EQ(line["period_mean_words"].get<double>(), 2.0 * static_cast<double>(half));
    EXPECT_DOUBLE_EQ(line["frequency_hz"].get<double>(), rate / (2.0 * static_cast<double>(half)));
    EXPECT_EQ(line["high_min_words"], half);
    EXPECT_EQ(line["high_max_words"], half);
    EXPECT_EQ(line["low_min_words"], half);
    EXPECT_EQ(line["low_max_words"], half);
    EXPECT_DOUBLE_EQ(line["duty"].get<double>(), 0.5);
  }
}

// The table's row of `line`, its columns.
std::vector<std::string> Row(const std::string& table, int line) {
  std::istringstream rows(table);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream columns(row);
    std::vector<std::string> fields;
    for (std::string field; columns >> field;) fields.push_back(field);
    if (!fields.empty() && fields[0] == std::to_string(line)) return fields;
  }
  return {};
}

// The figures of each line, without what names the source.
json Lines(json all) {
  all.erase("source");
  return all;
}

TEST_F(NkmTest, MeasureGivesTheCounterItsPowersOfTwoLiveAndFromItsFiles) {
  StartServer();
  const NkmRun live = Nkm({"measure", "--rate", "100000", "--words", "65536", "--json"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  const json measured = JsonOf(live.out);
  EXPECT_EQ(measured["source"], "ONE-NKM7 slot 5");
  ExpectCounterLines(measured, kWords, 100000);

  const CaptureFolder folder;
  json from_raw;
  for (const char* name : {"counter.raw", "counter.sr"}) {
    SCOPED_TRACE(name);
    const std::string path = folder.File(name);
    const NkmRun stream = Nkm({"stream", "--rate", "100000", "--words", "65536", "-o", path});
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    // The sr file says its rate; a raw file holds none.
    const NkmRun file =
        Nkm(std::string(name).ends_with(".raw")
                ? std::vector<std::string>{"measure", path, "--rate", "100000", "--json"}
                : std::vector<std::string>{"measure", path, "--json"});
    ASSERT_EQ(file.exit_code, 0) << file.err;
    const json from_file = JsonOf(file.out);
    EXPECT_EQ(from_file["source"], path);
    ExpectCounterLines(from_file, kWords, 100000);
    // Every stream of this module starts its counter at 0: the same words.
    EXPECT_EQ(Lines(from_file), Lines(measured));
    if (from_raw.is_null()) from_raw = from_file;
  }

  const NkmRun table = Nkm({"measure", folder.File("counter.raw"), "--rate", "100000", "--lines",
                            "3,15-16", "--histogram"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // Line 3: every figure; line 15 rises once in 65536 words: no whole
  // period, no pulse; line 16 never changes.
  EXPECT_EQ(Row(table.out, 3),
            (std::vector<std::string>{"3", "4096", "4095", "6250.000", "16", "16.00", "16",
                                      "0.5000", "8", "8", "8", "8", "0", "8"}));
  EXPECT_EQ(Row(table.out, 15), (std::vector<std::string>{"15", "1", "0", "-", "-", "-", "-", "-",
                                                          "-", "-", "-", "-", "0", "32768"}));
  EXPECT_EQ(Row(table.out, 16), (std::vector<std::string>{"16", "0", "0", "-", "-", "-", "-", "-",
                                                          "-", "-", "-", "-", "0", "65536"}));
  EXPECT_NE(table.out.find("line 3 high widths: 8-15:4095\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("line 16 low widths: none\n"), std::string::npos) << table.out;
  EXPECT_NE(table.err.find("65536 words at 100000 words/s"), std::string::npos) << table.err;
}

// The counter's words with their time-mark words (the rolling counter n), and
// `lost` words left out after word `at`.
void WriteRawCounter(const std::string& path, uint32_t words, uint32_t at, uint32_t lost) {
  std::ofstream out(path, std::ios::binary);
  for (uint32_t n = 0; n < words + lost; ++n) {
    if (n > at && n <= at + lost) continue;
    const uint32_t pair[2] = {n, n & 0xFFFFF};
    out.write(reinterpret_cast<const char*>(pair), sizeof pair);
  }
  ASSERT_TRUE(out.good());
}

TEST_F(NkmTest, MeasureOfARawFileMakesNoPulseAcrossWordsLost) {
  const CaptureFolder folder;
  const std::string path = folder.File("lost.raw");
  // 5 words gone after word 29999: line 2 would have a high of 7 words
  // across the gap.
  WriteRawCounter(path, 65536, 29999, 5);
  const NkmRun run = Nkm({"measure", path, "--rate", "1000", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectCounterLines(JsonOf(run.out), kWords, 1000, 30000);
  EXPECT_NE(run.err.find("words were lost at 1 places"), std::string::npos) << run.err;
}

TEST_F(NkmTest, MeasureRefusesWhatItCannotMeasureWithTheReason) {
  StartServer();
  const CaptureFolder folder;
  WriteRawCounter(folder.File("a.raw"), 100, 0, 0);
  std::ofstream(folder.File("a.csv")) << "word,data,mark\n";
  std::ofstream(folder.File("cut.sr")) << "PK\x03\x04 not a whole zip";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"measure", "--rate", "1000"}, "needs --seconds or --words"},
      {{"measure", "--rate", "1000", "--words", "10", "--lines", "7-3"}, "'7-3' is no line"},
      {{"measure", "--rate", "1000", "--words", "10", "--lines", "32"}, "'32' is no line"},
      {{"measure", folder.File("a.raw")}, "a raw capture holds no rate: give --rate"},
      {{"measure", folder.File("a.raw"), "--rate", "1000", "--words", "5"}, "the whole file"},
      {{"measure", folder.File("a.csv")}, "reads raw (.raw) and sr (.sr) captures"},
      {{"measure", folder.File("cut.sr")}, "cannot be opened as an sr (zip) file"},
      {{"measure", folder.File("none.raw"), "--rate", "1000"}, "No such file"},
      {{"measure", "--rate", "1000", "--words", "10", "--glitch", "0"}, "--glitch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const NkmRun run = Nkm(c.arguments);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace nkm::tool::test
