// An error code injected into each operation the server answers, one call at
// a time: the window logs exactly the lines of the failed step, and the same
// operation done again afterwards succeeds, so nothing was left broken.
#include <gtest/gtest.h>

#include <functional>

#include "operator_desk.h"
#include "qt_printing.h"
#include "server_process.h"

namespace {

using nkm::test::ServerProcess;
using Action = std::function<void(OperatorDesk&)>;

QString Ok(const char* Step) {
  return QString::fromUtf8(Step) + QStringLiteral(" : ОК ");
}

QString Failed(const char* Step, int Code) {
  return QString::fromUtf8(Step) + QStringLiteral(" : Ошибка ") + QString::number(Code);
}

void Search(OperatorDesk& Desk) {
  Desk.Click("Button1");
}

// The order matters: the table cuts prefixes from this list with mid(). Entries 0 to 3 come before
// the module list is asked for, and entry 4 comes before the module is opened.
const QStringList kSearch{
    Ok(" Открытие НКМ"), Ok(" Получение списка крейтов НКМ"), Ok(" Закрытие НКМ"),
    Ok(" Открытие НКМ"), Ok(" Получение списка модулей"),     Ok(" Открываем НКМ")};
// A search that failed after its crate was opened leaves that connection open, so the next search
// starts by closing it.
const QStringList kSearchAfterOpenCrate = QStringList{Ok(" Закрытие НКМ")} + kSearch;
// The crate change closes the open crate connection before it opens the new one.
const QStringList kCrateChange{Ok(" Закрываем НКМ"), Ok(" Открываем НКМ"),
                               Ok(" Получаем список модулей НКМ7"), Ok(" Открываем НКМ7")};

// One row of the table: the fault to arm, the operator's action that meets it, and the log
// expected from that action with the fault and then without it.
struct InjectedError {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits or
  // underscores.
  const char* Name;
  // Goes into the fail command and is looked up in the server's log afterwards.
  const char* Operation;
  int Code;
  bool SearchFirst;  // the fault hits an operation on an open module
  Action Before;     // what the operator did before the fault was armed
  Action Act;
  QStringList Lines;  // what Act adds to the log
  // What the second run of Act adds. It can differ from a plain success, because the failed first
  // run may have left a connection open or closed, or a box ticked or unticked.
  QStringList LinesAgain;
  bool PanelAfter;  // GroupBox2 shown after Act
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const InjectedError& Error, std::ostream* Out) {
  *Out << Error.Name;
}

void Nothing(OperatorDesk&) {}

// Built from the lists above, so it must stay below them: objects in one source file are
// initialised from top to bottom. The lowest int is written as -2147483647 - 1 because 2147483648
// does not fit an int literal. When the new crate fails to open in a crate change, the old one is
// already closed, hence mid(1) for the repeat; when only its module list fails, the new crate is
// open and the repeat closes it first.
const InjectedError kErrors[] = {
    {"ListCrates",
     "list_crates",
     -12,
     false,
     Nothing,
     Search,
     {Ok(" Открытие НКМ"), Failed(" Получение списка крейтов НКМ", -12)},
     kSearchAfterOpenCrate,
     false},
    {"OpenCrateInSearch",
     "open_crate",
     -9,
     false,
     Nothing,
     Search,
     {Ok(" Открытие НКМ"), Ok(" Получение списка крейтов НКМ"), Ok(" Закрытие НКМ"),
      Failed(" Открытие НКМ", -9)},
     kSearch,
     false},
    {"CrateModulesInSearch", "get_crate_modules", -2147483647 - 1, false, Nothing, Search,
     kSearch.mid(0, 4) + QStringList{Failed(" Получение списка модулей", -2147483647 - 1)},
     kSearchAfterOpenCrate, false},
    {"ModuleOpenInSearch", "module_open", -25, false, Nothing, Search,
     kSearch.mid(0, 5) + QStringList{Failed(" Открываем НКМ", -25)}, kSearchAfterOpenCrate, false},
    {"OpenCrateInCrateChange",
     "open_crate",
     -6,
     true,
     Nothing,
     [](OperatorDesk& Desk) { Desk.Pick("ComboBox1", 1); },
     {Ok(" Закрываем НКМ"), Failed(" Открываем НКМ", -6)},
     kCrateChange.mid(1),
     true},
    {"CrateModulesInCrateChange",
     "get_crate_modules",
     -7,
     true,
     Nothing,
     [](OperatorDesk& Desk) { Desk.Pick("ComboBox1", 1); },
     {Ok(" Закрываем НКМ"), Ok(" Открываем НКМ"), Failed(" Получаем список модулей НКМ7", -7)},
     kCrateChange,
     true},
    {"ModuleOpenInModuleChange",
     "module_open",
     -21,
     true,
     Nothing,
     [](OperatorDesk& Desk) { Desk.Pick("ComboBox2", 1); },
     {Failed(" Открываем НКМ7", -21)},
     {Ok(" Открываем НКМ7")},
     false},
    {"ConfigBeforeRead",
     "config",
     -23,
     true,
     Nothing,
     [](OperatorDesk& Desk) { Desk.Click("Button4"); },
     {Failed(" Конфигурируем НКМ7", -23)},
     {Ok(" Конфигурируем НКМ7"), Ok(" Чтение порта")},
     true},
    {"ReadPort",
     "read_port",
     -25,
     true,
     Nothing,
     [](OperatorDesk& Desk) { Desk.Click("Button4"); },
     {Ok(" Конфигурируем НКМ7"), Failed(" Чтение порта", -25)},
     {Ok(" Конфигурируем НКМ7"), Ok(" Чтение порта")},
     true},
    {"MakeStartMark",
     "make_start_mark",
     -25,
     true,
     Nothing,
     [](OperatorDesk& Desk) { Desk.Click("Button2"); },
     {Ok(" Конфигурируем НКМ7"), Failed(" Генерация метки СТАРТ", -25)},
     {Ok(" Конфигурируем НКМ7"), Ok(" Генерация метки СТАРТ")},
     true},
    {"StartSecondMark",
     "start_second_mark",
     -3,
     true,
     Nothing,
     [](OperatorDesk& Desk) {
       // The failed start leaves the box ticked. On the second run this line unticks it, which
       // logs the stop line at the head of LinesAgain, and the next line starts the marks again.
       if (Desk.Checked("CheckBox1")) Desk.Toggle("CheckBox1");
       Desk.Toggle("CheckBox1");
     },
     {Ok(" Конфигурируем НКМ7"), Failed(" Запуск меток \"СЕКУНДА\"", -3)},
     {Ok(" Остановка Секундных меток"), Ok(" Конфигурируем НКМ7"), Ok(" Запуск меток \"СЕКУНДА\"")},
     true},
    {"StopSecondMark",
     "stop_second_mark",
     -25,
     true,
     [](OperatorDesk& Desk) { Desk.Toggle("CheckBox1"); },
     [](OperatorDesk& Desk) {
       // The failed stop leaves the box unticked, so the second run has to start the marks again
       // before it can stop them. That is why LinesAgain holds configure, start and stop.
       if (!Desk.Checked("CheckBox1")) Desk.Toggle("CheckBox1");
       Desk.Toggle("CheckBox1");
     },
     {Failed(" Остановка Секундных меток", -25)},
     {Ok(" Конфигурируем НКМ7"), Ok(" Запуск меток \"СЕКУНДА\""), Ok(" Остановка Секундных меток")},
     true},
};

class InjectedErrors : public testing::TestWithParam<InjectedError> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Start()) << Server.error();
    Server.ExportPort();
    // The search and Before run while no fault is armed, so their calls cannot use up the single
    // failure meant for Act.
    if (GetParam().SearchFirst) {
      Search(Desk);
      ASSERT_EQ(Desk.Lines(), kSearch);
    }
    GetParam().Before(Desk);
  }

  // Returns only the lines that Act appended, by skipping as many as the log held before. After a
  // search with its six lines, the result starts at index 6.
  QStringList LinesOf(const Action& Act) {
    const qsizetype Before = Desk.Lines().size();
    Act(Desk);
    return Desk.Lines().mid(Before);
  }

  // Declared before Desk so that it is destroyed after it: the window closes while its server is
  // still there.
  ServerProcess Server;
  OperatorDesk Desk;
};

TEST_P(InjectedErrors, LogTheFailedStepAndWorkWhenDoneAgain) {
  const InjectedError& Error = GetParam();
  // A count of 1 spends the fault on the first matching call, which lets the repeat below succeed.
  ASSERT_EQ(Server.Control(QStringLiteral(R"({"command": "fail", "operation": "%1", "code": %2,
                                             "count": 1})")
                               .arg(QString::fromLatin1(Error.Operation))
                               .arg(Error.Code)
                               .toStdString()),
            0);
  EXPECT_EQ(LinesOf(Error.Act), Error.Lines);
  EXPECT_EQ(Desk.Visible("GroupBox2"), Error.PanelAfter);
  EXPECT_NE(Server.Log().find(Error.Operation), std::string::npos) << Server.Log();

  EXPECT_EQ(LinesOf(Error.Act), Error.LinesAgain);
  // After a successful repeat the panel must show, whatever PanelAfter said about the failed run.
  EXPECT_TRUE(Desk.Visible("GroupBox2"));
}

INSTANTIATE_TEST_SUITE_P(EachOperation, InjectedErrors, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<InjectedError>& Info) {
                           return std::string(Info.param.Name);
                         });

}  // namespace
