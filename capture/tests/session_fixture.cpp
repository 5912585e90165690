/*
 * Puts a live server and a module record behind each test, and turns what the capture library
 * gives back into values a test can compare. SetUp starts the server, then opens the record on its
 * port; UseModule hands that record to a session, and TearDown closes it before the server goes.
 * Texts come through TextOf, raw files through RawWords, and the expected counter stream from
 * MarkOf and CounterWords.
 */
#include "session_fixture.h"

#include <cstring>

namespace nkm::capture_test {

namespace {

template <class Function>
std::string TextOf(NKMC_Session* session, Function function) {
  // The first call, with no buffer, only asks for the length; the second must report the same
  // length again.
  const int32_t length = function(session, nullptr, 0);
  if (length < 0) return "(error " + std::to_string(length) + ")";
  // One byte more than the length leaves room for the terminating null, which the resize below
  // cuts off.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  EXPECT_EQ(function(session, text.data(), text.size()), length);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

uint32_t MarkOf(uint32_t data, uint32_t counter) {
  // For data and counter both 0x752F the low bytes cancel and the check is 0x75.
  const uint32_t check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFFu;
  return ((check << NKM7_MARK_CHECK_SHIFT) & NKM7_MARK_CHECK_MASK) |
         (counter & NKM7_MARK_COUNTER_MASK);
}

}  // namespace

nlohmann::json Session::Json() const {
  const std::string text = TextOf(session_, NKMC_SummaryJson);
  // Parsing without exceptions gives a discarded value for bad text, so the test fails with that
  // text shown.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << "not JSON: " << text;
  return json;
}

std::string Session::Text() const {
  return TextOf(session_, NKMC_SummaryText);
}
std::string Session::Error() const {
  return TextOf(session_, NKMC_ErrorText);
}

NKMC_Summary Session::Summary() const {
  NKMC_Summary summary{};
  summary.Size = sizeof summary;
  EXPECT_EQ(NKMC_GetSummary(session_, &summary), NKMC_OK);
  return summary;
}

std::vector<Word> RawWords(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  // The division drops a last part of fewer than 8 bytes.
  std::vector<Word> words(bytes.size() / 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::memcpy(&words[i].data, bytes.data() + 8 * i, 4);
    std::memcpy(&words[i].mark, bytes.data() + 8 * i + 4, 4);
  }
  return words;
}

void ExpectCounterWords(const std::vector<Word>& words, uint64_t first, const std::string& what) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto n = static_cast<uint32_t>(first + i);
    if (words[i].data != n ||
        (words[i].mark & NKM7_MARK_COUNTER_MASK) != (n & NKM7_MARK_COUNTER_MASK)) {
      ADD_FAILURE() << what << ": word " << i << " is " << words[i].data << ", not " << n;
      // One failure is enough, as a shifted stream would fail at each later word. An empty vector
      // passes, so callers compare the size themselves.
      return;
    }
  }
}

FedWords CounterWords(uint64_t first, std::size_t count) {
  FedWords words;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<uint32_t>(first + i);
    words.data.push_back(n);
    words.marks.push_back(MarkOf(n, n));
  }
  return words;
}

void ServerSessionTest::SetUp() {
  server_ = std::make_unique<test::ServerProcess>();
  ASSERT_TRUE(server_->Start()) << server_->error();
  ASSERT_EQ(NKM7_Init(&module_), NKM7_OK);
  ASSERT_EQ(NKM7_Open(&module_, 0x7F000001u, server_->port(), kCrate, kCounterSlot), NKM7_OK);
  // Set only once the open succeeded, since a failed ASSERT leaves SetUp early and TearDown still
  // runs.
  open_ = true;
}

void ServerSessionTest::TearDown() {
  if (open_) NKM7_Close(&module_);
  server_.reset();
}

void ServerSessionTest::Control(const std::string& request) {
  nlohmann::json answer;
  ASSERT_EQ(server_->Control(request, &answer), 0) << request << ": " << answer.dump();
}

void ServerSessionTest::UseModule(NKMC_Session* session, double rate) {
  ASSERT_EQ(NKMC_SetModule(session, &module_, kCrate, kCounterSlot), NKMC_OK);
  ASSERT_EQ(NKMC_SetRate(session, rate), NKMC_OK);
}

}  // namespace nkm::capture_test
