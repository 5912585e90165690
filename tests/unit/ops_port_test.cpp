// Single and cyclic port reads against the scripted fake.
#include <QCheckBox>
#include <QComboBox>
#include <QTimer>
#include <array>

#include "ops_fixture.h"
#include "port_reading.h"

namespace {

using Names = std::vector<std::string>;

// Selector texts in the order the window shows them, left to right: Port 4,
// Port 3, Port 2, Port 1, each high nibble first.
using Shown = std::array<const char*, 8>;

// Holds the eight nibble selectors, the cyclic-read box and its timer. The timer's timeout is not
// connected, so cyclic reads happen only where a test calls ReadPortCyclic.
class PortReading : public OpsTest {
 protected:
  PortReading() {
    QStringList Items;
    // An item's position equals the nibble it shows, so position 10 reads "1010 (A)" and a nibble
    // can serve directly as an index.
    for (int i = 0; i < 16; ++i) {
      Items << QStringLiteral("%1 (%2)")
                   .arg(i, 4, 2, QLatin1Char('0'))
                   .arg(QString::number(i, 16).toUpper());
    }
    for (QComboBox& Selector : Selectors) {
      Selector.addItems(Items);
    }
    // As the window wires it: a change of the box, the program's own included,
    // runs the switch.
    QObject::connect(&CheckBox5, &QCheckBox::toggled,
                     [this] { nkm7::SwitchCyclicReading(Controls()); });
    Timer5.setInterval(70);
  }

  nkm7::PortControls Controls() {
    // The selector pointers start out null and are filled by the loop, in order from the lowest
    // nibble to the highest.
    nkm7::PortControls C{{}, &CheckBox5, &Timer5, &Memo1};
    for (int k = 0; k < nkm7::kPortNibbles; ++k) {
      C.NibbleSelectors[k] = &Selectors[k];
    }
    return C;
  }

  // Left to right as the window shows them; ComboBox5 is Selectors[0],
  // ComboBox12 Selectors[7].
  std::vector<std::string> TextList() {
    std::vector<std::string> Result;
    // Counts down because the window shows the highest nibble at the left, while Selectors[0]
    // holds the lowest. For 0x12345678 the list starts with "0001 (1)" from Selectors[7] and ends
    // with "1000 (8)" from Selectors[0].
    for (int k = 7; k >= 0; --k) {
      Result.push_back(Selectors[k].currentText().toStdString());
    }
    return Result;
  }

  std::array<QComboBox, 8> Selectors;
  QCheckBox CheckBox5;
  QTimer Timer5;
};

std::vector<std::string> ListOf(const Shown& Texts) {
  return {Texts.begin(), Texts.end()};
}

// The single-bit words 0x80000000 and 0x00000001 pin the two ends of the order, and 0x12345678
// gives a different value for each selector, so a swap of any two would show.
TEST_F(PortReading, SingleReadShowsOneNibblePerSelector) {
  struct Case {
    uint32_t PortWord;
    Shown Expected;
  };
  const char* Z = "0000 (0)";
  for (const Case& c : {
           Case{0x00000000, {Z, Z, Z, Z, Z, Z, Z, Z}},
           Case{0xFFFFFFFF,
                {"1111 (F)", "1111 (F)", "1111 (F)", "1111 (F)", "1111 (F)", "1111 (F)", "1111 (F)",
                 "1111 (F)"}},
           Case{0x80000000, {"1000 (8)", Z, Z, Z, Z, Z, Z, Z}},
           Case{0x00000001, {Z, Z, Z, Z, Z, Z, Z, "0001 (1)"}},
           Case{0x12345678,
                {"0001 (1)", "0010 (2)", "0011 (3)", "0100 (4)", "0101 (5)", "0110 (6)", "0111 (7)",
                 "1000 (8)"}},
           Case{0xA5C3000E, {"1010 (A)", "0101 (5)", "1100 (C)", "0011 (3)", Z, Z, Z, "1110 (E)"}},
       }) {
    fake_devlib::Reset();
    Memo1.clear();
    fake_devlib::Script().PortWord = c.PortWord;
    nkm7::ReadPortOnce(Variables, Controls());
    EXPECT_EQ(TextList(), ListOf(c.Expected)) << std::hex << c.PortWord;
    EXPECT_EQ(fake_devlib::CallNames(), (Names{"NKM7_Config", "NKM7_ReadPort"}));
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral(" Конфигурируем НКМ7 : ОК "),
                                       QStringLiteral(" Чтение порта : ОК ")}));
  }
}

// A single read takes no settings from the window: the rate and mark modes already in the record
// must reach NKM7_Config unchanged.
TEST_F(PortReading, SingleReadConfiguresWithWhatTheRecordHolds) {
  Variables.Module.StreamRate = 2500.0;
  Variables.Module.StartMarkMode = 2;
  Variables.Module.SecondMarkMode = 1;
  nkm7::ReadPortOnce(Variables, Controls());
  const TModuleRecord Sent = fake_devlib::CallsTo("NKM7_Config")[0].Module;
  EXPECT_EQ(Sent.StreamRate, 2500.0);
  EXPECT_EQ(Sent.StartMarkMode, 2);
  EXPECT_EQ(Sent.SecondMarkMode, 1);
}

// A successful read of 0x12345678 first gives the selectors distinct values. The failing read then
// has 0xFFFFFFFF waiting, so if it touched them they would turn to F.
TEST_F(PortReading, FailingSingleReadLeavesTheSelectorsAlone) {
  struct Case {
    const char* Failing;
    Names Calls;
    QStringList Lines;
  };
  for (const Case& c :
       {Case{"NKM7_Config", {"NKM7_Config"}, {QStringLiteral(" Конфигурируем НКМ7 : Ошибка -3")}},
        Case{"NKM7_ReadPort",
             {"NKM7_Config", "NKM7_ReadPort"},
             {QStringLiteral(" Конфигурируем НКМ7 : ОК "),
              QStringLiteral(" Чтение порта : Ошибка -3")}}}) {
    fake_devlib::Reset();
    Memo1.clear();
    fake_devlib::Script().PortWord = 0x12345678;
    nkm7::ReadPortOnce(Variables, Controls());
    const std::vector<std::string> Before = TextList();

    fake_devlib::Reset();
    Memo1.clear();
    fake_devlib::Script().PortWord = 0xFFFFFFFF;
    fake_devlib::SetDefaultResult(c.Failing, NKM7_ERR_NOT_OPEN);
    nkm7::ReadPortOnce(Variables, Controls());
    EXPECT_EQ(fake_devlib::CallNames(), c.Calls) << c.Failing;
    EXPECT_EQ(LogLines(), c.Lines) << c.Failing;
    EXPECT_EQ(TextList(), Before) << c.Failing;
    EXPECT_EQ(Variables.LastError, NKM7_ERR_NOT_OPEN);
  }
}

// Ticking the box only starts the timer; the first read waits for a tick. A cyclic read skips
// NKM7_Config, unlike a single one.
TEST_F(PortReading, CyclicReadsLogOneLinePerTickAndShowNothing) {
  CheckBox5.setChecked(true);
  EXPECT_TRUE(Timer5.isActive());
  EXPECT_TRUE(LogLines().isEmpty());
  EXPECT_TRUE(fake_devlib::Calls().empty());

  fake_devlib::Script().PortWord = 0xFFFFFFFF;
  for (int Tick = 0; Tick < 3; ++Tick) {
    nkm7::ReadPortCyclic(Variables, Controls());
  }
  EXPECT_EQ(fake_devlib::CallNames(), (Names{"NKM7_ReadPort", "NKM7_ReadPort", "NKM7_ReadPort"}));
  EXPECT_EQ(LogLines(), QStringList(3, QStringLiteral(" Чтение порта : ОК ")));
  // The port word is all ones, so a displayed nibble would have moved these selectors from 0 to
  // 15.
  EXPECT_EQ(Selectors[7].currentIndex(), 0);
  EXPECT_EQ(Selectors[0].currentIndex(), 0);

  CheckBox5.setChecked(false);
  EXPECT_FALSE(Timer5.isActive());
  EXPECT_EQ(LogLines().size(), 3);
}

// A failure logs the result, then the stop message, and also unticks the box. Were the box left
// ticked, the user's next click would untick it instead of starting the reads again.
TEST_F(PortReading, FailingCyclicReadLogsTwoLinesAndStops) {
  CheckBox5.setChecked(true);
  nkm7::ReadPortCyclic(Variables, Controls());
  // Queued only after the first read, so that read succeeds and the second one takes the timeout.
  fake_devlib::QueueResults("NKM7_ReadPort", {NKM7_ERR_TIMEOUT});
  nkm7::ReadPortCyclic(Variables, Controls());
  EXPECT_EQ(LogLines(),
            (QStringList{QStringLiteral(" Чтение порта : ОК "),
                         QStringLiteral(" Чтение порта : Ошибка -6"),
                         QStringLiteral("Ошибка!!!  Генерация одиночных чтений остановлена!!!")}));
  EXPECT_FALSE(Timer5.isActive());
  EXPECT_FALSE(CheckBox5.isChecked());
  EXPECT_EQ(Variables.LastError, NKM7_ERR_TIMEOUT);

  // The failure leaves nothing behind that blocks a restart.
  CheckBox5.setChecked(true);
  EXPECT_TRUE(Timer5.isActive());
}

}  // namespace
