// What the capture library's tests share: a session that is freed at the
// end, a crate server with the counter module opened on it, the words of a
// raw file, and the counter's words and marks for a feed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture_files.h"
#include "nkmcapture.h"
#include "server_process.h"

namespace nkm::capture_test {

using capture::test::ReadWholeFile;
using capture::test::ScratchFolder;

// The counter module of the demo crate: word n is n, so line k rises at each
// n with n mod 2^(k+1) == 2^k.
constexpr char kCrate[] = "NKM-0001";
constexpr int32_t kCounterSlot = 3;

class Session {
 public:
  Session() { EXPECT_EQ(NKMC_New(&session_), NKMC_OK); }
  ~Session() { NKMC_Free(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  NKMC_Session* get() const { return session_; }
  operator NKMC_Session*() const { return session_; }

  nlohmann::json Json() const;
  std::string Text() const;
  std::string Error() const;
  NKMC_Summary Summary() const;

 private:
  NKMC_Session* session_ = nullptr;
};

struct Word {
  uint32_t data = 0;
  uint32_t mark = 0;
  bool operator==(const Word&) const = default;
};

// The words of a raw capture file.
std::vector<Word> RawWords(const std::string& path);
// Fails the test unless `words` are the counter's from `first` on.
void ExpectCounterWords(const std::vector<Word>& words, uint64_t first, const std::string& what);

// The counter's words `first` to `first + count - 1` and their marks, as the
// module sends them.
struct FedWords {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
};
FedWords CounterWords(uint64_t first, std::size_t count);

// A server of its own, its counter module open on a record.
class ServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Sends the server a control request, a JSON object.
  void Control(const std::string& request);
  // A session on the counter module at `rate` words a second.
  void UseModule(NKMC_Session* session, double rate);

  std::unique_ptr<test::ServerProcess> server_;
  TModuleRecord module_{};
  bool open_ = false;
  ScratchFolder folder_;
};

}  // namespace nkm::capture_test
