/*
 * Runs the log functions on real QPlainTextEdit widgets and compares the text they leave and the
 * answers they return. LogResult is checked for its suffix, its return value and the point at
 * which it clears a long view; LogResults must match a run of LogResult calls; AppendLogLines must
 * ignore the cap. The helpers below prefill a view through AppendLogLines and read it back as a
 * list, so the cap cases start from an exact line count. The parameterised suites hold the
 * boundary values.
 */
#include "operation_log.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QStringList>
#include <climits>

#include "qt_printers.h"

namespace {

// Splitting an empty string on '\n' gives a list of one empty string, so an empty document is
// mapped to an empty list first.
QStringList LinesOf(const QPlainTextEdit& View) {
  return View.document()->isEmpty() ? QStringList{} : View.toPlainText().split('\n');
}

// Fills through AppendLogLines because that function does not apply the cap; LogResult would clear
// the view on the way past 10000.
void FillLines(QPlainTextEdit& View, int Count) {
  QStringList Lines;
  for (int i = 0; i < Count; ++i) {
    Lines << QStringLiteral("line %1").arg(i);
  }
  nkm7::AppendLogLines(&View, Lines.join('\n'));
}

struct SuffixCase {
  int32_t Code;
  bool Failed;
  const char* Line;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is named by its code
// instead of a byte dump.
void PrintTo(const SuffixCase& Case, std::ostream* Out) {
  *Out << "code " << Case.Code;
}

class LogResultSuffix : public testing::TestWithParam<SuffixCase> {};

TEST_P(LogResultSuffix, AppendsTextWithTheSuffixOfTheCodesSign) {
  QPlainTextEdit View;
  EXPECT_EQ(nkm7::LogResult(GetParam().Code, &View, QStringLiteral(" Открываем НКМ7")),
            GetParam().Failed);
  EXPECT_EQ(LinesOf(View), QStringList{QString::fromUtf8(GetParam().Line)});
}

// Zero and positive codes share the plain suffix and drop their number; only negative ones show
// it. INT32_MIN is here because its magnitude does not fit in int32_t.
INSTANTIATE_TEST_SUITE_P(Codes, LogResultSuffix,
                         testing::Values(SuffixCase{0, false, " Открываем НКМ7 : ОК "},
                                         SuffixCase{1, false, " Открываем НКМ7 : ОК "},
                                         SuffixCase{INT32_MAX, false, " Открываем НКМ7 : ОК "},
                                         SuffixCase{-1, true, " Открываем НКМ7 : Ошибка -1"},
                                         SuffixCase{-10, true, " Открываем НКМ7 : Ошибка -10"},
                                         SuffixCase{-4046, true, " Открываем НКМ7 : Ошибка -4046"},
                                         SuffixCase{INT32_MIN, true,
                                                    " Открываем НКМ7 : Ошибка -2147483648"}));

TEST(LogResult, SuccessSuffixUsesCyrillicLetters) {
  QPlainTextEdit View;
  nkm7::LogResult(0, &View, QString());
  // Spelled as UTF-8 bytes because the Latin letters of the same shape would look right in an
  // ordinary literal.
  EXPECT_EQ(View.toPlainText(), QString::fromUtf8("\x20\x3A\x20\xD0\x9E\xD0\x9A\x20"));
}

TEST(LogResult, AppendsAfterEarlierLines) {
  QPlainTextEdit View;
  nkm7::LogResult(0, &View, QStringLiteral(" Открытие НКМ"));
  nkm7::LogResult(-5, &View, QStringLiteral(" Получение списка крейтов НКМ"));
  EXPECT_EQ(LinesOf(View),
            (QStringList{QStringLiteral(" Открытие НКМ : ОК "),
                         QStringLiteral(" Получение списка крейтов НКМ : Ошибка -5")}));
}

TEST(LogLineCount, EmptyViewHoldsNoLines) {
  QPlainTextEdit View;
  // QPlainTextEdit keeps one block even when empty, so a bare block count would answer 1 here.
  EXPECT_EQ(nkm7::LogLineCount(&View), 0);
  nkm7::AppendLogLines(&View, QStringLiteral("a\nb"));
  EXPECT_EQ(nkm7::LogLineCount(&View), 2);
}

struct CapCase {
  int LinesBefore;
  int LinesAfter;
};

void PrintTo(const CapCase& Case, std::ostream* Out) {
  *Out << Case.LinesBefore << " lines before";
}

class LogResultCap : public testing::TestWithParam<CapCase> {};

TEST_P(LogResultCap, ClearsOnlyAViewHoldingMoreThanTenThousandLines) {
  QPlainTextEdit View;
  FillLines(View, GetParam().LinesBefore);
  nkm7::LogResult(0, &View, QStringLiteral(" Чтение порта"));
  EXPECT_EQ(nkm7::LogLineCount(&View), GetParam().LinesAfter);
  EXPECT_EQ(LinesOf(View).last(), QStringLiteral(" Чтение порта : ОК "));
  if (GetParam().LinesAfter == 1) {
    EXPECT_EQ(LinesOf(View).first(), QStringLiteral(" Чтение порта : ОК "));
  } else {
    EXPECT_EQ(LinesOf(View).first(), QStringLiteral("line 0"));
  }
}

// The count is compared before the new line is added: 10000 lines are not above the cap and grow
// to 10001, while 10001 are cleared and only the new line stays.
INSTANTIATE_TEST_SUITE_P(Lines, LogResultCap,
                         testing::Values(CapCase{0, 1}, CapCase{9999, 10000}, CapCase{10000, 10001},
                                         CapCase{10001, 1}, CapCase{12345, 1}));

TEST(LogResult, FailureAnswerDependsOnlyOnTheCode) {
  QPlainTextEdit View;
  // The first call below clears this view and the second finds a short one; neither may affect the
  // answer.
  FillLines(View, 10001);
  EXPECT_TRUE(nkm7::LogResult(-2, &View, QStringLiteral(" Чтение порта")));
  EXPECT_FALSE(nkm7::LogResult(0, &View, QStringLiteral(" Чтение порта")));
}

class LogResultsCap : public testing::TestWithParam<int> {};

// Both views start alike; the one logged in one append must end as the one
// logged a call at a time, whichever line the cap falls before.
TEST_P(LogResultsCap, LeavesTheViewAsOneLogResultPerLineWould) {
  QPlainTextEdit OneAppend;
  QPlainTextEdit CallByCall;
  FillLines(OneAppend, GetParam());
  FillLines(CallByCall, GetParam());
  nkm7::LogResults(&OneAppend, {{0, QStringLiteral(" Приняты данные")},
                                {-4046, QStringLiteral("Проверка Данных:   5")}});
  nkm7::LogResult(0, &CallByCall, QStringLiteral(" Приняты данные"));
  nkm7::LogResult(-4046, &CallByCall, QStringLiteral("Проверка Данных:   5"));
  EXPECT_EQ(nkm7::LogLineCount(&OneAppend), nkm7::LogLineCount(&CallByCall));
  EXPECT_EQ(OneAppend.toPlainText(), CallByCall.toPlainText());
}

// With 10000 lines the first result makes 10001, so the cap falls between the two and only the
// second remains. With 10001 it falls before the first and both remain.
INSTANTIATE_TEST_SUITE_P(Lines, LogResultsCap, testing::Values(0, 1, 9999, 10000, 10001));

TEST(AppendLogLines, AddsLinesAsTheyAreBeyondTheCap) {
  QPlainTextEdit View;
  FillLines(View, 10001);
  nkm7::AppendLogLines(&View,
                       QStringLiteral("Ошибка!!!  Генерация одиночных чтений остановлена!!!"));
  EXPECT_EQ(nkm7::LogLineCount(&View), 10002);
  EXPECT_EQ(LinesOf(View).last(),
            QStringLiteral("Ошибка!!!  Генерация одиночных чтений остановлена!!!"));
}

}  // namespace
