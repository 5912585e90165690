/*
 * Changes the chosen crate or module against a scripted device library and checks the calls made,
 * the log lines and the open flags that result. The main fixture first runs a search, so each of
 * its tests starts from an open crate and module, and it records how many calls and log lines
 * exist by then, so that a test can look only at what its own change added. A parameterised suite
 * then compares how the search and the two change handlers treat a module that reports itself
 * busy.
 */
#include <vector>

#include "connection_fixture.h"

namespace {

using Names = std::vector<std::string>;

class SelectorChangeTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ScriptDemoLayout();
    Search();
    // Both baselines are taken after the search; taken earlier, they would mix its calls and lines
    // into the expected ones.
    LinesBefore = Log().size();
    CallsBefore = fake_devlib::Calls().size();
  }

  // Returns the names of the calls made since CallsBefore. A test with two steps moves CallsBefore
  // forward between them to see the second step alone.
  Names NewCalls() const {
    const Names All = fake_devlib::CallNames();
    return Names(All.begin() + static_cast<std::ptrdiff_t>(CallsBefore), All.end());
  }

  int LinesBefore = 0;
  size_t CallsBefore = 0;
};

TEST_F(SelectorChangeTest, CrateChangeClosesBothThenConnectsToTheChosenCrate) {
  fake_devlib::Script().ModuleCodes = {};
  // The only module now sits in slot 9, so the list and the open call below can match only if the
  // modules were read again after the crate change.
  fake_devlib::Script().ModuleCodes[9] = NKM_CODE_NKM7;
  ChooseCrate(1);

  // The module is closed before the crate that holds it, and opened after it. Only four of these
  // seven calls leave a log line: the module close and both init calls leave none.
  EXPECT_EQ(NewCalls(), (Names{"NKM7_Close", "NKM_Close", "NKM_Init", "NKM_Open",
                               "NKM_GetCrateModules", "NKM7_Init", "NKM7_Open"}));
  EXPECT_EQ(
      LogSince(LinesBefore),
      (QStringList{QStringLiteral(" Закрываем НКМ : ОК "), QStringLiteral(" Открываем НКМ : ОК "),
                   QStringLiteral(" Получаем список модулей НКМ7 : ОК "),
                   QStringLiteral(" Открываем НКМ7 : ОК ")}));
  EXPECT_EQ(Vars.CrateIndex, 1);
  // The search made the earlier open calls, so the last one belongs to this change.
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Open").back().Serial, Serial16("CRATE-B"));
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open").back().Serial, Serial16("CRATE-B"));
  // The slot is passed one higher than it is listed: slot 9 is opened as 10.
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open").back().Values[2], 10);
  EXPECT_EQ(Items(ComboBox2), QStringList{"9"});
  EXPECT_EQ(Items(ComboBox1), (QStringList{"CRATE-A", "CRATE-B"}));
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagTrue);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagTrue);
}

TEST_F(SelectorChangeTest, CrateChangeStopsWhenTheOpenConnectionWillNotClose) {
  fake_devlib::QueueResults("NKM_Close", {-6});
  ChooseCrate(1);

  // The module is already closed when the crate close fails with -6, so the flags end up
  // different: the crate still counts as open, the module does not. Nothing is opened after the
  // failure.
  EXPECT_EQ(NewCalls(), (Names{"NKM7_Close", "NKM_Close"}));
  EXPECT_EQ(LogSince(LinesBefore), QStringList{QStringLiteral(" Закрываем НКМ : Ошибка -6")});
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagTrue);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagFalse);
  EXPECT_FALSE(GroupBox2->isHidden()) << "only the module open step hides the panel";
}

TEST_F(SelectorChangeTest, CrateChangeAfterAFailedOpenMakesNoClose) {
  fake_devlib::QueueResults("NKM_Open", {-5});
  ChooseCrate(1);
  EXPECT_EQ(LogSince(LinesBefore).last(), QStringLiteral(" Открываем НКМ : Ошибка -5"));
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagFalse) << "closed before the failed open";

  // The single queued failure is used up, so this second change can open the crate. It must begin
  // with NKM_Init, because the flag says there is nothing to close.
  CallsBefore = fake_devlib::Calls().size();
  ChooseCrate(0);
  EXPECT_EQ(NewCalls().at(0), "NKM_Init");
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagTrue);
}

TEST_F(SelectorChangeTest, ModuleChangeOpensTheChosenSlotPlusOne) {
  ChooseModule(1);

  EXPECT_EQ(NewCalls(), (Names{"NKM7_Close", "NKM7_Init", "NKM7_Open"}));
  EXPECT_EQ(LogSince(LinesBefore), QStringList{QStringLiteral(" Открываем НКМ7 : ОК ")});
  // Entry 0 is the search's open of slot 2, passed as 3; entry 1 is the chosen slot 5, passed as
  // 6.
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open")[0].Values[2], 3);
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open")[1].Values[2], 6);
  EXPECT_EQ(Vars.ModuleIndex, 1);
  EXPECT_EQ(Items(ComboBox2), (QStringList{"2", "5"}));
}

TEST_F(SelectorChangeTest, ModuleChangeAfterAFailedOpenMakesNoClose) {
  fake_devlib::QueueResults("NKM7_Open", {-21});
  ChooseModule(1);
  ASSERT_EQ(Vars.ModuleOpen, nkm7::kFlagFalse);
  CallsBefore = fake_devlib::Calls().size();
  ChooseModule(0);
  EXPECT_EQ(NewCalls(), (Names{"NKM7_Init", "NKM7_Open"}));
}

// A selector with no entry chosen has no crate or module behind it.
TEST_F(SelectorChangeTest, ChangeWithNoEntryChosenMakesNoCall) {
  ComboBox1->clear();
  // The handlers are called directly, since there is no entry to choose through the fixture.
  nkm7::ChangeCrate(Vars, Controls);
  ComboBox2->setCurrentIndex(-1);
  nkm7::ChangeModule(Vars, Controls);

  EXPECT_EQ(NewCalls(), Names{});
  EXPECT_EQ(Log().size(), LinesBefore);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagTrue);
}

TEST_F(SelectorChangeTest, ModuleEntryBeyondTheListedCountMakesNoCall) {
  ComboBox2->addItem(QStringLiteral("typed"));
  // The two listed modules have indices 0 and 1, so index 2 has no slot behind it. The check comes
  // before the close, which leaves the open module alone.
  ChooseModule(2);
  EXPECT_EQ(NewCalls(), Names{});
}

// A busy module (NKM7_ERR_MODULE_BUSY) counts as open only in the search. The library opens it
// all the same, so the crate and module changes close it again at once.
struct BusyCase {
  const char* Handler;
  QString Line;
  bool CountsAsOpen;
  // Names of the calls from the first NKM7_Open of the step through its last call.
  Names CallsFromTheOpen;
};

// GoogleTest finds this by argument type and labels a failing case with its handler name.
void PrintTo(const BusyCase& Case, std::ostream* Out) {
  *Out << Case.Handler;
}

class BusyModuleTest : public ConnectionTest, public testing::WithParamInterface<BusyCase> {};

TEST_P(BusyModuleTest, OnlyTheSearchTakesABusyModuleAsOpen) {
  ScriptDemoLayout();
  Search();
  // Set only after the first search, so that every case starts from a normally opened module.
  fake_devlib::SetDefaultResult("NKM7_Open", NKM7_ERR_MODULE_BUSY);
  const size_t CallsBefore = fake_devlib::Calls().size();
  const std::string Handler = GetParam().Handler;
  if (Handler == "search") {
    Search();
  } else if (Handler == "crate change") {
    ChooseCrate(1);
  } else {
    ChooseModule(1);
  }

  EXPECT_EQ(Log().last(), GetParam().Line);
  EXPECT_EQ(Vars.LastError, -10);
  EXPECT_EQ(!GroupBox2->isHidden(), GetParam().CountsAsOpen);
  EXPECT_EQ(Vars.ModuleOpen, GetParam().CountsAsOpen ? nkm7::kFlagTrue : nkm7::kFlagFalse);

  const std::vector<fake_devlib::DeviceCall>& Calls = fake_devlib::Calls();
  Names FromTheOpen;
  for (size_t i = CallsBefore; i < Calls.size(); ++i) {
    // Calls before the first open, such as closing the old connection, differ between handlers and
    // are skipped; everything from that open on is collected.
    if (!FromTheOpen.empty() || Calls[i].Function == "NKM7_Open") {
      FromTheOpen.push_back(Calls[i].Function);
      // The close must get the same record that the open was given.
      EXPECT_EQ(Calls[i].Record, &Vars.Module) << Calls[i].Function;
    }
  }
  EXPECT_EQ(FromTheOpen, GetParam().CallsFromTheOpen);
}

// The busy result is logged under НКМ by the search and under НКМ7 by the two changes.
INSTANTIATE_TEST_SUITE_P(
    Handlers, BusyModuleTest,
    testing::Values(BusyCase{"search", QStringLiteral(" Открываем НКМ : Ошибка -10"), true,
                             Names{"NKM7_Open"}},
                    BusyCase{"crate change", QStringLiteral(" Открываем НКМ7 : Ошибка -10"), false,
                             Names{"NKM7_Open", "NKM7_Close"}},
                    BusyCase{"module change", QStringLiteral(" Открываем НКМ7 : Ошибка -10"), false,
                             Names{"NKM7_Open", "NKM7_Close"}}));

TEST_F(ConnectionTest, BusyModuleInTheSearchIsClosedBeforeTheNextOpen) {
  ScriptDemoLayout();
  fake_devlib::SetDefaultResult("NKM7_Open", NKM7_ERR_MODULE_BUSY);
  Search();
  // With the busy result still set, the change would close the module again after opening it, and
  // the count would be 2 instead of 1.
  fake_devlib::SetDefaultResult("NKM7_Open", 0);
  ChooseModule(1);
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Close").size(), 1u);
}

}  // namespace
