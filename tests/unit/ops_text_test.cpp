// The texts of the module operations that must match character for character:
// word and number texts, the rate text, the stream's lines and both dumps.
#include <gtest/gtest.h>

#include <QStringList>
#include <climits>
#include <memory>
#include <vector>

#include "program_variables.h"
#include "rate_text.h"
#include "stream_lines.h"
#include "word_text.h"

namespace {

// Digit 0 is the least significant nibble and digit 7 the most significant, so 0x12345678 gives
// '8' for 0 and '1' for 7. An index of 8 or more lies past the word and reads as '0' even when all
// bits are set.
TEST(HexDigit, PicksTheNibbleAsAnUpperCaseDigit) {
  struct Case {
    uint32_t w;
    uint8_t n;
    char Digit;
  };
  for (const Case& c :
       {Case{0x12345678, 0, '8'}, Case{0x12345678, 7, '1'}, Case{0x0000A000, 3, 'A'},
        Case{0xF0000000, 7, 'F'}, Case{0x0000000F, 1, '0'}, Case{0xFFFFFFFF, 8, '0'},
        Case{0xFFFFFFFF, 255, '0'}}) {
    // The index is widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(nkm7::HexDigit(c.w, c.n), c.Digit) << std::hex << c.w << " digit " << int{c.n};
  }
}

TEST(WordText, IsEightDigitsMostSignificantFirst) {
  // Leading zeros are kept, so zero is still eight characters wide.
  EXPECT_EQ(nkm7::WordText(0), QStringLiteral("00000000"));
  EXPECT_EQ(nkm7::WordText(0xFFFFF032), QStringLiteral("FFFFF032"));
  EXPECT_EQ(nkm7::WordText(0x00ABCDEF), QStringLiteral("00ABCDEF"));
}

TEST(TextToInteger, ReadsBlanksSignAndDecimalDigitsWithinRange) {
  struct Case {
    const char* Text;
    std::optional<int32_t> Value;
  };
  // Spaces are accepted before the number but not after it, a tab is not accepted at all, and one
  // sign must touch the first digit. The range is judged by value rather than length: a long run
  // of zeros before 42 still reads as 42, while 2147483648, one past INT32_MAX, gives no value.
  for (const Case& c : {
           Case{"1000", 1000},
           Case{"  +1000", 1000},
           Case{"-5", -5},
           Case{"007", 7},
           Case{"-0", 0},
           Case{"2147483647", INT32_MAX},
           Case{"-2147483648", INT32_MIN},
           Case{"00000000000000000000042", 42},
           Case{"2147483648", std::nullopt},
           Case{"-2147483649", std::nullopt},
           Case{"99999999999999999999", std::nullopt},
           Case{"", std::nullopt},
           Case{"   ", std::nullopt},
           Case{"+", std::nullopt},
           Case{"1000 ", std::nullopt},
           Case{"10a", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"+-1", std::nullopt},
           Case{"- 1", std::nullopt},
           Case{"0x10", std::nullopt},
           Case{"\t1", std::nullopt},
           Case{"١٢", std::nullopt},  // digits, but not decimal ASCII digits
       }) {
    EXPECT_EQ(nkm7::TextToInteger(QString::fromUtf8(c.Text)), c.Value) << '"' << c.Text << '"';
  }
}

TEST(TextToInteger, FailureMessageIsRussianAndNamesTheText) {
  EXPECT_EQ(nkm7::NotAnIntegerMessage(QStringLiteral("12x")),
            QStringLiteral("'12x' не является целым числом"));
}

TEST(GeneralFloatText, ShowsIntegralValuesAsPlainDigits) {
  struct Case {
    double Value;
    const char* Text;
  };
  // Fractions are cut to 15 significant digits, so 1.0 / 3 ends after fifteen threes and 0.1 shows
  // no binary rounding tail. 999999999999999 has exactly 15 digits and must still appear without
  // an exponent.
  for (const Case& c :
       {Case{1000, "1000"}, Case{-5, "-5"}, Case{0, "0"}, Case{2147483647, "2147483647"},
        Case{-2147483648.0, "-2147483648"}, Case{999999999999999, "999999999999999"},
        Case{1234.5, "1234.5"}, Case{0.1, "0.1"}, Case{1.0 / 3, "0.333333333333333"}}) {
    EXPECT_EQ(nkm7::GeneralFloatText(c.Value), QString::fromUtf8(c.Text)) << c.Text;
  }
}

TEST(StreamLines, PacketAndDataCheckLines) {
  EXPECT_EQ(nkm7::PacketLine(990, 5000),
            QStringLiteral(" Приняты данные : 990слов.   Полный счётчик: 5000слов."));
  // Negative counts are printed with their sign, neither clamped to zero nor rejected.
  EXPECT_EQ(nkm7::PacketLine(-24, -48),
            QStringLiteral(" Приняты данные : -24слов.   Полный счётчик: -48слов."));
  EXPECT_EQ(nkm7::DataCheckLine(0), QStringLiteral("Проверка Данных:   0"));
  EXPECT_EQ(nkm7::DataCheckLine(-7), QStringLiteral("Проверка Данных:   -7"));
}

// Buffers the size of the program's, word i holding 0xD0000000 + i and its mark
// 0x00100000 + i, so each row shows which index it read.
class Dumps : public testing::Test {
 protected:
  Dumps() : Data(nkm7::kBufferWords), Marks(nkm7::kBufferWords) {
    for (uint32_t i = 0; i < Data.size(); ++i) {
      Data[i] = 0xD0000000 + i;
      Marks[i] = 0x00100000 + i;
    }
  }

  // Splitting keeps empty parts, so a newline after the last row would show up as one extra entry
  // in the size checks.
  QStringList ShortDump(int32_t Received, int32_t TotalWords) {
    return nkm7::ShortPacketDump(Data.data(), Marks.data(), Received, TotalWords).split('\n');
  }

  std::vector<uint32_t> Data;
  std::vector<uint32_t> Marks;
};

const QString kShortPacketError = QStringLiteral("Ошибка : Принято меньше чем должно быть!");
const QString kShortPacketHeader =
    QStringLiteral("С начала:     В пакете       Данные        Метки времени ");

TEST_F(Dumps, ShortPacketDumpHas33RowsAroundTheEndCountedFromTheTotalAfterThePacket) {
  const QStringList Lines = ShortDump(990, 5000);
  ASSERT_EQ(Lines.size(), 2 + 33);
  EXPECT_EQ(Lines[0], kShortPacketError);
  EXPECT_EQ(Lines[1], kShortPacketHeader);
  // Rows run from 16 before the received count to 16 after it: 990 gives 974 to 1006, 33 rows. The
  // first column adds the total to the index, 5000 + 974 = 5974, and 974 is 0x3CE in the two
  // words.
  EXPECT_EQ(Lines[2], QStringLiteral("  5974    974     :     D00003CE       001003CE"));
  EXPECT_EQ(Lines[2 + 10], QStringLiteral("  5984    984     :     D00003D8       001003D8"));
  EXPECT_EQ(Lines.last(), QStringLiteral("  6006    1006     :     D00003EE       001003EE"));
}

TEST_F(Dumps, ShortPacketDumpLeavesOutRowsOutsideTheBuffers) {
  struct Case {
    int32_t Received;
    int64_t FirstIndex;
    int64_t LastIndex;  // below FirstIndex when no row is left
  };
  // The window of 16 on either side is clipped to indices 0 to 200000. Received 5 would start at
  // -11 and so starts at 0; -16 leaves only row 0, and -17 leaves none. INT32_MIN and INT32_MAX
  // check that the bounds do not wrap back into the buffers when 16 is subtracted or added.
  for (const Case& c :
       {Case{16, 0, 32}, Case{5, 0, 21}, Case{0, 0, 16}, Case{-3, 0, 13}, Case{-16, 0, 0},
        Case{-17, 0, -1}, Case{INT32_MIN, 0, -1}, Case{199984, 199968, 200000},
        Case{199990, 199974, 200000}, Case{200001, 199985, 200000}, Case{200016, 200000, 200000},
        Case{200017, 0, -1}, Case{INT32_MAX, 0, -1}}) {
    const QStringList Lines = ShortDump(c.Received, 0);
    const int64_t Rows = c.LastIndex - c.FirstIndex + 1;
    // With no row left, the error line and the header remain. The assertion stops the test before
    // the indexing below could run past the list.
    ASSERT_EQ(Lines.size(), 2 + Rows) << "received " << c.Received;
    EXPECT_EQ(Lines[1], kShortPacketHeader);
    if (Rows > 0) {
      // The total is 0 here, so both leading columns show the same index and one argument fills
      // both places.
      EXPECT_TRUE(Lines[2].startsWith(QStringLiteral("  %1    %1     :").arg(c.FirstIndex)))
          << Lines[2].toStdString();
      EXPECT_TRUE(Lines.last().startsWith(QStringLiteral("  %1    %1     :").arg(c.LastIndex)))
          << Lines.last().toStdString();
    }
  }
}

TEST_F(Dumps, ShortPacketTotalColumnWrapsAsA32BitCount) {
  const QStringList Lines = ShortDump(0, INT32_MAX);
  // Received 0 makes index 0 the first row, so the total column starts at INT32_MAX itself, and
  // the next row's sum goes past it to INT32_MIN.
  EXPECT_EQ(Lines[2], QStringLiteral("  2147483647    0     :     D0000000       00100000"));
  EXPECT_EQ(Lines[3], QStringLiteral("  -2147483648    1     :     D0000001       00100001"));
}

TEST_F(Dumps, DataCheckDumpHasItsErrorLineAnd2002Rows) {
  const QStringList Lines = nkm7::DataCheckDump(Data.data(), Marks.data(), -4046, 1000).split('\n');
  // The received count of 1000 appears in the heading but does not limit the rows, which cover
  // indices 0 to 2001; 2001 is 0x7D1 in the last one.
  ASSERT_EQ(Lines.size(), 1 + 2002);
  EXPECT_EQ(Lines[0], QStringLiteral("Ошибка:   -4046   Данных принято:1000Данных проверяно:"));
  EXPECT_EQ(Lines[1], QStringLiteral("Счётчик:0Данные  D0000000     MARK:  00100000"));
  EXPECT_EQ(Lines.last(), QStringLiteral("Счётчик:2001Данные  D00007D1     MARK:  001007D1"));
}

}  // namespace
