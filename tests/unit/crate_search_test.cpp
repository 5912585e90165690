/*
 * Runs the crate and module search against the scripted device library and judges it by the log
 * lines, the recorded library calls and the state left in the variables and selectors. A search
 * closes what is open, opens the server connection to list the crates, closes it, opens the crate
 * of serial slot 0, lists its modules and opens one of them. The script is read when a library
 * call happens, so tests with several searches change it between them. The parameterised test
 * makes one step fail at a time and shows where the sequence stops and what is kept.
 */
#include <vector>

#include "connection_fixture.h"

namespace {

using Names = std::vector<std::string>;

// The first three lines belong to the server connection that lists the crates, the last three to
// the chosen crate: its open, its module listing and the open of the module.
const QStringList kFirstSearchLines = {
    QStringLiteral(" Открытие НКМ : ОК "),
    QStringLiteral(" Получение списка крейтов НКМ : ОК "),
    QStringLiteral(" Закрытие НКМ : ОК "),
    QStringLiteral(" Открытие НКМ : ОК "),
    QStringLiteral(" Получение списка модулей : ОК "),
    QStringLiteral(" Открываем НКМ : ОК "),
};

TEST_F(ConnectionTest, FirstSearchLogsSixLinesAndOpensTheFirstModule) {
  ScriptDemoLayout();
  Search();

  EXPECT_EQ(Log(), kFirstSearchLines);
  // Nine calls stand against six log lines because NKM_Init, called before each NKM_Open, and
  // NKM7_Init write no line when they succeed.
  EXPECT_EQ(fake_devlib::CallNames(),
            (Names{"NKM_Init", "NKM_Open", "NKM_GetCrates", "NKM_Close", "NKM_Init", "NKM_Open",
                   "NKM_GetCrateModules", "NKM7_Init", "NKM7_Open"}));
  EXPECT_EQ(Items(ComboBox1), (QStringList{"CRATE-A", "CRATE-B"}));
  EXPECT_EQ(ComboBox1->currentIndex(), 0);
  // The entries are the zero-based slot indexes of the NKM7 codes; slot 0 holds another code and
  // is left out.
  EXPECT_EQ(Items(ComboBox2), (QStringList{"2", "5"}));
  EXPECT_EQ(ComboBox2->currentIndex(), 0);
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagTrue);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagTrue);
  EXPECT_EQ(Vars.LastError, 0);
  EXPECT_FALSE(GroupBox2->isHidden());
}

TEST_F(ConnectionTest, SearchOpensServerWithDefaultsThenTheCrateOfSlotZero) {
  ScriptDemoLayout();
  fake_devlib::Script().ServerAddress = 0x0A000002;
  fake_devlib::Script().ServerPort = 9123;
  Search();

  const auto Opens = fake_devlib::CallsTo("NKM_Open");
  ASSERT_EQ(Opens.size(), 2u);
  // The server connection is opened with an all-zero serial; only the second open names a crate.
  EXPECT_EQ(Opens[0].Serial, Serial16(""));
  EXPECT_EQ(Opens[1].Serial, Serial16("CRATE-A"));
  // Compares addresses: the listing must be written straight into the program's own table.
  EXPECT_EQ(fake_devlib::CallsTo("NKM_GetCrates")[0].Table, Vars.CrateSerials);

  const auto ModuleOpen = fake_devlib::CallsTo("NKM7_Open").at(0);
  EXPECT_EQ(ModuleOpen.Record, &Vars.Module);
  // Address and port are the scripted ones that NKM_Init wrote into the record. The module library
  // counts slots from 1, so the first NKM7 module, at slot index 2, is opened as 3.
  EXPECT_EQ(ModuleOpen.Values, (std::vector<int64_t>{0x0A000002, 9123, 3}));
  // The program's own serial slot goes to the module library, not the record's copy.
  EXPECT_EQ(ModuleOpen.Table, Vars.CrateSerials[0]);
  EXPECT_EQ(ModuleOpen.Serial, Serial16("CRATE-A"));
}

TEST_F(ConnectionTest, SecondSearchFirstClosesModuleSilentlyAndTheCrateWithALine) {
  ScriptDemoLayout();
  Search();
  const int Before = Log().size();
  // The number of calls so far is also the index of the first call the second search makes.
  const size_t CallsBefore = fake_devlib::Calls().size();
  Search();

  QStringList Expected = {QStringLiteral(" Закрытие НКМ : ОК ")};
  Expected << kFirstSearchLines;
  EXPECT_EQ(LogSince(Before), Expected);
  // The module has to be closed before the crate connection. Its successful close adds no line, so
  // the second search logs only one line more than the first.
  EXPECT_EQ(fake_devlib::Calls()[CallsBefore].Function, "NKM7_Close");
  EXPECT_EQ(fake_devlib::Calls()[CallsBefore + 1].Function, "NKM_Close");
}

TEST_F(ConnectionTest, SixteenCharacterSerialIsListedAndCopiedWhole) {
  // Sixteen characters fill the whole entry and leave no room for a terminating zero, so code that
  // read it as a C string would run on into the next entry.
  fake_devlib::Script().Crates = {"ABCDEFGHIJKLMNOP"};
  fake_devlib::Script().ModuleCodes[0] = NKM_CODE_NKM7;
  Search();

  EXPECT_EQ(Items(ComboBox1), QStringList{"ABCDEFGHIJKLMNOP"});
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Open")[1].Serial, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open")[0].Serial, "ABCDEFGHIJKLMNOP");
}

TEST_F(ConnectionTest, EmptySlotZeroListsLaterSerialYetOpensTheZeroSerial) {
  fake_devlib::Script().Crates = {"", "CRATE-B"};
  Search();

  // The empty serial gets no entry in the selector, so CRATE-B stands at entry 0 although its
  // serial is in slot 1.
  EXPECT_EQ(Items(ComboBox1), QStringList{"CRATE-B"});
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Open")[1].Serial, Serial16(""));

  ChooseCrate(0);
  // Opens 0 and 1 came from the search, so index 2 is the one made by the choice. Entry 0 is used
  // as serial slot 0, which holds only zeros.
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Open")[2].Serial, Serial16(""));
}

TEST_F(ConnectionTest, NoCrateFoundGoesOnWithTheZeroSerialOfSlotZero) {
  Search();

  EXPECT_EQ(ComboBox1->count(), 0);
  EXPECT_EQ(ComboBox1->currentIndex(), -1);
  // The selector has no current entry and reports -1, while the crate index kept by the program
  // stays at 0.
  EXPECT_EQ(Vars.CrateIndex, 0);
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Open")[1].Serial, Serial16(""));
  // An empty list is no failure: each library call answers 0 by default, so the search runs
  // through its six logged steps.
  EXPECT_EQ(Log().size(), 6);
}

TEST_F(ConnectionTest, CrateWithoutNkm7StillOpensTheSlotAnEarlierListingLeft) {
  fake_devlib::Script().Crates = {"CRATE-A"};
  Search();
  EXPECT_EQ(ComboBox2->count(), 0);
  EXPECT_EQ(Vars.ModuleCount, 0);
  // No slot has been stored yet, so the zero in the cleared variables is used: slot index 0 is
  // opened as 1.
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open")[0].Values[2], 1);

  fake_devlib::Script().ModuleCodes[5] = NKM_CODE_NKM7;
  Search();
  fake_devlib::Script().ModuleCodes = {};
  Search();
  EXPECT_EQ(ComboBox2->count(), 0);
  // The second search stored slot index 5. The third finds no NKM7 module and leaves that value in
  // place, so the third open gets 5 + 1 = 6.
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open")[2].Values[2], 6);
}

// Each failing stored step of a second search, after a first one that
// succeeded on a different layout: the step's line ends the log and the state
// holds what that step leaves.
struct SearchFailure {
  const char* Name;
  // The library function that is made to fail; its name must match the one the fake records, or
  // the queued results are never used.
  const char* Function;
  std::vector<int32_t> Results;  // the function's answers in the second search
  QStringList NewLines;
  int32_t CrateOpen;
  int32_t ModuleOpen;
  bool PanelShown;
  QStringList Crates;   // ComboBox1 afterwards
  QStringList Modules;  // ComboBox2 afterwards
  // Tells how far the crate table got: the old serial, an empty entry after clearing, or the newly
  // listed serial.
  const char* SerialSlot0;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its messages instead of
// the raw bytes of the case.
void PrintTo(const SearchFailure& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class SearchFailureTest : public ConnectionTest,
                          public testing::WithParamInterface<SearchFailure> {};

TEST_P(SearchFailureTest, StopsAtTheFailedStepAndKeepsWhatEarlierStepsDid) {
  ScriptDemoLayout();
  Search();
  const int Before = Log().size();

  // The second layout shares no crate name and no slot with the first, so what a selector shows
  // afterwards tells which of the two searches filled it.
  fake_devlib::Script().Crates = {"CRATE-C"};
  fake_devlib::Script().ModuleCodes = {};
  fake_devlib::Script().ModuleCodes[7] = NKM_CODE_NKM7;
  // Queued only after the first search, which would otherwise use up the results itself.
  fake_devlib::QueueResults(GetParam().Function, GetParam().Results);
  Search();

  EXPECT_EQ(LogSince(Before), GetParam().NewLines);
  // Each case below scripts -7 as its failing answer, so the expected error is the same for all of
  // them.
  EXPECT_EQ(Vars.LastError, -7);
  EXPECT_EQ(Vars.CrateOpen, GetParam().CrateOpen);
  EXPECT_EQ(Vars.ModuleOpen, GetParam().ModuleOpen);
  EXPECT_EQ(!GroupBox2->isHidden(), GetParam().PanelShown);
  EXPECT_EQ(Items(ComboBox1), GetParam().Crates);
  EXPECT_EQ(Items(ComboBox2), GetParam().Modules);
  // The length is given explicitly because a serial entry need not end in a zero byte.
  EXPECT_EQ(std::string(Vars.CrateSerials[0], NKM_SERIAL_LENGTH), Serial16(GetParam().SerialSlot0));
  // The first search starts with cleared flags and has nothing to close, so the one close recorded
  // comes from the second. It happens before any step that can fail here, which is why ModuleOpen
  // is false in each case.
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Close").size(), 1u) << "the first module is closed";
}

const QStringList kAB = {"CRATE-A", "CRATE-B"};
const QStringList kC = {"CRATE-C"};
const QStringList k25 = {"2", "5"};
const QStringList k7 = {"7"};

// One search calls NKM_Close and NKM_Open twice each, so {-7} fails the first of the two calls and
// {0, -7} lets that one pass and fails the second. The expected values show the order of the side
// effects: the crate table is emptied before the server open has answered, ComboBox1 is refilled
// only after the close that follows the listing, and ComboBox2 only after the module listing
// succeeds. The panel is hidden only when the module open fails.
INSTANTIATE_TEST_SUITE_P(
    Steps, SearchFailureTest,
    testing::Values(
        SearchFailure{"close of the previous crate connection",
                      "NKM_Close",
                      {-7},
                      {QStringLiteral(" Закрытие НКМ : Ошибка -7")},
                      nkm7::kFlagTrue,
                      nkm7::kFlagFalse,
                      true,
                      kAB,
                      k25,
                      "CRATE-A"},
        SearchFailure{
            "open of the server connection",
            "NKM_Open",
            {-7},
            {QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : Ошибка -7")},
            nkm7::kFlagFalse,
            nkm7::kFlagFalse,
            true,
            kAB,
            k25,
            ""},
        SearchFailure{"crate listing",
                      "NKM_GetCrates",
                      {-7},
                      {QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
                       QStringLiteral(" Получение списка крейтов НКМ : Ошибка -7")},
                      nkm7::kFlagTrue,
                      nkm7::kFlagFalse,
                      true,
                      kAB,
                      k25,
                      ""},
        SearchFailure{"close after the crate listing",
                      "NKM_Close",
                      {0, -7},
                      {QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
                       QStringLiteral(" Получение списка крейтов НКМ : ОК "),
                       QStringLiteral(" Закрытие НКМ : Ошибка -7")},
                      nkm7::kFlagTrue,
                      nkm7::kFlagFalse,
                      true,
                      kAB,
                      k25,
                      "CRATE-C"},
        SearchFailure{
            "open of the crate connection",
            "NKM_Open",
            {0, -7},
            {QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
             QStringLiteral(" Получение списка крейтов НКМ : ОК "),
             QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : Ошибка -7")},
            nkm7::kFlagFalse,
            nkm7::kFlagFalse,
            true,
            kC,
            k25,
            "CRATE-C"},
        SearchFailure{"module-type listing",
                      "NKM_GetCrateModules",
                      {-7},
                      {QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
                       QStringLiteral(" Получение списка крейтов НКМ : ОК "),
                       QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
                       QStringLiteral(" Получение списка модулей : Ошибка -7")},
                      nkm7::kFlagTrue,
                      nkm7::kFlagFalse,
                      true,
                      kC,
                      k25,
                      "CRATE-C"},
        SearchFailure{"module open",
                      "NKM7_Open",
                      {-7},
                      {QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
                       QStringLiteral(" Получение списка крейтов НКМ : ОК "),
                       QStringLiteral(" Закрытие НКМ : ОК "), QStringLiteral(" Открытие НКМ : ОК "),
                       QStringLiteral(" Получение списка модулей : ОК "),
                       QStringLiteral(" Открываем НКМ : Ошибка -7")},
                      nkm7::kFlagTrue,
                      nkm7::kFlagFalse,
                      false,
                      kC,
                      k7,
                      "CRATE-C"}));

TEST_F(ConnectionTest, FailedModuleListingKeepsTheOldEntriesAndSlots) {
  ScriptDemoLayout();
  Search();
  fake_devlib::QueueResults("NKM_GetCrateModules", {-7});
  // The script now holds no module, so entries that survive prove the failed listing was not
  // evaluated.
  fake_devlib::Script().ModuleCodes = {};
  Search();

  EXPECT_EQ(Vars.ModuleCount, 2);
  EXPECT_EQ(Vars.ModuleSlots[0], 2);
  EXPECT_EQ(Vars.ModuleSlots[1], 5);
  // The one open belongs to the first search; the second stops at the listing and never reaches
  // its own.
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open").size(), 1u);
}

}  // namespace
