// The operator's whole journey through the real window, the real device
// libraries and a real crate server with its demo layout: search, module and
// crate change, marks, port reads, streams at a low and a high rate, close.
#include <gtest/gtest.h>

#include <QWidget>

#include "operator_desk.h"
#include "qt_printing.h"
#include "server_process.h"

namespace {

using nkm::test::ServerProcess;

// The trailing space belongs to the log line; lines are compared whole, so it must stay.
const QString kOk = QStringLiteral(" : ОК ");

QString Ok(const char* Step) {
  return QString::fromUtf8(Step) + kOk;
}

QString DataCheck(int Words) {
  return QStringLiteral("Проверка Данных:   %1").arg(Words) + kOk;
}

// The first arg() fills %1 and the second %2: Packet(1000, 2000) is the second packet of a stream
// at 1000 words.
QString Packet(int Words, int Total) {
  return QStringLiteral(" Приняты данные : %1слов.   Полный счётчик: %2слов.")
             .arg(Words)
             .arg(Total) +
         kOk;
}

QStringList Last(const OperatorDesk& Desk, qsizetype Count) {
  const QStringList Lines = Desk.Lines();
  return Lines.mid(Lines.size() - Count);
}

// Runs the stream at `Rate` words/s (each tick asks for `Rate` words, a
// second's worth) until `Packets` packets have passed the data check.
void StreamPasses(OperatorDesk& Desk, int Rate, int Packets) {
  // Passes logged before this stream are counted first, so that only new ones satisfy the wait
  // below.
  const qsizetype Before = Desk.Count(DataCheck(Rate));
  Desk.Type("Edit1", QString::number(Rate));
  Desk.Toggle("CheckBox2");
  // A failed ASSERT leaves only this helper; the calling test carries on with its next step.
  ASSERT_TRUE(Desk.TimerRunning("Timer2"));
  EXPECT_EQ(Desk.Text("Edit1"), QString::number(Rate));
  // Three packets get 5000 + 1500 * 3 = 9500 ms, against about three seconds of data.
  ASSERT_TRUE(Desk.WaitForLine(DataCheck(Rate), 5000 + 1500 * Packets, Before + Packets))
      << Desk.Lines().join(u'\n').toStdString();
  Desk.Toggle("CheckBox2");
  EXPECT_FALSE(Desk.TimerRunning("Timer2"));
  EXPECT_EQ(Desk.Count(QStringLiteral("Ошибка : Принято меньше чем должно быть!")), 0);
  // The running total must start again with each stream. The stream at 200000 has to log totals of
  // 200000 and 400000, not values carried on from the earlier stream at 1000.
  EXPECT_TRUE(Desk.Count(Packet(Rate, Rate)) >= 1);
  EXPECT_TRUE(Desk.Count(Packet(Rate, 2 * Rate)) >= 1);
}

// Each step builds on the window state and log left by the one before, so the steps cannot be
// reordered freely. Server is declared before Desk and therefore outlives the window.
TEST(Journey, SearchChangeMarksPortsStreamsAndClose) {
  ServerProcess Server;
  ASSERT_TRUE(Server.Start()) << Server.error();
  Server.ExportPort();
  OperatorDesk Desk;
  EXPECT_FALSE(Desk.Visible("GroupBox2"));

  Desk.Click("Button1");
  const QStringList Search{
      Ok(" Открытие НКМ"), Ok(" Получение списка крейтов НКМ"), Ok(" Закрытие НКМ"),
      Ok(" Открытие НКМ"), Ok(" Получение списка модулей"),     Ok(" Открываем НКМ")};
  ASSERT_EQ(Desk.Lines(), Search);
  EXPECT_EQ(Desk.Entries("ComboBox1"), (QStringList{"NKM-0001", "NKM-0002", "NKM-LONG-SERIAL1"}));
  EXPECT_EQ(Desk.Entries("ComboBox2"), (QStringList{"2", "3", "7"}));
  EXPECT_TRUE(Desk.Visible("GroupBox2"));
  EXPECT_TRUE(
      Desk.WaitFor([&] { return Desk.Text("Edit2") == u"0" && Desk.Text("Edit3") == u"0"; }, 2000));

  // A second search closes the crate connection the first one left open.
  Desk.Click("Button1");
  // Skips the six lines of the first search.
  EXPECT_EQ(Desk.Lines().mid(6), QStringList{Ok(" Закрытие НКМ")} + Search);

  // Picks take an index, not a slot number: entry 2 of "2", "3", "7" is slot 7.
  Desk.Pick("ComboBox2", 2);
  EXPECT_EQ(Desk.Lines().last(), Ok(" Открываем НКМ7"));
  EXPECT_TRUE(Desk.Visible("GroupBox2"));

  Desk.Pick("ComboBox1", 1);
  EXPECT_EQ(Last(Desk, 3), (QStringList{Ok(" Открываем НКМ"), Ok(" Получаем список модулей НКМ7"),
                                        Ok(" Открываем НКМ7")}));
  EXPECT_EQ(Desk.Entries("ComboBox2"), (QStringList{"0", "9"}));

  // NKM-0002 slot 1 reads the constant 0xA5A55A5A.
  Desk.Click("Button4");
  EXPECT_EQ(Last(Desk, 2), (QStringList{Ok(" Конфигурируем НКМ7"), Ok(" Чтение порта")}));
  const QString A = QStringLiteral("1010 (A)");
  const QString Five = QStringLiteral("0101 (5)");
  // Read from ComboBox12 down to ComboBox5, the boxes show the word's hex digits from the highest
  // to the lowest: A, 5, A, 5, 5, A, 5, A.
  EXPECT_EQ(
      (QStringList{Desk.Chosen("ComboBox12"), Desk.Chosen("ComboBox11"), Desk.Chosen("ComboBox10"),
                   Desk.Chosen("ComboBox9"), Desk.Chosen("ComboBox8"), Desk.Chosen("ComboBox7"),
                   Desk.Chosen("ComboBox6"), Desk.Chosen("ComboBox5")}),
      (QStringList{A, Five, A, Five, Five, A, Five, A}));

  Desk.Toggle("CheckBox5");
  // The count covers the whole log. The single read by Button4 is already there, so six lines mean
  // five reads by the timer.
  ASSERT_TRUE(Desk.WaitForLine(Ok(" Чтение порта"), 3000, 6));
  Desk.Toggle("CheckBox5");
  EXPECT_FALSE(Desk.TimerRunning("Timer5"));
  const qsizetype Reads = Desk.Count(Ok(" Чтение порта"));
  // Long enough for several timer periods, so a read after the box was unticked would show up in
  // the count.
  Desk.Idle(300);
  EXPECT_EQ(Desk.Count(Ok(" Чтение порта")), Reads);

  Desk.Click("Button2");
  EXPECT_EQ(Last(Desk, 2), (QStringList{Ok(" Конфигурируем НКМ7"), Ok(" Генерация метки СТАРТ")}));
  // The counter field is polled because it may follow the click with a delay.
  EXPECT_TRUE(Desk.WaitFor([&] { return Desk.Text("Edit2") == u"1"; }, 2000));

  Desk.Toggle("CheckBox1");
  EXPECT_EQ(Desk.Lines().last(), Ok(" Запуск меток \"СЕКУНДА\""));
  EXPECT_TRUE(Desk.WaitFor([&] { return Desk.Text("Edit3") == u"2"; }, 4000));
  Desk.Toggle("CheckBox1");
  EXPECT_EQ(Desk.Lines().last(), Ok(" Остановка Секундных меток"));

  StreamPasses(Desk, 1000, 3);
  StreamPasses(Desk, 200000, 3);

  Desk.CloseWindow();
  EXPECT_EQ(Desk.Lines().last(), Ok(" Закрываем НКМ"));
  EXPECT_FALSE(Desk.Window().isVisible());
  // The window's log alone would not prove that the connection ended; the server has to have seen
  // it go too.
  EXPECT_TRUE(
      Desk.WaitFor([&] { return Server.Log().find("disconnected") != std::string::npos; }, 2000));
}

}  // namespace
