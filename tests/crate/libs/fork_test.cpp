// Records open across fork stay the parent's: a child that exits, one that
// calls every function on the inherited records, and one that opens a module
// of its own leave the parent's stream whole and its connections usable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"
#include "sanitizer_build.h"
#include "server_fixture.h"

// A thread started in a forked child can get the id of one of its parent's
// threads (glibc gives the child their stacks back), which ThreadSanitizer,
// still counting the parent's threads, takes for a fault and ends the child
// for: the child that opens a module of its own (and starts its reader)
// runs in the other builds.
constexpr bool kChildMayStartThreads = !nkm::test::kThreadSanitizer;

namespace nkm::libs_test {
namespace {

using namespace std::chrono;

constexpr char kCrate[NKM_SERIAL_LENGTH] = "NKM-0001";
constexpr int32_t kStreamSlot = 3;  // NKM7, counter pattern
constexpr int32_t kOwnSlot = 4;     // NKM7, walking one

// The checks of a child: each failed one is printed and counted, and the
// count is the child's exit status.
struct ChildChecks {
  int failed = 0;
  void Expect(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "child: %s\n", what.c_str());
    ++failed;
  }
  void ExpectCode(int32_t got, int32_t want, const char* call) {
    Expect(got == want, std::string(call) + " answered " + std::to_string(got) + ", not " +
                            std::to_string(want));
  }
};

struct Parent {
  TCrateChannel channel{};
  TModuleRecord module{};
  uint16_t port = 0;
  uint64_t words = 0;
};

int ChildThatExits(Parent&) {
  return 0;
}

int ChildThatCallsEverything(Parent& parent) {
  ChildChecks checks;
  TCrateChannel& channel = parent.channel;
  TModuleRecord& module = parent.module;
  const auto start = steady_clock::now();
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
  uint16_t codes[NKM_SLOT_COUNT];
  checks.ExpectCode(NKM_Open(&channel), NKM_ERR_INHERITED, "NKM_Open");
  checks.ExpectCode(NKM_GetCrates(&channel, serials), NKM_ERR_INHERITED, "NKM_GetCrates");
  checks.ExpectCode(NKM_GetCrateModules(&channel, codes), NKM_ERR_INHERITED, "NKM_GetCrateModules");
  uint32_t value = 0;
  std::vector<uint32_t> data(64);
  std::vector<uint32_t> marks(64);
  int32_t count = 0;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"NKM7_Open",
       [&] { return NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, 1, kCrate, kStreamSlot); }},
      {"NKM7_Config", [&] { return NKM7_Config(&module); }},
      {"NKM7_MakeStartMark", [&] { return NKM7_MakeStartMark(&module); }},
      {"NKM7_StartSecondMark", [&] { return NKM7_StartSecondMark(&module); }},
      {"NKM7_StopSecondMark", [&] { return NKM7_StopSecondMark(&module); }},
      {"NKM7_ReadPort", [&] { return NKM7_ReadPort(&module, &value); }},
      {"NKM7_StartStreamRead", [&] { return NKM7_StartStreamRead(&module); }},
      {"NKM7_Recv", [&] { return NKM7_Recv(&module, data.data(), marks.data(), 64, 1000); }},
      {"NKM7_ProcessData",
       [&] { return NKM7_ProcessData(&module, data.data(), marks.data(), &count); }},
      {"NKM7_LostWords", [&] { return NKM7_LostWords(&module, nullptr, nullptr, 0); }},
      {"NKM7_LostWordsInRing", [&] { return NKM7_LostWordsInRing(&module, nullptr, 0); }},
      {"NKM7_StopStreamRead", [&] { return NKM7_StopStreamRead(&module); }},
  };
  for (const auto& [name, call] : calls) checks.ExpectCode(call(), NKM7_ERR_INHERITED, name);
  const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
  checks.Expect(took < 100ms,
                "the calls took " + std::to_string(took.count()) + " ms, not at once");
  // Closing frees the child's copy; the record is closed for the child.
  checks.ExpectCode(NKM7_Close(&module), NKM7_OK, "NKM7_Close");
  checks.ExpectCode(NKM7_ReadPort(&module, &value), NKM7_ERR_BAD_RECORD,
                    "NKM7_ReadPort after close");
  checks.ExpectCode(NKM_Init(&channel), NKM_OK, "NKM_Init");
  checks.ExpectCode(NKM_GetCrates(&channel, serials), NKM_ERR_NOT_OPEN, "NKM_GetCrates after init");
  return checks.failed;
}

int ChildWithItsOwnModule(Parent& parent) {
  ChildChecks checks;
  TModuleRecord own{};
  checks.ExpectCode(NKM7_Init(&own), NKM7_OK, "NKM7_Init");
  checks.ExpectCode(NKM7_Open(&own, NKM_DEFAULT_SERVER_ADDRESS, parent.port, kCrate, kOwnSlot),
                    NKM7_OK, "NKM7_Open of the child's own module");
  uint32_t value = 0;
  checks.ExpectCode(NKM7_ReadPort(&own, &value), NKM7_OK, "NKM7_ReadPort");
  checks.ExpectCode(NKM7_Close(&own), NKM7_OK, "NKM7_Close");
  TCrateChannel channel{};
  NKM_Init(&channel);
  checks.ExpectCode(NKM_Open(&channel), NKM_OK, "NKM_Open of the child's own channel");
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
  checks.Expect(NKM_GetCrates(&channel, serials) > 0, "NKM_GetCrates of the child's own channel");
  checks.ExpectCode(NKM_Close(&channel), NKM_OK, "NKM_Close");
  return checks.failed;
}

class ForkTest : public ServerTest {
 protected:
  void OpenAndStream(Parent& parent) {
    parent.port = port();
    NKM_Init(&parent.channel);
    std::copy(kCrate, kCrate + NKM_SERIAL_LENGTH, parent.channel.CrateSerial);
    ASSERT_EQ(NKM_Open(&parent.channel), NKM_OK);
    NKM7_Init(&parent.module);
    ASSERT_EQ(NKM7_Open(&parent.module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kStreamSlot),
              NKM7_OK);
    parent.module.StreamRate = 200000;
    ASSERT_EQ(NKM7_Config(&parent.module), NKM7_OK);
    ASSERT_EQ(NKM7_StartStreamRead(&parent.module), NKM7_OK);
  }
  // Reads and checks the stream for a while: every word arrives and passes.
  void ReadChecked(Parent& parent, milliseconds how_long) {
    std::vector<uint32_t> data(4000);
    std::vector<uint32_t> marks(4000);
    const auto end = steady_clock::now() + how_long;
    while (steady_clock::now() < end) {
      const int32_t got = NKM7_Recv(&parent.module, data.data(), marks.data(), 4000, 3000);
      ASSERT_EQ(got, 4000) << NKM7_ResultName(got);
      int32_t count = got;
      ASSERT_EQ(NKM7_ProcessData(&parent.module, data.data(), marks.data(), &count), NKM7_OK)
          << "good words: " << count;
      parent.words += static_cast<uint64_t>(got);
    }
  }
};

TEST_F(ForkTest, AChildNeverTouchesItsParentsRecords) {
  Parent parent;
  OpenAndStream(parent);
  ReadChecked(parent, 200ms);
  const std::vector<std::pair<const char*, int (*)(Parent&)>> children = {
      {"a child that exits", ChildThatExits},
      {"a child that calls every function on the inherited records", ChildThatCallsEverything},
      {"a child that opens its own module", ChildWithItsOwnModule},
  };
  for (const auto& [what, child] : children) {
    SCOPED_TRACE(what);
    if (child == ChildWithItsOwnModule && !kChildMayStartThreads) continue;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // exit, not _exit: the child's library tear-down at exit runs too.
    if (pid == 0) std::exit(child(parent));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child (its stderr says which)";
    ReadChecked(parent, 300ms);
    uint32_t value = 0;
    EXPECT_EQ(NKM7_ReadPort(&parent.module, &value), NKM7_OK);
    char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
    EXPECT_GT(NKM_GetCrates(&parent.channel, serials), 0);
  }
  std::printf("the parent's stream: %llu words, all checked good\n",
              static_cast<unsigned long long>(parent.words));
  EXPECT_EQ(NKM7_StopStreamRead(&parent.module), NKM7_OK);
  EXPECT_EQ(NKM7_Close(&parent.module), NKM7_OK);
  EXPECT_EQ(NKM_Close(&parent.channel), NKM_OK);
}

}  // namespace
}  // namespace nkm::libs_test
