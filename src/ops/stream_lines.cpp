/*
 * Formats the stream's log texts: one-line summaries of a packet and its check, and multi-line
 * dumps of the word buffers. The functions keep no state and write nothing but the string they
 * return, growing it in place. In a dump each row begins with its own line break, so the block
 * ends without one. Both dumps index the buffers directly and rely on the caller passing arrays of
 * kBufferWords words.
 */
#include "stream_lines.h"

#include <algorithm>

#include "program_variables.h"
#include "word_text.h"
#include "wrapping_sum.h"

namespace nkm7 {

namespace {

// Words shown on either side of the end of a short packet.
constexpr int64_t kShortPacketReach = 16;
// The data-check dump shows indexes 0 to 2001.
constexpr int kDataCheckRows = 2002;
static_assert(kDataCheckRows <= kBufferWords, "the data-check dump lies within the buffers");

// Generous per-row estimates, so a dump grows its buffer once.
constexpr qsizetype kShortPacketRowLength = 64;
constexpr qsizetype kDataCheckRowLength = 48;

}  // namespace

QString PacketLine(int32_t Received, int32_t TotalWords) {
  QString Line = QStringLiteral(" Приняты данные : ");
  AppendDecimal(Line, Received);
  Line += QStringLiteral("слов.   Полный счётчик: ");
  AppendDecimal(Line, TotalWords);
  Line += QStringLiteral("слов.");
  return Line;
}

QString DataCheckLine(int32_t Checked) {
  QString Line = QStringLiteral("Проверка Данных:   ");
  AppendDecimal(Line, Checked);
  return Line;
}

QString ShortPacketDump(const uint32_t* DataWords, const uint32_t* MarkWords, int32_t Received,
                        int32_t TotalWords) {
  // The window is centred on index Received, the first word that did not arrive, and clipped to
  // the buffers. Received = 100 gives rows 84 to 116, 33 in all; Received = 5 gives 0 to 21. The
  // 64-bit arithmetic keeps the sum from overflowing before it is clipped. At -17 or below Last is
  // negative, so only the heading is returned.
  const int64_t First = std::max<int64_t>(int64_t{Received} - kShortPacketReach, 0);
  const int64_t Last = std::min<int64_t>(int64_t{Received} + kShortPacketReach, kBufferWords - 1);

  QString Block = QStringLiteral(
      "Ошибка : Принято меньше чем должно быть!\n"
      "С начала:     В пакете       Данные        Метки времени ");
  Block.reserve(Block.size() + (2 * kShortPacketReach + 1) * kShortPacketRowLength);
  for (int64_t i = First; i <= Last; ++i) {
    Block += QStringLiteral("\n  ");
    AppendDecimal(Block, WrappingSum(TotalWords, i));
    Block += QStringLiteral("    ");
    AppendDecimal(Block, i);
    Block += QStringLiteral("     :     ");
    AppendWordText(Block, DataWords[i]);
    Block += QStringLiteral("       ");
    AppendWordText(Block, MarkWords[i]);
  }
  return Block;
}

QString DataCheckDump(const uint32_t* DataWords, const uint32_t* MarkWords, int32_t LastError,
                      int32_t Checked) {
  QString Block = QStringLiteral("Ошибка:   ");
  Block.reserve(kDataCheckRows * kDataCheckRowLength);
  AppendDecimal(Block, LastError);
  Block += QStringLiteral("   Данных принято:");
  AppendDecimal(Block, Checked);
  Block += QStringLiteral("Данных проверяно:");
  // The range is fixed and does not follow Checked: with 500 words checked, rows 500 to 2001 still
  // appear, showing whatever the buffers hold there.
  for (int i = 0; i < kDataCheckRows; ++i) {
    Block += QStringLiteral("\nСчётчик:");
    AppendDecimal(Block, i);
    Block += QStringLiteral("Данные  ");
    AppendWordText(Block, DataWords[i]);
    Block += QStringLiteral("     MARK:  ");
    AppendWordText(Block, MarkWords[i]);
  }
  return Block;
}

}  // namespace nkm7
