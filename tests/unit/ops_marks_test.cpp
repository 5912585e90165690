// Start mark, second marks and the mark counters against the scripted fake.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "marks.h"
#include "ops_fixture.h"

namespace {

using Names = std::vector<std::string>;

// Nothing is connected to these widgets, so changing a selector or the box runs no operation; each
// test sets the controls and then calls the function itself. Item positions 0 to 2 are the mode
// numbers stored in the module record.
class Marks : public OpsTest {
 protected:
  Marks() {
    for (QComboBox* Sources : {&ComboBox3, &ComboBox4}) {
      Sources->addItems({QStringLiteral("Внутренняя"),
                         QStringLiteral("Внутренняя с трасляций на выход"),
                         QStringLiteral("Внешняя")});
    }
  }

  // Points at the fixture's own widgets, so a bundle can be built afresh for each call and still
  // sees their current state.
  nkm7::MarkControls Controls() {
    return {&ComboBox3, &ComboBox4, &CheckBox1, &Edit2, &Edit3, &Memo1};
  }

  void ChooseSources(int Start, int Second) {
    ComboBox3.setCurrentIndex(Start);
    ComboBox4.setCurrentIndex(Second);
  }

  QComboBox ComboBox3;
  QComboBox ComboBox4;
  QCheckBox CheckBox1;
  QLineEdit Edit2;
  QLineEdit Edit3;
};

// The modes must be in the record before NKM7_Config is called, since the configuration is what
// carries them to the module.
TEST_F(Marks, StartMarkWritesBothModesBeforeTheConfiguration) {
  struct Case {
    int Start;
    int Second;
  };
  // -1 is a selector with no current item: stored and sent unchanged.
  for (const Case& c : {Case{1, 2}, Case{0, 0}, Case{2, 1}, Case{-1, -1}}) {
    fake_devlib::Reset();
    Memo1.clear();
    ChooseSources(c.Start, c.Second);
    nkm7::MakeStartMark(Variables, Controls());
    ASSERT_EQ(fake_devlib::CallNames(), (Names{"NKM7_Config", "NKM7_MakeStartMark"}));
    // The record as kept with the call is examined, not Variables.Module, which would look the
    // same if the modes were written after the call.
    const TModuleRecord Sent = fake_devlib::CallsTo("NKM7_Config")[0].Module;
    EXPECT_EQ(Sent.StartMarkMode, c.Start);
    EXPECT_EQ(Sent.SecondMarkMode, c.Second);
    // The device gets the program's own record by address, not a temporary copy.
    EXPECT_EQ(fake_devlib::CallsTo("NKM7_Config")[0].Record, &Variables.Module);
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral(" Конфигурируем НКМ7 : ОК "),
                                       QStringLiteral(" Генерация метки СТАРТ : ОК ")}));
  }
}

// Both ways of starting marks configure first and give up when that fails: no mark call follows
// and one line is logged. The selector values are already stored by then and are not rolled back.
TEST_F(Marks, FailingConfigurationEndsEitherStartAndKeepsTheNewModes) {
  for (bool SecondMarks : {false, true}) {
    fake_devlib::Reset();
    Memo1.clear();
    fake_devlib::QueueResults("NKM7_Config", {NKM7_ERR_BAD_MODE});
    ChooseSources(2, 1);
    if (SecondMarks) {
      CheckBox1.setChecked(true);
      nkm7::SwitchSecondMarks(Variables, Controls());
    } else {
      nkm7::MakeStartMark(Variables, Controls());
    }
    EXPECT_EQ(fake_devlib::CallNames(), Names{"NKM7_Config"});
    EXPECT_EQ(LogLines(), QStringList{QStringLiteral(" Конфигурируем НКМ7 : Ошибка -23")});
    EXPECT_EQ(Variables.LastError, NKM7_ERR_BAD_MODE);
    EXPECT_EQ(Variables.Module.StartMarkMode, 2);
    EXPECT_EQ(Variables.Module.SecondMarkMode, 1);
    // A failed start does not untick the box, so it can be ticked with no second marks running.
    EXPECT_EQ(CheckBox1.isChecked(), SecondMarks);
    CheckBox1.setChecked(false);
  }
}

// Five lines come from three operations, because the start mark and the second-mark start each
// configure first while the stop does not. A failing mark call is logged and stored in LastError,
// which therefore ends with the stop's code.
TEST_F(Marks, FailingMarkCallsAreLogged) {
  fake_devlib::SetDefaultResult("NKM7_MakeStartMark", NKM7_ERR_TIMEOUT);
  fake_devlib::SetDefaultResult("NKM7_StartSecondMark", NKM7_ERR_MODULE_FAULT);
  fake_devlib::SetDefaultResult("NKM7_StopSecondMark", NKM7_ERR_CONNECTION_LOST);
  nkm7::MakeStartMark(Variables, Controls());
  CheckBox1.setChecked(true);
  nkm7::SwitchSecondMarks(Variables, Controls());
  CheckBox1.setChecked(false);
  nkm7::SwitchSecondMarks(Variables, Controls());
  EXPECT_EQ(LogLines(), (QStringList{QStringLiteral(" Конфигурируем НКМ7 : ОК "),
                                     QStringLiteral(" Генерация метки СТАРТ : Ошибка -6"),
                                     QStringLiteral(" Конфигурируем НКМ7 : ОК "),
                                     QStringLiteral(" Запуск меток \"СЕКУНДА\" : Ошибка -25"),
                                     QStringLiteral(" Остановка Секундных меток : Ошибка -7")}));
  EXPECT_EQ(Variables.LastError, NKM7_ERR_CONNECTION_LOST);
}

TEST_F(Marks, CheckedSecondMarksConfigureAndStart) {
  ChooseSources(1, 2);
  CheckBox1.setChecked(true);
  nkm7::SwitchSecondMarks(Variables, Controls());
  EXPECT_EQ(fake_devlib::CallNames(), (Names{"NKM7_Config", "NKM7_StartSecondMark"}));
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Config")[0].Module.StartMarkMode, 1);
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Config")[0].Module.SecondMarkMode, 2);
  EXPECT_EQ(LogLines(), (QStringList{QStringLiteral(" Конфигурируем НКМ7 : ОК "),
                                     QStringLiteral(" Запуск меток \"СЕКУНДА\" : ОК ")}));
}

// The selectors stand at 2, yet the modes keep the zeros of the fresh record: stopping neither
// configures nor copies them.
TEST_F(Marks, UncheckedSecondMarksOnlyStopAndReadNoSelector) {
  ChooseSources(2, 2);
  nkm7::SwitchSecondMarks(Variables, Controls());
  EXPECT_EQ(fake_devlib::CallNames(), Names{"NKM7_StopSecondMark"});
  EXPECT_EQ(LogLines(), QStringList{QStringLiteral(" Остановка Секундных меток : ОК ")});
  EXPECT_EQ(Variables.Module.StartMarkMode, 0);
  EXPECT_EQ(Variables.Module.SecondMarkMode, 0);
}

// The upper 16 bits go to Edit2 and the lower 16 to Edit3, in decimal: 0x0002000A gives 2 and 10.
// The halves are unsigned, so 0x8000 must read 32768 and not a negative number. The last case
// opens the module with a plain 1 instead of kFlagTrue and expects the counters all the same.
TEST_F(Marks, CountersShowBothHalvesOfOneTimeMarkWord) {
  struct Case {
    int32_t ModuleOpen;
    uint32_t TimeMarks;
    const char* Upper;
    const char* Lower;
  };
  for (const Case& c :
       {Case{nkm7::kFlagTrue, 0x0002000A, "2", "10"},
        Case{nkm7::kFlagTrue, 0xFFFFFFFF, "65535", "65535"},
        Case{nkm7::kFlagTrue, 0x00010000, "1", "0"},
        Case{nkm7::kFlagTrue, 0x0000FFFF, "0", "65535"}, Case{1, 0x80008000, "32768", "32768"}}) {
    Variables.ModuleOpen = c.ModuleOpen;
    Variables.Module.TimeMarks = c.TimeMarks;
    nkm7::ShowMarkCounters(Variables, Controls());
    EXPECT_EQ(Edit2.text(), QString::fromLatin1(c.Upper)) << std::hex << c.TimeMarks;
    EXPECT_EQ(Edit3.text(), QString::fromLatin1(c.Lower)) << std::hex << c.TimeMarks;
  }
  // The word is taken from the record in memory; showing it makes no device call and logs nothing.
  EXPECT_TRUE(fake_devlib::Calls().empty());
  EXPECT_TRUE(LogLines().isEmpty());
}

// With the module closed the fields are left as they are, not blanked or zeroed; otherwise
// 0x00050006 would put 5 and 6 there.
TEST_F(Marks, CountersStayWhileNoModuleIsOpen) {
  Edit2.setText(QStringLiteral("7"));
  Edit3.setText(QStringLiteral("typed"));
  Variables.ModuleOpen = nkm7::kFlagFalse;
  Variables.Module.TimeMarks = 0x00050006;
  nkm7::ShowMarkCounters(Variables, Controls());
  EXPECT_EQ(Edit2.text(), QStringLiteral("7"));
  EXPECT_EQ(Edit3.text(), QStringLiteral("typed"));
}

}  // namespace
