// One stream tick of the program with a receive that never waits, against
// clearing the buffers the tick clears and copying the packet into them.
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstring>

#include "program_variables.h"
#include "stream.h"
#include "tick_stand_in.h"

namespace nkm::bench {
namespace {

// The controls a tick works on, in a shown window as in the program.
class StreamWindow {
 public:
  // The layout hands each widget it is given to Window as parent, and Timer2 gets the same parent,
  // so Window deletes them all and the raw pointers need no cleanup. Timer2 is not started here.
  explicit StreamWindow(int64_t Words) {
    auto* Layout = new QVBoxLayout(&Window);
    Layout->addWidget(Edit1 = new QLineEdit(QString::number(Words)));
    Layout->addWidget(CheckBox2 = new QCheckBox);
    Layout->addWidget(Memo1 = new QPlainTextEdit);
    Timer2 = new QTimer(&Window);
    Window.resize(640, 480);
    Window.show();
  }
  // The result borrows this object's widgets, so the StreamWindow must outlive it. The callback
  // ignores its text.
  nkm7::StreamControls Controls() {
    return {Edit1, CheckBox2, Timer2, Memo1, [](const QString&) {}};
  }
  QPlainTextEdit* Log() const { return Memo1; }

 private:
  QWidget Window;
  QLineEdit* Edit1;
  QCheckBox* CheckBox2;
  QTimer* Timer2;
  QPlainTextEdit* Memo1;
};

void BM_StreamTick(benchmark::State& state) {
  PreparePacket(static_cast<std::size_t>(state.range(0)));
  StreamWindow Window(state.range(0));
  const nkm7::StreamControls Controls = Window.Controls();
  nkm7::StreamTickState Ticks;
  for (auto _ : state) {
    nkm7::ReceivePacket(nkm7::Program, Controls, Ticks);
  }
  // Both checks come after the timed loop to keep their cost out of the figures; they reject a run
  // whose ticks failed or logged nothing.
  if (nkm7::Program.LastError != NKM7_OK) state.SkipWithError("the data check failed");
  if (Window.Log()->document()->isEmpty()) state.SkipWithError("nothing was logged");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamTick)->Arg(1000)->Arg(20000)->Arg(200001)->Unit(benchmark::kMicrosecond);

// Clearing covers kClearedWords in both buffers whatever the argument, while the copy grows with
// it: 1000 words means 4000 bytes into each buffer.
void BM_ClearAndCopy(benchmark::State& state) {
  const auto Words = static_cast<std::size_t>(state.range(0));
  const PreparedPacket& Packet = PreparePacket(Words);
  for (auto _ : state) {
    std::fill_n(nkm7::Program.DataWords, nkm7::kClearedWords, 0u);
    std::fill_n(nkm7::Program.MarkWords, nkm7::kClearedWords, 0u);
    std::memcpy(nkm7::Program.DataWords, Packet.Data.data(), Words * sizeof(uint32_t));
    std::memcpy(nkm7::Program.MarkWords, Packet.Marks.data(), Words * sizeof(uint32_t));
    // Makes the compiler treat the buffers as read, so it cannot drop the stores as unused.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClearAndCopy)->Arg(1000)->Arg(20000)->Arg(200001)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nkm::bench
