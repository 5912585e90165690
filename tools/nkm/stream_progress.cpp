/*
 * Turns the session's progress calls into the one-line status of a running stream.
 * ShowStreamProgress receives a call with the StreamProgress as its user pointer, has
 * StreamProgressText compose the words, and shows them on the shared line. The rate there is
 * atomic because Record replaces it after the session has started, when calls may already be
 * arriving.
 */
#include "stream_progress.h"

#include <cstdio>
#include <limits>

namespace nkm::tool {

namespace {

std::string RateText(double words_per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M words/s", words_per_second / 1e6);
  return text;
}

}  // namespace

std::string StreamProgressText(const NKMC_Progress& progress, bool triggered, double rate) {
  const std::string faults = progress.FaultsSeen != 0 ? ", faults seen" : "";
  const std::string rate_and_time =
      RateText(progress.Rate) + ", " + SecondsText(progress.Seconds) + " elapsed";
  // A triggered capture shows events in place of a total and a time left.
  if (triggered) {
    return "words " + std::to_string(progress.Words) + ", events " +
           std::to_string(progress.Events) + ", " + rate_and_time + faults;
  }
  // The largest uint64_t stands for a capture without an end.
  const bool endless = progress.WordsAsked == std::numeric_limits<uint64_t>::max();
  const std::string of = endless ? "" : " of " + std::to_string(progress.WordsAsked);
  // The time left uses the module's rate, not the measured one: 10000000 words asked, 4000000 done
  // at 1000000 per second leave 6 seconds.
  const std::string left =
      endless
          ? ", until Ctrl-C"
          : ", " + SecondsText(static_cast<double>(progress.WordsAsked - progress.Words) / rate) +
                " left";
  const std::string file = progress.File[0] != '\0' ? ", file " + std::string(progress.File) : "";
  return "words " + std::to_string(progress.Words) + of + ", " + rate_and_time + left + file +
         faults;
}

void ShowStreamProgress(void* user, const NKMC_Progress* progress) {
  auto& shown = *static_cast<StreamProgress*>(user);
  if (progress->Finishing != 0) {
    // What is left is the last part-chunk of an sr file and the chunks still
    // being compressed: well under a second at the top rate, yet shown.
    if (shown.output.empty()) {
      shown.line.Clear();
    } else {
      shown.line.Show("finishing " + shown.output);
    }
    return;
  }
  shown.line.Show(StreamProgressText(*progress, shown.triggered, shown.rate.load()));
}

}  // namespace nkm::tool
