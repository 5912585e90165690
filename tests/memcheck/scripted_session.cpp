// The operator's session for the memcheck run: the program's real window and
// the real device libraries against the crate server that NKM_SERVER_PORT
// names (started by scripts/memcheck, under memcheck itself). Search, crate
// change, module change, a port read, marks, cyclic reads, a stream at
// 100000 words/s for three packets of a second each, and the window's close,
// each step checked in the log. The waits are long because everything runs
// some twenty to fifty times slower under memcheck.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "operator_desk.h"
#include "qt_printing.h"

namespace {

constexpr int kWaitMs = 60000;
constexpr int kStreamRate = 100000;
constexpr int kStreamPackets = 3;

const QString kOk = QStringLiteral(" : ОК ");

QString Ok(const char* Step) {
  return QString::fromUtf8(Step) + kOk;
}

QStringList Last(const OperatorDesk& Desk, qsizetype Count) {
  const QStringList Lines = Desk.Lines();
  return Lines.mid(Lines.size() - Count);
}

std::string Log(const OperatorDesk& Desk) {
  return Desk.Lines().join(u'\n').toStdString();
}

TEST(MemcheckSession, SearchChangesMarksReadsStreamAndClose) {
  // Without it the libraries would talk to whatever serves the default port.
  ASSERT_NE(std::getenv("NKM_SERVER_PORT"), nullptr);
  OperatorDesk Desk;

  Desk.Click("Button1");
  ASSERT_EQ(Desk.Lines(), (QStringList{Ok(" Открытие НКМ"), Ok(" Получение списка крейтов НКМ"),
                                       Ok(" Закрытие НКМ"), Ok(" Открытие НКМ"),
                                       Ok(" Получение списка модулей"), Ok(" Открываем НКМ")}));
  ASSERT_GE(Desk.Entries("ComboBox1").size(), 2);

  Desk.Pick("ComboBox1", 1);
  ASSERT_EQ(Last(Desk, 3), (QStringList{Ok(" Открываем НКМ"), Ok(" Получаем список модулей НКМ7"),
                                        Ok(" Открываем НКМ7")}));
  ASSERT_GE(Desk.Entries("ComboBox2").size(), 2);

  Desk.Pick("ComboBox2", 1);
  ASSERT_EQ(Desk.Lines().last(), Ok(" Открываем НКМ7"));
  ASSERT_TRUE(Desk.Visible("GroupBox2"));

  Desk.Click("Button4");
  EXPECT_EQ(Last(Desk, 2), (QStringList{Ok(" Конфигурируем НКМ7"), Ok(" Чтение порта")}));

  Desk.Click("Button2");
  EXPECT_EQ(Last(Desk, 2), (QStringList{Ok(" Конфигурируем НКМ7"), Ok(" Генерация метки СТАРТ")}));
  EXPECT_TRUE(Desk.WaitFor([&] { return Desk.Text("Edit2") == u"1"; }, kWaitMs));
  Desk.Toggle("CheckBox1");
  EXPECT_EQ(Desk.Lines().last(), Ok(" Запуск меток \"СЕКУНДА\""));
  EXPECT_TRUE(Desk.WaitFor([&] { return Desk.Text("Edit3") != u"0"; }, kWaitMs));
  Desk.Toggle("CheckBox1");
  EXPECT_EQ(Desk.Lines().last(), Ok(" Остановка Секундных меток"));

  const qsizetype Reads = Desk.Count(Ok(" Чтение порта"));
  Desk.Toggle("CheckBox5");
  EXPECT_TRUE(Desk.WaitForLine(Ok(" Чтение порта"), kWaitMs, Reads + 5)) << Log(Desk);
  Desk.Toggle("CheckBox5");
  EXPECT_FALSE(Desk.TimerRunning("Timer5"));

  const QString Checked = QStringLiteral("Проверка Данных:   %1").arg(kStreamRate) + kOk;
  Desk.Type("Edit1", QString::number(kStreamRate));
  QElapsedTimer Streaming;
  Streaming.start();
  Desk.Toggle("CheckBox2");
  EXPECT_TRUE(Desk.WaitForLine(Checked, kWaitMs, kStreamPackets)) << Log(Desk);
  // How far memcheck slows the program: the packets are a second's worth each.
  std::printf("stream: %lld packets of %d words passed the data check in %lld ms\n",
              static_cast<long long>(Desk.Count(Checked)), kStreamRate,
              static_cast<long long>(Streaming.elapsed()));
  Desk.Toggle("CheckBox2");
  EXPECT_FALSE(Desk.TimerRunning("Timer2"));
  EXPECT_EQ(Desk.Count(QStringLiteral("Ошибка : Принято меньше чем должно быть!")), 0) << Log(Desk);

  Desk.CloseWindow();
  EXPECT_EQ(Desk.Lines().last(), Ok(" Закрываем НКМ"));
  EXPECT_FALSE(Desk.Window().isVisible());
}

}  // namespace
