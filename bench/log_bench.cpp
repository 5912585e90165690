// The operation log: a LogResult call on a view of 9999 lines against one on
// an empty view and one on a view that already scrolls, and the data-check
// dump against appending its text in one call.
#include <benchmark/benchmark.h>

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <vector>

#include "operation_log.h"
#include "stream_lines.h"

namespace nkm::bench {
namespace {

constexpr int32_t kPacketWords = 200001;
constexpr int kDumpWords = 2002;

// A shown log view holding that many packet lines.
class LogView {
 public:
  explicit LogView(int Lines) {
    QStringList Text;
    for (int i = 0; i < Lines; ++i) Text << nkm7::PacketLine(kPacketWords, i * kPacketWords);
    if (Lines > 0) View.setPlainText(Text.join(u'\n'));
    View.resize(640, 300);
    View.show();
  }
  QPlainTextEdit* operator->() { return &View; }
  QPlainTextEdit* get() { return &View; }

  // Takes the last line off again, so every call meets the same view: its
  // last line laid out, as the append before it left it.
  void DropLastLine() {
    QTextDocument* Document = View.document();
    QTextCursor Cursor(Document->lastBlock());
    Cursor.select(QTextCursor::BlockUnderCursor);
    Cursor.removeSelectedText();
    if (Document->blockCount() == 1) {
      Cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      Cursor.removeSelectedText();
    }
    Document->documentLayout()->blockBoundingRect(Document->lastBlock());
  }

 private:
  QPlainTextEdit View;
};

void BM_LogResult(benchmark::State& state) {
  const int Lines = static_cast<int>(state.range(0));
  LogView View(Lines);
  const QString Line = nkm7::PacketLine(kPacketWords, kPacketWords);
  for (auto _ : state) {
    nkm7::LogResult(0, View.get(), Line);
    state.PauseTiming();
    View.DropLastLine();
    state.ResumeTiming();
  }
  if (nkm7::LogLineCount(View.get()) != Lines) state.SkipWithError("the view changed size");
}
BENCHMARK(BM_LogResult)->Arg(0)->Arg(100)->Arg(9999)->Unit(benchmark::kMicrosecond);

struct DumpWords {
  std::vector<uint32_t> Data = std::vector<uint32_t>(kDumpWords, 0x12345678u);
  std::vector<uint32_t> Marks = std::vector<uint32_t>(kDumpWords, 0x9ABCDEF0u);
};

void BM_DataCheckDump(benchmark::State& state) {
  const DumpWords Words;
  LogView View(0);
  for (auto _ : state) {
    nkm7::AppendLogLines(View.get(), nkm7::DataCheckDump(Words.Data.data(), Words.Marks.data(),
                                                         -4046, kPacketWords));
    state.PauseTiming();
    View->clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DataCheckDump)->Unit(benchmark::kMicrosecond);

void BM_AppendDumpText(benchmark::State& state) {
  const DumpWords Words;
  const QString Text =
      nkm7::DataCheckDump(Words.Data.data(), Words.Marks.data(), -4046, kPacketWords);
  LogView View(0);
  for (auto _ : state) {
    View->appendPlainText(Text);
    state.PauseTiming();
    View->clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendDumpText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nkm::bench
