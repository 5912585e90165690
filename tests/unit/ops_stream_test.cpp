// The stream switch and the stream tick against the scripted fake.
#include <QCheckBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <numeric>

#include "ops_fixture.h"
#include "stream.h"

namespace {

using Names = std::vector<std::string>;

const QString kConfigured = QStringLiteral(" Конфигурируем НКМ7 : ОК ");
const QString kShortPacketError = QStringLiteral("Ошибка : Принято меньше чем должно быть!");
const QString kShortPacketHeader =
    QStringLiteral("С начала:     В пакете       Данные        Метки времени ");

// The total is the one after this packet has been added. The default suffix ends in a space, as a
// successful result line does.
QString PacketLine(int Received, int Total, const char* Suffix = " : ОК ") {
  return QStringLiteral(" Приняты данные : %1слов.   Полный счётчик: %2слов.%3")
      .arg(Received)
      .arg(Total)
      .arg(QString::fromUtf8(Suffix));
}

QString CheckLine(int Checked, const char* Suffix = " : ОК ") {
  return QStringLiteral("Проверка Данных:   %1%2").arg(Checked).arg(QString::fromUtf8(Suffix));
}

// A packet of Count words, data word i = 0xD0000000 + i, mark 0x00100000 + i.
fake_devlib::StreamPacket Packet(int Count) {
  // Each word carries its own index in the low digits, so a dump row shows which word it came
  // from: index 974 is 0x3CE and appears as D00003CE beside 001003CE.
  fake_devlib::StreamPacket P;
  for (int i = 0; i < Count; ++i) {
    P.Data.push_back(0xD0000000u + static_cast<uint32_t>(i));
    P.Marks.push_back(0x00100000u + static_cast<uint32_t>(i));
  }
  return P;
}

// The box and Timer2 are wired to the real switch and tick, but a timeout needs a running event
// loop. Tests therefore call Tick() by hand, and the timer fires by itself only where a test runs
// a nested loop.
class Stream : public OpsTest {
 protected:
  Stream() {
    Edit1.setText(QStringLiteral("1000"));
    Timer2.setInterval(10);
    // As the window wires them.
    QObject::connect(&CheckBox2, &QCheckBox::toggled,
                     [this] { nkm7::SwitchStream(Variables, Controls(), Ticks); });
    QObject::connect(&Timer2, &QTimer::timeout, [this] { Tick(); });
  }

  nkm7::StreamControls Controls() {
    // Stands in for the modal message box: the text is recorded, then the optional hook runs
    // before the call returns, just as events are handled while a box is open.
    return {&Edit1, &CheckBox2, &Timer2, &Memo1, [this](const QString& Message) {
              Reports << Message;
              if (WhileReportOpen) {
                WhileReportOpen();
              }
            }};
  }

  void Tick() { nkm7::ReceivePacket(Variables, Controls(), Ticks); }

  // Ticks the box and forgets what the start did, so a test sees its ticks only.
  void StartStream() {
    // Goes through the box so that the real switch runs. Variables keep what the start left in
    // them, and since the fake is reset afterwards, receives are scripted after this helper.
    CheckBox2.setChecked(true);
    ASSERT_TRUE(Timer2.isActive());
    fake_devlib::Reset();
    Memo1.clear();
  }

  // One packet of Received words as NKM7_Recv's answer.
  void ScriptReceive(int Received, int Written) {
    // The answer and the number of words delivered are set apart, so a test can claim 19995 words
    // and write none.
    fake_devlib::Script().RecvPackets.push_back(Packet(Written));
    fake_devlib::QueueResults("NKM7_Recv", {Received});
  }

  QLineEdit Edit1;
  QCheckBox CheckBox2;
  QTimer Timer2;
  // Lives as long as the fixture, because the tick must remember between calls whether a bad count
  // was already reported.
  nkm7::StreamTickState Ticks;
  QStringList Reports;
  std::function<void()> WhileReportOpen;
};

// Leading spaces and a plus sign are accepted, and the field is rewritten from the rate in the
// record. A successful start clears the total of the previous stream; it logs the configuration
// only, with no line for the start itself.
TEST_F(Stream, StartConfiguresTheRateStartsAndShowsTheRateBack) {
  Variables.TotalWords = 77;
  Edit1.setText(QStringLiteral("  +1000"));
  CheckBox2.setChecked(true);
  EXPECT_EQ(fake_devlib::CallNames(), (Names{"NKM7_Config", "NKM7_StartStreamRead"}));
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Config")[0].Module.StreamRate, 1000.0);
  EXPECT_EQ(LogLines(), QStringList{kConfigured});
  EXPECT_EQ(Variables.TotalWords, 0);
  EXPECT_TRUE(Timer2.isActive());
  EXPECT_EQ(Edit1.text(), QStringLiteral("1000"));
  EXPECT_TRUE(Reports.isEmpty());
}

// Configuration may change the rate, so the field has to show what the record holds afterwards and
// not what was typed. The shown rate can be a fraction even though the typed one must be an
// integer.
TEST_F(Stream, StartShowsTheRateTheRecordHoldsAfterTheConfiguration) {
  struct Case {
    double Configured;
    const char* Shown;
  };
  for (const Case& c : {Case{1234.5, "1234.5"}, Case{999, "999"}, Case{0.25, "0.25"}}) {
    // toggled is emitted only on a change, so without this the second and third cases would not
    // start the stream.
    CheckBox2.setChecked(false);
    Edit1.setText(QStringLiteral("1000"));
    fake_devlib::Script().ConfiguredRate = c.Configured;
    CheckBox2.setChecked(true);
    EXPECT_EQ(Edit1.text(), QString::fromLatin1(c.Shown));
    EXPECT_EQ(Variables.Module.StreamRate, c.Configured);
  }
}

// -5 is a valid integer, so it is stored and sent, and it is the device that refuses it. The total
// is cleared only once configuration succeeds, hence 77 stays. The box keeps its tick although the
// timer never started.
TEST_F(Stream, FailingConfigurationLeavesTheStreamStoppedWithTheNewRate) {
  Variables.TotalWords = 77;
  Edit1.setText(QStringLiteral("-5"));
  fake_devlib::QueueResults("NKM7_Config", {NKM7_ERR_BAD_RATE});
  CheckBox2.setChecked(true);
  EXPECT_EQ(fake_devlib::CallNames(), Names{"NKM7_Config"});
  EXPECT_EQ(LogLines(), QStringList{QStringLiteral(" Конфигурируем НКМ7 : Ошибка -22")});
  EXPECT_EQ(Variables.Module.StreamRate, -5.0);
  EXPECT_EQ(Variables.LastError, NKM7_ERR_BAD_RATE);
  EXPECT_EQ(Variables.TotalWords, 77);
  EXPECT_FALSE(Timer2.isActive());
  EXPECT_EQ(Edit1.text(), QStringLiteral("-5"));
  EXPECT_TRUE(CheckBox2.isChecked());
}

// A trailing space is refused although leading ones are accepted. The conversion comes before any
// change, so the record, the total, the last error and the device are all untouched.
TEST_F(Stream, StartWithNoIntegerIsReportedAndChangesNothing) {
  Variables.TotalWords = 77;
  Variables.LastError = -3;
  Variables.Module.StreamRate = 500.0;
  Edit1.setText(QStringLiteral("1000 "));
  CheckBox2.setChecked(true);
  EXPECT_EQ(Reports, QStringList{QStringLiteral("'1000 ' не является целым числом")});
  EXPECT_TRUE(fake_devlib::Calls().empty());
  EXPECT_TRUE(LogLines().isEmpty());
  EXPECT_EQ(Variables.TotalWords, 77);
  EXPECT_EQ(Variables.LastError, -3);
  EXPECT_EQ(Variables.Module.StreamRate, 500.0);
  EXPECT_FALSE(Timer2.isActive());
  EXPECT_EQ(Edit1.text(), QStringLiteral("1000 "));
  EXPECT_TRUE(CheckBox2.isChecked());
}

TEST_F(Stream, UntickStopsWhetherOrNotAStreamRuns) {
  StartStream();
  CheckBox2.setChecked(false);
  EXPECT_FALSE(Timer2.isActive());
  CheckBox2.setChecked(true);
  fake_devlib::Reset();
  // Leaves the box ticked with the timer idle, the state a short packet produces; unticking must
  // still send the stop.
  Timer2.stop();
  CheckBox2.setChecked(false);
  EXPECT_EQ(fake_devlib::CallNames(), Names{"NKM7_StopStreamRead"});
  // This line comes from the second start. Neither stop logs anything.
  EXPECT_EQ(LogLines(), QStringList{kConfigured});
  EXPECT_FALSE(Timer2.isActive());
}

// A packet is full when it holds at least the requested count, so 1001 words for 1000 cause no
// dump and no stop. The data check is given the received count, not the requested one.
TEST_F(Stream, FullPacketGoesFromThePacketLineToTheDataCheck) {
  StartStream();
  for (int Received : {1000, 1001}) {
    fake_devlib::Reset();
    Memo1.clear();
    Variables.TotalWords = 0;
    ScriptReceive(Received, Received);
    Tick();
    EXPECT_EQ(fake_devlib::CallNames(), (Names{"NKM7_Recv", "NKM7_ProcessData"}));
    const fake_devlib::DeviceCall Recv = fake_devlib::CallsTo("NKM7_Recv")[0];
    // The first value is the count read from Edit1 at this tick.
    EXPECT_EQ(Recv.Values, (std::vector<int64_t>{1000, nkm7::kRecvTimeout}));
    EXPECT_EQ(Recv.Table, Variables.DataWords);
    EXPECT_EQ(Recv.Marks, Variables.MarkWords);
    EXPECT_EQ(fake_devlib::CallsTo("NKM7_ProcessData")[0].Values, std::vector<int64_t>{Received});
    EXPECT_EQ(LogLines(), (QStringList{PacketLine(Received, Received), CheckLine(Received)}));
    EXPECT_TRUE(Timer2.isActive());
  }
}

// The suffix of the packet line is the LastError stored before this tick, not the outcome of this
// receive. The first check's -7 therefore shows up on the second packet line, and the failed
// receive of -24 is shown with the good result of the second check. A negative answer is added to
// the total as it is: 10 + 12 - 24 = -2.
TEST_F(Stream, PacketLineShowsTheLastStoredResultAndTheTotalAcrossTicks) {
  Edit1.setText(QStringLiteral("10"));
  StartStream();
  Variables.LastError = 0;
  ScriptReceive(10, 10);
  fake_devlib::QueueResults("NKM7_ProcessData", {-7});
  Tick();
  ScriptReceive(12, 12);
  Tick();
  fake_devlib::QueueResults("NKM7_Recv", {-24});
  Tick();
  const QStringList Lines = LogLines();
  // Only a lower bound, because the third receive falls short of 10 and adds a dump after these
  // lines.
  ASSERT_GE(Lines.size(), 5);
  EXPECT_EQ(Lines[0], PacketLine(10, 10));
  EXPECT_EQ(Lines[1], CheckLine(10, " : Ошибка -7"));
  EXPECT_EQ(Lines[2], PacketLine(12, 22, " : Ошибка -7"));
  EXPECT_EQ(Lines[3], CheckLine(12));
  EXPECT_EQ(Lines[4], PacketLine(-24, -2));
  EXPECT_EQ(Variables.TotalWords, -2);
}

// The field serves two purposes: each tick reads it as the word count, while the rate is taken
// from it only at a start.
TEST_F(Stream, CountChangesFromTheNextTickWhileTheRateStays) {
  StartStream();
  Edit1.setText(QStringLiteral("500"));
  fake_devlib::QueueResults("NKM7_Recv", {500});
  Tick();
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Recv")[0].Values[0], 500);
  EXPECT_EQ(Variables.Module.StreamRate, 1000.0);
}

// With 990 of 1000 words received, the dump covers 16 words either side of the end, indices 974 to
// 1006, which makes 33 rows. The first column is the new total plus the index: 4010 + 990 + 974 =
// 5974. The stream is stopped before the data check, which still runs on what arrived.
TEST_F(Stream, ShortPacketDumpsAroundItsEndStopsAndStillChecks) {
  StartStream();
  Variables.TotalWords = 4010;
  // Non-zero filler in both buffers makes cleared words tell apart from words that were never
  // touched.
  std::fill_n(Variables.DataWords, nkm7::kBufferWords, 0xAAAAAAAAu);
  std::fill_n(Variables.MarkWords, nkm7::kBufferWords, 0xBBBBBBBBu);
  ScriptReceive(990, 990);
  Tick();

  EXPECT_EQ(fake_devlib::CallNames(),
            (Names{"NKM7_Recv", "NKM7_StopStreamRead", "NKM7_ProcessData"}));
  EXPECT_FALSE(Timer2.isActive());
  // The tick stops the stream without unticking the box, so starting again takes an untick first.
  EXPECT_TRUE(CheckBox2.isChecked());
  const QStringList Lines = LogLines();
  ASSERT_EQ(Lines.size(), 1 + 2 + 33 + 1);
  EXPECT_EQ(Lines[0], PacketLine(990, 5000));
  EXPECT_EQ(Lines[1], kShortPacketError);
  EXPECT_EQ(Lines[2], kShortPacketHeader);
  EXPECT_EQ(Lines[3], QStringLiteral("  5974    974     :     D00003CE       001003CE"));
  // The column counts from the total after this packet: index 984 is 5984.
  EXPECT_EQ(Lines[13], QStringLiteral("  5984    984     :     D00003D8       001003D8"));
  EXPECT_EQ(Lines[18], QStringLiteral("  5989    989     :     D00003DD       001003DD"));
  // What the receive did not deliver was cleared at the start of the tick.
  EXPECT_EQ(Lines[19], QStringLiteral("  5990    990     :     00000000       00000000"));
  EXPECT_EQ(Lines[35], QStringLiteral("  6006    1006     :     00000000       00000000"));
  EXPECT_EQ(Lines[36], CheckLine(990));
}

// Indices 0 to 20000 are cleared and 20001 is the first to keep old contents. Claiming 19995 words
// centres the dump on that border, since its rows run from 19979 to 20011; asking for 20010 is
// what makes the packet short.
TEST_F(Stream, TickClearsOnlyTheFirst20001WordsOfEachBuffer) {
  StartStream();
  std::fill_n(Variables.DataWords, nkm7::kBufferWords, 0xAAAAAAAAu);
  std::fill_n(Variables.MarkWords, nkm7::kBufferWords, 0xBBBBBBBBu);
  Edit1.setText(QStringLiteral("20010"));
  ScriptReceive(19995, 0);
  Tick();
  const QStringList Lines = LogLines();
  ASSERT_EQ(Lines.size(), 1 + 2 + 33 + 1);
  EXPECT_EQ(Lines[3], QStringLiteral("  39974    19979     :     00000000       00000000"));
  EXPECT_EQ(Lines[24], QStringLiteral("  39995    20000     :     00000000       00000000"));
  EXPECT_EQ(Lines[25], QStringLiteral("  39996    20001     :     AAAAAAAA       BBBBBBBB"));
  EXPECT_EQ(Variables.DataWords[nkm7::kBufferWords - 1], 0xAAAAAAAAu);
}

// Only a check result of NKM7_ERR_DATA_CHECK brings this dump; the -7 in an earlier test does not.
// It lists indices 0 to 2001 whatever the packet size, so from index 10 on the rows show cleared
// words.
TEST_F(Stream, FailedDataCheckDumpsTheFirst2002WordsAndStops) {
  Edit1.setText(QStringLiteral("10"));
  StartStream();
  ScriptReceive(10, 10);
  // The check reports 7 words although 10 arrived, which shows that its line and the dump heading
  // use the count from the check.
  fake_devlib::Script().ProcessedCounts.push_back(7);
  fake_devlib::QueueResults("NKM7_ProcessData", {NKM7_ERR_DATA_CHECK});
  Tick();

  EXPECT_EQ(fake_devlib::CallNames(),
            (Names{"NKM7_Recv", "NKM7_ProcessData", "NKM7_StopStreamRead"}));
  EXPECT_FALSE(Timer2.isActive());
  EXPECT_EQ(Variables.LastError, NKM7_ERR_DATA_CHECK);
  const QStringList Lines = LogLines();
  ASSERT_EQ(Lines.size(), 2 + 1 + 2002);
  EXPECT_EQ(Lines[0], PacketLine(10, 10));
  EXPECT_EQ(Lines[1], CheckLine(7, " : Ошибка -4046"));
  EXPECT_EQ(Lines[2], QStringLiteral("Ошибка:   -4046   Данных принято:7Данных проверяно:"));
  EXPECT_EQ(Lines[3], QStringLiteral("Счётчик:0Данные  D0000000     MARK:  00100000"));
  EXPECT_EQ(Lines[12], QStringLiteral("Счётчик:9Данные  D0000009     MARK:  00100009"));
  EXPECT_EQ(Lines[13], QStringLiteral("Счётчик:10Данные  00000000     MARK:  00000000"));
  EXPECT_EQ(Lines.last(), QStringLiteral("Счётчик:2001Данные  00000000     MARK:  00000000"));
}

TEST_F(Stream, ShortPacketFailingTheCheckWritesBothDumpsAndStopsTwice) {
  StartStream();
  ScriptReceive(990, 990);
  fake_devlib::QueueResults("NKM7_ProcessData", {NKM7_ERR_DATA_CHECK});
  Tick();
  EXPECT_EQ(fake_devlib::CallNames(),
            (Names{"NKM7_Recv", "NKM7_StopStreamRead", "NKM7_ProcessData", "NKM7_StopStreamRead"}));
  const QStringList Lines = LogLines();
  ASSERT_EQ(Lines.size(), 1 + 2 + 33 + 1 + 1 + 2002);
  EXPECT_EQ(Lines[1], kShortPacketError);
  EXPECT_EQ(Lines[36], CheckLine(990, " : Ошибка -4046"));
  EXPECT_EQ(Lines[37], QStringLiteral("Ошибка:   -4046   Данных принято:990Данных проверяно:"));
  EXPECT_FALSE(Timer2.isActive());
}

// The requested count is limited to kBufferWords, so the receive cannot run past the arrays.
// Shortness is judged against the limited count too: a buffer-sized answer to a request for
// 2147483647 counts as full and logs just two lines.
TEST_F(Stream, CountAboveTheBuffersIsAskedForAsTheirLength) {
  StartStream();
  for (const char* Text : {"200001", "200002", "2147483647"}) {
    fake_devlib::Reset();
    Memo1.clear();
    Edit1.setText(QString::fromLatin1(Text));
    fake_devlib::QueueResults("NKM7_Recv", {nkm7::kBufferWords});
    Tick();
    EXPECT_EQ(fake_devlib::CallsTo("NKM7_Recv")[0].Values[0], nkm7::kBufferWords) << Text;
    EXPECT_EQ(LogLines().size(), 2) << Text << ": a full packet has no dump";
  }
}

// The 33-row window is cut to valid indices. For -3 received it would be -19 to 13 and becomes 0
// to 13, 14 rows; for 5 it becomes 0 to 21, 22 rows; for 199990 it ends at the last index, 200000,
// leaving 27.
TEST_F(Stream, ShortPacketDumpReadsNothingOutsideTheBuffers) {
  struct Case {
    const char* Requested;
    int32_t Received;
    int Rows;
    const char* FirstRow;
  };
  for (const Case& c :
       {Case{"1000", -3, 14, "  -3    0     :"}, Case{"1000", 5, 22, "  5    0     :"},
        Case{"200001", 199990, 27, "  399964    199974     :"}}) {
    fake_devlib::Reset();
    Memo1.clear();
    Variables.TotalWords = 0;
    // A short packet stops the timer, so each case starts it again.
    Timer2.start();
    Edit1.setText(QString::fromLatin1(c.Requested));
    fake_devlib::QueueResults("NKM7_Recv", {c.Received});
    Tick();
    const QStringList Lines = LogLines();
    ASSERT_EQ(Lines.size(), 1 + 2 + c.Rows + 1) << c.Received;
    EXPECT_TRUE(Lines[3].startsWith(QString::fromLatin1(c.FirstRow))) << Lines[3].toStdString();
    EXPECT_TRUE(Lines[2 + c.Rows].contains(
        QStringLiteral("    %1     :").arg(std::min(c.Received + 16, nkm7::kBufferWords - 1))))
        << Lines[2 + c.Rows].toStdString();
  }
}

// A bad count is reported once and then passed over silently on later ticks, or a box would open
// every 10 ms. The timer keeps running, so the stream goes on by itself when the text is
// corrected. A successful conversion or a new start makes the next bad text reportable again.
TEST_F(Stream, NoIntegerWhileStreamingIsReportedOncePerEpisode) {
  StartStream();
  Variables.DataWords[0] = 0xAAAAAAAAu;
  Edit1.setText(QStringLiteral("12x"));
  for (int i = 0; i < 3; ++i) {
    Tick();
  }
  EXPECT_EQ(Reports, QStringList{QStringLiteral("'12x' не является целым числом")});
  EXPECT_TRUE(fake_devlib::Calls().empty());
  EXPECT_TRUE(LogLines().isEmpty());
  EXPECT_EQ(Variables.DataWords[0], 0u) << "the tick clears before it converts";
  EXPECT_TRUE(Timer2.isActive());

  // A conversion that succeeds ends the episode.
  Edit1.setText(QStringLiteral("0"));
  Tick();
  // Empty text is no integer either; two ticks with it add a single report.
  Edit1.setText(QStringLiteral(""));
  Tick();
  Tick();
  EXPECT_EQ(Reports.size(), 2);

  // So does a start of the stream.
  CheckBox2.setChecked(false);
  // The count has to be valid for the start, which otherwise would report it itself and leave the
  // stream stopped.
  Edit1.setText(QStringLiteral("1000"));
  CheckBox2.setChecked(true);
  Edit1.setText(QStringLiteral("x"));
  Tick();
  EXPECT_EQ(Reports.size(), 3);
}

// While the report is open, a tick must return at once, even though the text is valid again by
// then; otherwise packets would be received inside the tick that is still waiting.
TEST_F(Stream, TickDueWhileTheReportIsOpenDoesNothing) {
  StartStream();
  Edit1.setText(QStringLiteral("x"));
  // What the modal box's nested event loop would meet: the text mended and a
  // tick due, then Timer2 ticking on for a while.
  WhileReportOpen = [this] {
    Edit1.setText(QStringLiteral("1000"));
    Tick();
    // With a 10 ms interval, 80 ms of event handling lets Timer2 fire several times through its
    // real connection.
    QEventLoop Nested;
    QTimer::singleShot(80, &Nested, &QEventLoop::quit);
    Nested.exec();
  };
  Tick();
  EXPECT_EQ(Reports.size(), 1);
  EXPECT_TRUE(fake_devlib::Calls().empty());
  EXPECT_TRUE(LogLines().isEmpty());

  WhileReportOpen = nullptr;
  // Once the report has closed, ticks work again. No packet is scripted, so this receive counts as
  // short and the stop comes before the check.
  Tick();
  EXPECT_EQ(fake_devlib::CallNames(),
            (Names{"NKM7_Recv", "NKM7_StopStreamRead", "NKM7_ProcessData"}));
}

}  // namespace
