// Faults of the crate system under the running program: a module held by
// another client, stream requests the server refuses, a module close it
// refuses, and the server killed or frozen while the program streams or reads
// cyclically. Each shows its log lines, ends within the libraries' time-outs,
// and leaves a program that a new search brings fully back.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include "nkm7api.h"
#include "nkmapi.h"
#include "operator_desk.h"
#include "qt_printing.h"
#include "server_process.h"

namespace {

using nkm::test::ServerProcess;

// Works the real window against a separate server process and compares its log with expected
// lines, which Ok and Failed build with the exact blanks the log has. The fixture starts the
// server and exports its port before a test's first click. Lines written during a click are taken
// with LinesOf, while those that timers bring later are waited for. SearchRecovers, ReadWorks and
// StreamPasses then show that the window works again after the fault.
QString Ok(const char* Step) {
  return QString::fromUtf8(Step) + QStringLiteral(" : ОК ");
}

QString Failed(const char* Step, int Code) {
  return QString::fromUtf8(Step) + QStringLiteral(" : Ошибка ") + QString::number(Code);
}

const QString kShortPacket = QStringLiteral("Ошибка : Принято меньше чем должно быть!");
const QString kCyclicStopped =
    QStringLiteral("Ошибка!!!  Генерация одиночных чтений остановлена!!!");
// The 1000 is the number of words received, so the line appears only for a packet of that size.
const QString kStreamCheck = QStringLiteral("Проверка Данных:   1000 : ОК ");
// The last line is the opening of the module; tests in which that step fails take the first five
// with mid(0, 5).
const QStringList kSearch{
    Ok(" Открытие НКМ"), Ok(" Получение списка крейтов НКМ"), Ok(" Закрытие НКМ"),
    Ok(" Открытие НКМ"), Ok(" Получение списка модулей"),     Ok(" Открываем НКМ")};
// The request time-out of the libraries when nothing shortens it.
constexpr int kRequestTimeoutMs = 3000;

class ServerFaults : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Start()) << Server.error();
    Server.ExportPort();
  }

  // Lines logged later by timers are missed unless Act lets events run. With 10 lines before and
  // 12 after, the last two are returned.
  QStringList LinesOf(const std::function<void()>& Act) {
    const qsizetype Before = Desk.Lines().size();
    Act();
    return Desk.Lines().mid(Before);
  }

  int Control(const char* CommandJson) { return Server.Control(CommandJson); }

  // With count 1 the fault is spent on the next such operation, so later ones in the same test
  // succeed.
  int FailOnce(const char* Operation) {
    return Server.Control(
        QStringLiteral(R"({"command": "fail", "operation": "%1", "code": -25, "count": 1})")
            .arg(QString::fromLatin1(Operation))
            .toStdString());
  }

  // A search that finds everything again: the crate connection a search left
  // open is closed first when there is one.
  void SearchRecovers() {
    const QStringList Lines = LinesOf([&] { Desk.Click("Button1"); });
    EXPECT_EQ(Lines.mid(Lines.size() - kSearch.size()), kSearch);
    // Six lines is the plain search; a seventh is allowed only in front, and only as the close.
    EXPECT_TRUE(Lines.size() == kSearch.size() ||
                (Lines.size() == kSearch.size() + 1 && Lines.first() == Ok(" Закрытие НКМ")))
        << testing::PrintToString(Lines);
    EXPECT_TRUE(Desk.Visible("GroupBox2"));
  }

  void ReadWorks() {
    EXPECT_EQ(LinesOf([&] { Desk.Click("Button4"); }),
              (QStringList{Ok(" Конфигурируем НКМ7"), Ok(" Чтение порта")}));
  }

  void StreamPasses(int Packets) {
    // Earlier streams left the same line in the log, and WaitForLine counts those too, so the goal
    // is the old count plus Packets. Two packets get 3000 + 2 * 1500 = 6000 ms.
    const qsizetype Before = Desk.Count(kStreamCheck);
    Desk.Type("Edit1", QStringLiteral("1000"));
    // A box still ticked from a refused or broken stream is unticked first, so that the next
    // toggle is a start.
    if (Desk.Checked("CheckBox2")) Desk.Toggle("CheckBox2");
    Desk.Toggle("CheckBox2");
    ASSERT_TRUE(Desk.WaitForLine(kStreamCheck, 3000 + 1500 * Packets, Before + Packets))
        << Desk.Lines().join(u'\n').toStdString();
    Desk.Toggle("CheckBox2");
  }

  // The modules some client of the server holds open, as "serial/slot".
  QStringList HeldModules() const {
    const nlohmann::json Status = Server.Status();
    // A made-up entry instead of an empty list makes comparisons with an empty list fail when the
    // server gives no status.
    if (!Status.contains("crates")) return {QStringLiteral("no status from the server")};
    QStringList Held;
    for (const nlohmann::json& Crate : Status["crates"]) {
      for (const nlohmann::json& Module : Crate.value("nkm7", nlohmann::json::array())) {
        if (!Module.value("holders", nlohmann::json::array()).empty()) {
          Held << QString::fromStdString(Crate.value("serial", "")) + u'/' +
                      QString::number(Module.value("slot", 0));
        }
      }
    }
    return Held;
  }

  ServerProcess Server;
  OperatorDesk Desk;
};

TEST_F(ServerFaults, ModuleHeldByAnotherClientCountsAsOpenOnlyInTheSearch) {
  ASSERT_EQ(Control(R"({"command": "hold"})"), 0);
  EXPECT_EQ(LinesOf([&] { Desk.Click("Button1"); }),
            kSearch.mid(0, 5) + QStringList{Failed(" Открываем НКМ", -10)});
  EXPECT_TRUE(Desk.Visible("GroupBox2"));
  // The hold itself adds no entry: the list is empty further down while it is still in force, so
  // this one is the window's.
  EXPECT_EQ(HeldModules(), QStringList{QStringLiteral("NKM-0001/3")});
  ReadWorks();

  // The library opens a held module all the same: the changes close it again.
  EXPECT_EQ(LinesOf([&] { Desk.Pick("ComboBox2", 1); }),
            QStringList{Failed(" Открываем НКМ7", -10)});
  EXPECT_FALSE(Desk.Visible("GroupBox2"));
  EXPECT_EQ(HeldModules(), QStringList{});

  EXPECT_EQ(LinesOf([&] { Desk.Pick("ComboBox1", 1); }),
            (QStringList{Ok(" Закрываем НКМ"), Ok(" Открываем НКМ"),
                         Ok(" Получаем список модулей НКМ7"), Failed(" Открываем НКМ7", -10)}));
  EXPECT_FALSE(Desk.Visible("GroupBox2"));
  EXPECT_EQ(HeldModules(), QStringList{});

  ASSERT_EQ(Control(R"({"command": "clear"})"), 0);
  SearchRecovers();
  ReadWorks();
}

TEST_F(ServerFaults, RefusedStreamStartEndsInTheShortPacketDump) {
  Desk.Click("Button1");
  ASSERT_EQ(FailOnce("stream_start"), 0);
  // Only the configuration is logged at the click; the refused start writes no line of its own.
  EXPECT_EQ(LinesOf([&] { Desk.Toggle("CheckBox2"); }), QStringList{Ok(" Конфигурируем НКМ7")});
  // The receive answers at once that no stream runs: a short packet.
  ASSERT_TRUE(Desk.WaitForLine(kShortPacket, 2000)) << Desk.Lines().join(u'\n').toStdString();
  EXPECT_FALSE(Desk.TimerRunning("Timer2"));
  StreamPasses(2);
}

TEST_F(ServerFaults, AnotherClientsStreamAtAnotherRateRefusesTheWindowsConfiguration) {
  TModuleRecord Other;
  NKM7_Init(&Other);
  ASSERT_EQ(NKM7_Open(&Other, NKM_DEFAULT_SERVER_ADDRESS, Server.port(), "NKM-0001", 3), NKM7_OK);
  // 5000 differs from the 1000 typed into the window below, and a running stream fixes the
  // module's rate.
  Other.StreamRate = 5000;
  ASSERT_EQ(NKM7_Config(&Other), NKM7_OK);
  ASSERT_EQ(NKM7_StartStreamRead(&Other), NKM7_OK);

  EXPECT_EQ(LinesOf([&] { Desk.Click("Button1"); }),
            kSearch.mid(0, 5) + QStringList{Failed(" Открываем НКМ", -10)});
  Desk.Type("Edit1", QStringLiteral("1000"));
  EXPECT_EQ(LinesOf([&] { Desk.Toggle("CheckBox2"); }),
            QStringList{Failed(" Конфигурируем НКМ7", -26)});
  EXPECT_FALSE(Desk.TimerRunning("Timer2"));
  Desk.Toggle("CheckBox2");

  // Once the other stream stops, the window's rate is taken.
  ASSERT_EQ(NKM7_StopStreamRead(&Other), NKM7_OK);
  StreamPasses(2);
  // Closed only now: the module open in a second client, without a stream, does not hinder the
  // window's stream.
  NKM7_Close(&Other);
}

TEST_F(ServerFaults, RefusedStreamStopLeavesAStreamThatStartsAgainCleanly) {
  Desk.Click("Button1");
  StreamPasses(1);
  Desk.Toggle("CheckBox2");
  ASSERT_TRUE(Desk.WaitForLine(kStreamCheck, 3000, 2));
  // The stream has to be running here, so that the untick sends the stop that is refused.
  ASSERT_EQ(FailOnce("stream_stop"), 0);
  EXPECT_EQ(LinesOf([&] { Desk.Toggle("CheckBox2"); }), QStringList{});
  StreamPasses(2);
  EXPECT_EQ(Desk.Count(kShortPacket), 0);
}

TEST_F(ServerFaults, RefusedModuleCloseDoesNotStopTheNextSearch) {
  Desk.Click("Button1");
  // The module is open from the first search, so its close in the next one meets the refusal.
  ASSERT_EQ(FailOnce("module_close"), 0);
  SearchRecovers();
  ReadWorks();
}

TEST_F(ServerFaults, ServerKilledMidStreamIsReportedAndANewSearchRecovers) {
  Desk.Click("Button1");
  Desk.Toggle("CheckBox2");
  ASSERT_TRUE(Desk.WaitForLine(kStreamCheck, 3000));
  QElapsedTimer SinceKill;
  Server.Kill();
  SinceKill.start();
  ASSERT_TRUE(Desk.WaitForLine(kShortPacket, kRequestTimeoutMs + 2000))
      << Desk.Lines().join(u'\n').toStdString();
  EXPECT_LT(SinceKill.elapsed(), kRequestTimeoutMs + 2000);
  EXPECT_FALSE(Desk.TimerRunning("Timer2"));
  const QStringList Lines = Desk.Lines();
  const qsizetype Dump = Lines.indexOf(kShortPacket);
  ASSERT_GE(Dump, 1);
  // The receive hands over what it got before the connection died, or the
  // lost connection's code when it got nothing; either is a short packet.
  const QRegularExpressionMatch Packet =
      QRegularExpression(QStringLiteral("^ Приняты данные : (-?[0-9]+)слов\\.   Полный счётчик: "
                                        "[0-9]+слов\\. : ОК $"))
          .match(Lines[Dump - 1]);
  ASSERT_TRUE(Packet.hasMatch()) << Lines[Dump - 1].toStdString();
  const int Received = Packet.captured(1).toInt();
  // So 400 and 0 pass, and so does -7, while 1000 or another negative code fails.
  EXPECT_TRUE(Received < 1000 && (Received >= 0 || Received == -7)) << Received;
  EXPECT_EQ(Lines[Dump + 1],
            QStringLiteral("С начала:     В пакете       Данные        Метки времени "));
  EXPECT_TRUE(Lines.last().startsWith(QStringLiteral("Проверка Данных:   %1 : ").arg(Received)))
      << Lines.last().toStdString();
  Desk.Toggle("CheckBox2");

  ASSERT_TRUE(Server.Start()) << Server.error();
  Server.ExportPort();
  SearchRecovers();
  ReadWorks();
  StreamPasses(2);
}

TEST_F(ServerFaults, ServerKilledMidCyclicReadStopsTheReadsAndANewSearchRecovers) {
  Desk.Click("Button1");
  Desk.Toggle("CheckBox5");
  // The third read shows that the cycle is running before the server dies.
  ASSERT_TRUE(Desk.WaitForLine(Ok(" Чтение порта"), 2000, 3));
  Server.Kill();
  ASSERT_TRUE(Desk.WaitForLine(kCyclicStopped, kRequestTimeoutMs + 2000))
      << Desk.Lines().join(u'\n').toStdString();
  const QStringList Lines = Desk.Lines();
  // The code is left open, as the loss may show at different points of a request; the frozen
  // server below gives exactly -6.
  EXPECT_TRUE(Lines.at(Lines.size() - 2).startsWith(QStringLiteral(" Чтение порта : Ошибка -")))
      << Lines.at(Lines.size() - 2).toStdString();
  EXPECT_FALSE(Desk.Checked("CheckBox5"));
  EXPECT_FALSE(Desk.TimerRunning("Timer5"));

  ASSERT_TRUE(Server.Start()) << Server.error();
  Server.ExportPort();
  SearchRecovers();
  ReadWorks();
}

TEST_F(ServerFaults, FrozenServerTimesOutTheCyclicReadWithinTheRequestTimeOut) {
  Desk.Click("Button1");
  Desk.Toggle("CheckBox5");
  ASSERT_TRUE(Desk.WaitForLine(Ok(" Чтение порта"), 2000, 3));
  QElapsedTimer SinceFreeze;
  Server.Freeze();
  SinceFreeze.start();
  ASSERT_TRUE(Desk.WaitForLine(kCyclicStopped, kRequestTimeoutMs + 3000));
  // At least 2900 ms shows that the read waited out the time-out instead of failing at once; 100
  // ms are slack for the clock starting after the freeze.
  EXPECT_GE(SinceFreeze.elapsed(), kRequestTimeoutMs - 100);
  EXPECT_LT(SinceFreeze.elapsed(), kRequestTimeoutMs + 3000);
  const QStringList Lines = Desk.Lines();
  EXPECT_EQ(Lines.at(Lines.size() - 2), Failed(" Чтение порта", -6));
  // The same process goes on, so neither a start nor a new export of the port is needed.
  Server.Thaw();
  SearchRecovers();
  ReadWorks();
}

}  // namespace
