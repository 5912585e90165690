// The module operations as the operator meets them: the real window, the real
// device libraries and a crate server process with injected faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <string>

#include "NKM7_UNIT_TEST.h"
#include "qt_printing.h"
#include "server_process.h"

namespace {

using nkm::test::ServerProcess;

// One crate with one NKM7 in slot 3 whose port always reads 0x12345678; the
// file outlives every server of the suite.
std::string LayoutPath() {
  // The static makes the lambda run once per process, and the process id in the name keeps test
  // processes running side by side from overwriting each other's layout.
  static const std::string path = [] {
    const std::string written =
        ::testing::TempDir() + "nkm-e2e-layout-" + std::to_string(::getpid()) + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(written) << R"({"crates": [{"serial": "NKM-E2E", "slots": [
      {"slot": 3, "port": {"pattern": "constant", "value": "0x12345678"}}]}]})";
    return written;
  }();
  return path;
}

const QString kPortRead = QStringLiteral(" Чтение порта : ОК ");

// Starts every test from the same state: a fresh server with the one-module layout, a finished
// search, the module panel showing and the upper counter at 0.
class ModuleOperations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Start()) << Server.error();
    // Form already exists at this point, but the port must be exported before the click below
    // makes the first connection.
    Server.ExportPort();
    Form.show();
    Form.Button1->click();
    ASSERT_TRUE(Form.GroupBox2->isVisible()) << Log().toStdString();
    // The counter fills in after the search returns; without this wait a test could compare
    // against a field not yet updated.
    ASSERT_TRUE(QTest::qWaitFor([this] { return Form.Edit2->text() == u"0"; }, 2000));
  }

  // Closes the window while Server, a member, is still running.
  void TearDown() override { Form.close(); }

  QString Log() const { return Form.Memo1->toPlainText(); }
  // An empty log gives one empty string here, not an empty list.
  QStringList LogLines() const { return Log().split(u'\n'); }
  qsizetype Count(const QString& Line) const { return LogLines().count(Line); }

  void StartStream(const QString& Rate) {
    Form.Edit1->setText(Rate);
    Form.CheckBox2->click();
    ASSERT_TRUE(Form.Timer2->isActive()) << Log().toStdString();
  }

  bool WaitForLine(const QString& Line, int TimeoutMs) {
    return QTest::qWaitFor([&] { return Count(Line) > 0; }, TimeoutMs);
  }

  ServerProcess Server{{"--config", LayoutPath()}};
  TForm1 Form;
};

TEST_F(ModuleOperations, StartMarkRaisesTheUpperCounter) {
  Form.Button2->click();
  EXPECT_TRUE(QTest::qWaitFor([this] { return Form.Edit2->text() == u"1"; }, 2000));
  Form.Button2->click();
  EXPECT_TRUE(QTest::qWaitFor([this] { return Form.Edit2->text() == u"2"; }, 2000));
  EXPECT_EQ(Form.Edit3->text(), QStringLiteral("0"));
  EXPECT_EQ(Count(QStringLiteral(" Генерация метки СТАРТ : ОК ")), 2);
}

TEST_F(ModuleOperations, SecondMarksCountOnceASecondUntilUnticked) {
  QElapsedTimer Clock;
  // Started before the click, so the measured time cannot come out shorter than the marks really
  // took.
  Clock.start();
  Form.CheckBox1->click();
  ASSERT_EQ(Count(QStringLiteral(" Запуск меток \"СЕКУНДА\" : ОК ")), 1) << Log().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([this] { return Form.Edit3->text() == u"2"; }, 4000));
  // Two marks a second apart cannot both arrive this early unless the rate is too high; at double
  // rate the second would come after about 1000 ms.
  EXPECT_GE(Clock.elapsed(), 1500);

  Form.CheckBox1->click();
  EXPECT_EQ(Count(QStringLiteral(" Остановка Секундных меток : ОК ")), 1);
  const QString Stopped = Form.Edit3->text();
  // Longer than one mark period, so marks still running would raise the counter at least once.
  QTest::qWait(1500);
  EXPECT_EQ(Form.Edit3->text(), Stopped);
  EXPECT_EQ(Form.Edit2->text(), QStringLiteral("0"));
}

TEST_F(ModuleOperations, SingleReadShowsThePortPattern) {
  Form.Button4->click();
  const QComboBox* LeftToRight[] = {Form.ComboBox12, Form.ComboBox11, Form.ComboBox10,
                                    Form.ComboBox9,  Form.ComboBox8,  Form.ComboBox7,
                                    Form.ComboBox6,  Form.ComboBox5};
  // The constant 0x12345678 has the digits 1 to 8 from left to right, and the expected index
  // equals the digit: ComboBox12 is at 1 and ComboBox5 at 8.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(LeftToRight[k]->currentIndex(), k + 1) << LeftToRight[k]->objectName().toStdString();
  }
  EXPECT_EQ(Form.ComboBox5->currentText(), QStringLiteral("1000 (8)"));
}

TEST_F(ModuleOperations, CyclicReadsEvery70msStopAtAnInjectedReadError) {
  Form.CheckBox5->click();
  QTest::qWait(1050);
  const qsizetype Reads = Count(kPortRead);
  // 1050 ms at one read every 70 ms is 15 reads. The upper bound leaves room for one more, and the
  // lower one tolerates a slow machine.
  EXPECT_GE(Reads, 8);
  EXPECT_LE(Reads, 16);

  ASSERT_EQ(Server.Control(R"({"code":-25,"command":"fail","count":1,"operation":"read_port"})"),
            0);
  // The box unticks itself when a read fails, so the test waits for that and never clicks it.
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Form.CheckBox5->isChecked(); }, 2000));
  EXPECT_FALSE(Form.Timer5->isActive());
  const QStringList Lines = LogLines();
  EXPECT_EQ(Lines.mid(Lines.size() - 2),
            (QStringList{QStringLiteral(" Чтение порта : Ошибка -25"),
                         QStringLiteral("Ошибка!!!  Генерация одиночных чтений остановлена!!!")}));
  const qsizetype AtStop = Lines.size();
  // Over four periods of 70 ms: a timer still firing would add lines.
  QTest::qWait(300);
  EXPECT_EQ(LogLines().size(), AtStop);
}

TEST_F(ModuleOperations, StreamAt1000CountsItsPacketsAndPassesTheDataCheck) {
  StartStream(QStringLiteral("1000"));
  EXPECT_EQ(Form.Edit1->text(), QStringLiteral("1000"));
  // The total of 3000 shows that three packets of 1000 words were added up.
  const QString Third =
      QStringLiteral(" Приняты данные : 1000слов.   Полный счётчик: 3000слов. : ОК ");
  ASSERT_TRUE(WaitForLine(Third, 8000)) << Log().toStdString();
  EXPECT_TRUE(WaitForLine(QStringLiteral("Проверка Данных:   1000 : ОК "), 2000));
  EXPECT_FALSE(Log().contains(QStringLiteral("Ошибка")));
  Form.CheckBox2->click();
  EXPECT_FALSE(Form.Timer2->isActive());
}

TEST_F(ModuleOperations, DroppedWordGivesTheDataCheckDumpAndStopsTheStream) {
  StartStream(QStringLiteral("1000"));
  // A passed check first proves the stream is running well, so the failure that follows comes from
  // the dropped word.
  ASSERT_TRUE(WaitForLine(QStringLiteral("Проверка Данных:   1000 : ОК "), 4000));
  ASSERT_EQ(Server.Control(R"({"after":300,"command":"drop_word"})"), 0);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Form.Timer2->isActive(); }, 5000));
  const QStringList Lines = LogLines();
  const qsizetype Dump = Lines.indexOf(QRegularExpression(
      QStringLiteral("^Ошибка:   -4046   Данных принято:\\d+Данных проверяно:$")));
  ASSERT_GE(Dump, 0) << Log().toStdString();
  // The failed check is logged directly above the dump's heading.
  EXPECT_TRUE(Lines[Dump - 1].startsWith(QStringLiteral("Проверка Данных:   ")));
  EXPECT_TRUE(Lines[Dump - 1].endsWith(QStringLiteral(" : Ошибка -4046")));
  // The last row is numbered 2001, so 2002 rows after the heading fit a numbering from 0.
  EXPECT_EQ(Lines.size() - Dump - 1, 2002);
  EXPECT_TRUE(Lines.last().startsWith(QStringLiteral("Счётчик:2001Данные  ")));
  // Unlike the cyclic reads, a stream stopped by an error leaves its box ticked; only the timer
  // stops.
  EXPECT_TRUE(Form.CheckBox2->isChecked());
}

TEST_F(ModuleOperations, StallGivesTheShortPacketDump) {
  StartStream(QStringLiteral("1000"));
  ASSERT_TRUE(WaitForLine(QStringLiteral("Проверка Данных:   1000 : ОК "), 4000));
  // Longer than the receive's time-out of 20000 ms, so a packet comes short.
  ASSERT_EQ(Server.Control(R"({"after":0,"command":"stall","ms":21000})"), 0);
  // Has to exceed the receive's 20000 ms time-out with some margin.
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Form.Timer2->isActive(); }, 30000));
  const QStringList Lines = LogLines();
  const qsizetype Dump = Lines.indexOf(QStringLiteral("Ошибка : Принято меньше чем должно быть!"));
  // At least 1, because the packet line directly above the heading is read next.
  ASSERT_GE(Dump, 1) << Log().toStdString();
  const QRegularExpressionMatch Packet =
      QRegularExpression(QStringLiteral("^ Приняты данные : (\\d+)слов\\.")).match(Lines[Dump - 1]);
  ASSERT_TRUE(Packet.hasMatch()) << Lines[Dump - 1].toStdString();
  const int Received = Packet.captured(1).toInt();
  EXPECT_LT(Received, 1000);
  EXPECT_EQ(Lines[Dump + 1],
            QStringLiteral("С начала:     В пакете       Данные        Метки времени "));
  // A row for each index within 16 of the end of the packet that lies in the
  // buffers, then the same tick's data check.
  const int Rows = Received + 16 - std::max(Received - 16, 0) + 1;
  // Rows start at Dump + 2, after the heading and the column titles, so the data check sits at
  // Dump + 2 + Rows and that index must exist.
  ASSERT_GT(Lines.size(), Dump + 2 + Rows);
  EXPECT_TRUE(Lines[Dump + 2].startsWith(QStringLiteral("  ")));
  EXPECT_TRUE(Lines[Dump + 2 + Rows].startsWith(QStringLiteral("Проверка Данных:   ")))
      << Lines[Dump + 2 + Rows].toStdString();
}

}  // namespace
