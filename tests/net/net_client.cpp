// nkm-net-client: a plain client of both device libraries for the network
// tests, run on the lab network's client host. It finds the server where
// NKM_SERVER_ADDRESS and NKM_SERVER_PORT say (read by NKM_Init), searches as
// the program does (crates, the first crate's modules) and opens the first
// NKM7.
//
//   nkm-net-client [--module N] MODE ...
//     N picks the Nth NKM7 of the first crate (from 0; default 0).
//   nkm-net-client probe
//     the search, the open and one port read; exit 0 when all succeed.
//   nkm-net-client idle SECONDS
//     opens the module and does nothing for SECONDS, then one port read, a
//     close and a new search; exit 0 when that search opens the module.
//   nkm-net-client stream RATE SECONDS [--recover]
//     streams RATE words/s for SECONDS, each packet 10 ms of words received
//     with a 20000 ms time-out and passed through the data check, and a port
//     read every 70 ms between packets. Without --recover the first failure
//     ends the stream (exit 1); with it, one more port read shows what the
//     connection answers then, the module is closed and searched for again
//     once a second until it opens, and the stream goes on.
//
// Every call is timed against its own time-out (20000 ms a receive, the
// request time-out otherwise, NKM_TIMEOUT_MS or 3000), with 1000 ms of slack.
// Lines for a script, each "WHAT key=value ...", times as seconds since the
// epoch:
//   call t=T name=NKM7_Recv result=R ms=D     a call that failed
//   search t=T result=R ms=D                  a search after a failure
//   resumed t=T                               the first good packet after it
//   late_port_read t=T interval_ms=D longest_recv_ms=R last_rtt_ms=P
//       a port read more than 100 ms after the one before: the longest
//       receive since that one and that one's round trip
//   summary packets=... (see PrintSummary)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kRecvTimeoutMs = 20000;
constexpr auto kPortReadInterval = std::chrono::milliseconds(70);
constexpr auto kSearchInterval = std::chrono::seconds(1);
constexpr double kSlackMs = 1000;
// A port read this long after the one before says what held it up.
constexpr double kLatePortReadMs = 100;

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double RequestTimeoutMs() {
  const char* text = std::getenv("NKM_TIMEOUT_MS");
  return text != nullptr ? std::atof(text) : 3000.0;
}

struct Figures {
  uint64_t packets = 0;
  uint64_t words = 0;
  uint64_t short_packets = 0;
  uint64_t failed_checks = 0;
  uint64_t failed_calls = 0;
  uint64_t over_time_out = 0;  // calls that took longer than their time-out and the slack
  double longest_over_ms = 0;  // the most any call took past its time-out
  uint64_t searches = 0;       // after a failure
  uint64_t busy_opens = 0;     // MODULE_BUSY among them
  std::vector<double> port_round_trips_ms;
  std::vector<double> port_intervals_ms;  // from one port read's start to the next one's
};

Figures figures;
// Which NKM7 of the first crate is opened, from 0.
int module_index = 0;

// Times one call against its time-out.
template <class Call>
int32_t Timed(const char* name, double time_out_ms, Call&& call, double* took = nullptr) {
  const auto start = Clock::now();
  const int32_t result = call();
  const double ms = MsSince(start);
  if (took != nullptr) *took = ms;
  const double over = ms - time_out_ms;
  figures.longest_over_ms = std::max(figures.longest_over_ms, over);
  if (over > kSlackMs) {
    ++figures.over_time_out;
    std::printf("overtime t=%.3f name=%s ms=%.0f limit=%.0f\n", Now(), name, ms, time_out_ms);
  }
  return result;
}

void ReportCall(const char* name, int32_t result, double ms) {
  ++figures.failed_calls;
  std::printf("call t=%.3f name=%s result=%d (%s) ms=%.0f\n", Now(), name, result,
              NKM7_ResultName(result), ms);
  std::fflush(stdout);
}

struct OpenModule {
  TModuleRecord record{};
  bool open = false;
};

// The program's search: crates from a server connection, the first crate's
// modules from a crate connection, then the first NKM7 opened. Returns the
// first failing result, NKM7_OK when the module is open.
int32_t Search(OpenModule& module, bool quiet) {
  const double limit = RequestTimeoutMs();
  TCrateChannel channel;
  NKM_Init(&channel);
  double ms = 0;
  int32_t result = Timed(
      "NKM_Open", limit, [&] { return NKM_Open(&channel); }, &ms);
  if (result < 0) {
    if (!quiet) ReportCall("NKM_Open", result, ms);
    return result;
  }
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH] = {};
  result = Timed(
      "NKM_GetCrates", limit, [&] { return NKM_GetCrates(&channel, serials); }, &ms);
  NKM_Close(&channel);
  if (result < 0) {
    if (!quiet) ReportCall("NKM_GetCrates", result, ms);
    return result;
  }
  TCrateChannel crate;
  NKM_Init(&crate);
  std::memcpy(crate.CrateSerial, serials[0], sizeof crate.CrateSerial);
  result = Timed(
      "NKM_Open", limit, [&] { return NKM_Open(&crate); }, &ms);
  uint16_t codes[NKM_SLOT_COUNT] = {};
  if (result >= 0) {
    result = Timed(
        "NKM_GetCrateModules", limit, [&] { return NKM_GetCrateModules(&crate, codes); }, &ms);
  }
  const uint32_t address = crate.ServerAddress;
  const uint16_t port = crate.ServerPort;
  NKM_Close(&crate);
  if (result < 0) {
    if (!quiet) ReportCall("NKM_GetCrateModules", result, ms);
    return result;
  }
  int32_t slot = 0;
  for (int skip = module_index;; ++slot) {
    while (slot < NKM_SLOT_COUNT && codes[slot] != NKM_CODE_NKM7) ++slot;
    if (slot == NKM_SLOT_COUNT || skip-- == 0) break;
  }
  if (slot == NKM_SLOT_COUNT) {
    std::fprintf(stderr, "nkm-net-client: the first crate holds no NKM7\n");
    return NKM7_ERR_NO_MODULE;
  }
  NKM7_Init(&module.record);
  result = Timed(
      "NKM7_Open", limit,
      [&] { return NKM7_Open(&module.record, address, port, serials[0], slot + 1); }, &ms);
  if (result == NKM7_ERR_MODULE_BUSY) ++figures.busy_opens;
  if (result != NKM7_OK) {
    // A busy module is open all the same and owes its close.
    if (result == NKM7_ERR_MODULE_BUSY) NKM7_Close(&module.record);
    if (!quiet) ReportCall("NKM7_Open", result, ms);
    return result;
  }
  module.open = true;
  return NKM7_OK;
}

int32_t StartStream(OpenModule& module, int32_t rate) {
  module.record.StreamRate = rate;
  double ms = 0;
  const int32_t result = Timed(
      "NKM7_Config", RequestTimeoutMs(), [&] { return NKM7_Config(&module.record); }, &ms);
  if (result != NKM7_OK) {
    ReportCall("NKM7_Config", result, ms);
    return result;
  }
  Timed("NKM7_StartStreamRead", RequestTimeoutMs(),
        [&] { return NKM7_StartStreamRead(&module.record); });
  return NKM7_OK;
}

void Close(OpenModule& module) {
  if (!module.open) return;
  Timed("NKM7_StopStreamRead", RequestTimeoutMs(),
        [&] { return NKM7_StopStreamRead(&module.record); });
  Timed("NKM7_Close", RequestTimeoutMs(), [&] { return NKM7_Close(&module.record); });
  module.open = false;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void PrintSummary(double seconds) {
  const auto& intervals = figures.port_intervals_ms;
  std::printf(
      "summary seconds=%.1f packets=%llu words=%llu words_per_s=%.0f short=%llu "
      "failed_checks=%llu failed_calls=%llu over_time_out=%llu longest_over_ms=%.0f "
      "searches=%llu busy_opens=%llu port_reads=%zu port_rtt_median_ms=%.2f "
      "port_rtt_p99_ms=%.2f port_interval_median_ms=%.1f port_interval_max_ms=%.1f\n",
      seconds, static_cast<unsigned long long>(figures.packets),
      static_cast<unsigned long long>(figures.words), static_cast<double>(figures.words) / seconds,
      static_cast<unsigned long long>(figures.short_packets),
      static_cast<unsigned long long>(figures.failed_checks),
      static_cast<unsigned long long>(figures.failed_calls),
      static_cast<unsigned long long>(figures.over_time_out), figures.longest_over_ms,
      static_cast<unsigned long long>(figures.searches),
      static_cast<unsigned long long>(figures.busy_opens), figures.port_round_trips_ms.size(),
      Percentile(figures.port_round_trips_ms, 0.5), Percentile(figures.port_round_trips_ms, 0.99),
      Percentile(intervals, 0.5),
      intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end()));
  std::fflush(stdout);
}

int Probe() {
  OpenModule module;
  const int32_t opened = Search(module, false);
  if (opened != NKM7_OK) return 1;
  uint32_t word = 0;
  double ms = 0;
  const int32_t read = Timed(
      "NKM7_ReadPort", RequestTimeoutMs(), [&] { return NKM7_ReadPort(&module.record, &word); },
      &ms);
  std::printf("probe result=%d port=0x%08X ms=%.1f\n", read, word, ms);
  Close(module);
  return read == NKM7_OK ? 0 : 1;
}

int Idle(std::chrono::seconds length) {
  OpenModule module;
  if (Search(module, false) != NKM7_OK) return 1;
  std::this_thread::sleep_for(length);
  uint32_t word = 0;
  double ms = 0;
  const int32_t read = Timed(
      "NKM7_ReadPort", RequestTimeoutMs(), [&] { return NKM7_ReadPort(&module.record, &word); },
      &ms);
  if (read != NKM7_OK) ReportCall("NKM7_ReadPort", read, ms);
  Close(module);
  const auto begin = Clock::now();
  const int32_t again = Search(module, true);
  std::printf("search t=%.3f result=%d (%s) ms=%.0f\n", Now(), again, NKM7_ResultName(again),
              MsSince(begin));
  Close(module);
  PrintSummary(static_cast<double>(length.count()));
  return again == NKM7_OK && figures.over_time_out == 0 ? 0 : 1;
}

int Stream(int32_t rate, std::chrono::seconds length, bool recover) {
  OpenModule module;
  if (Search(module, false) != NKM7_OK || StartStream(module, rate) != NKM7_OK) return 1;
  const int32_t asked = std::max(rate / 100, 1);
  std::vector<uint32_t> data(static_cast<std::size_t>(asked));
  std::vector<uint32_t> marks(static_cast<std::size_t>(asked));
  const auto start = Clock::now();
  const auto end = start + length;
  auto next_port_read = start + kPortReadInterval;
  Clock::time_point last_port_read{};
  double longest_recv_since_read_ms = 0;  // what a late port read waited on
  double last_port_rtt_ms = 0;
  bool recovering = false;
  bool failed = false;

  while (Clock::now() < end && !failed) {
    if (!module.open) {
      ++figures.searches;
      const auto begin = Clock::now();
      const int32_t result = Search(module, true);
      std::printf("search t=%.3f result=%d (%s) ms=%.0f\n", Now(), result, NKM7_ResultName(result),
                  MsSince(begin));
      std::fflush(stdout);
      if (result != NKM7_OK || StartStream(module, rate) != NKM7_OK) {
        Close(module);
        // One search a second, as an operator clicking again.
        std::this_thread::sleep_until(begin + kSearchInterval);
        continue;
      }
      last_port_read = {};
      next_port_read = Clock::now() + kPortReadInterval;
      continue;
    }

    double ms = 0;
    int32_t received = Timed(
        "NKM7_Recv", kRecvTimeoutMs,
        [&] { return NKM7_Recv(&module.record, data.data(), marks.data(), asked, kRecvTimeoutMs); },
        &ms);
    longest_recv_since_read_ms = std::max(longest_recv_since_read_ms, ms);
    ++figures.packets;
    bool trouble = false;
    if (received < asked) {
      ++figures.short_packets;
      ReportCall("NKM7_Recv", received, ms);
      trouble = true;
    }
    if (received > 0) {
      figures.words += static_cast<uint64_t>(received);
      const int32_t checked =
          NKM7_ProcessData(&module.record, data.data(), marks.data(), &received);
      if (checked != NKM7_OK) {
        ++figures.failed_checks;
        ReportCall("NKM7_ProcessData", checked, 0);
        trouble = true;
      }
    }
    if (!trouble && recovering) {
      recovering = false;
      std::printf("resumed t=%.3f\n", Now());
      std::fflush(stdout);
    }

    if (!trouble && Clock::now() >= next_port_read) {
      const auto begin = Clock::now();
      if (last_port_read != Clock::time_point{}) {
        const double interval =
            std::chrono::duration<double, std::milli>(begin - last_port_read).count();
        figures.port_intervals_ms.push_back(interval);
        if (interval > kLatePortReadMs) {
          std::printf(
              "late_port_read t=%.3f interval_ms=%.1f longest_recv_ms=%.1f last_rtt_ms=%.1f\n",
              Now(), interval, longest_recv_since_read_ms, last_port_rtt_ms);
        }
      }
      last_port_read = begin;
      longest_recv_since_read_ms = 0;
      next_port_read += kPortReadInterval;
      if (next_port_read < begin) next_port_read = begin + kPortReadInterval;
      uint32_t word = 0;
      const int32_t read = Timed(
          "NKM7_ReadPort", RequestTimeoutMs(), [&] { return NKM7_ReadPort(&module.record, &word); },
          &ms);
      last_port_rtt_ms = ms;
      if (read == NKM7_OK) {
        figures.port_round_trips_ms.push_back(ms);
      } else {
        ReportCall("NKM7_ReadPort", read, ms);
        trouble = true;
      }
    }

    if (trouble) {
      if (!recover) {
        failed = true;
        break;
      }
      // What the connection says now: a cut one fails every call with its
      // own code, at once.
      uint32_t word = 0;
      const int32_t after = Timed(
          "NKM7_ReadPort", RequestTimeoutMs(), [&] { return NKM7_ReadPort(&module.record, &word); },
          &ms);
      if (after != NKM7_OK) ReportCall("NKM7_ReadPort", after, ms);
      Close(module);
      recovering = true;
    }
  }
  Close(module);
  PrintSummary(std::chrono::duration<double>(Clock::now() - start).count());
  return failed || recovering || figures.over_time_out > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--module") {
    module_index = std::atoi(args[1].c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  const std::string mode = args.empty() ? "" : args[0];
  const int first = args.size() > 1 ? std::atoi(args[1].c_str()) : 0;
  if (mode == "probe" && args.size() == 1) return Probe();
  if (mode == "idle" && args.size() == 2 && first >= 1) {
    return Idle(std::chrono::seconds(first));
  }
  if (mode == "stream" && (args.size() == 3 || (args.size() == 4 && args[3] == "--recover"))) {
    const int seconds = std::atoi(args[2].c_str());
    if (first >= 1 && seconds >= 1) {
      return Stream(first, std::chrono::seconds(seconds), args.size() == 4);
    }
  }
  std::fprintf(stderr,
               "usage: nkm-net-client [--module N] probe\n"
               "       nkm-net-client [--module N] stream RATE SECONDS [--recover]\n"
               "       nkm-net-client [--module N] idle SECONDS\n");
  return 2;
}
