/*
 * Runs CloseWindow on the fixture and checks the calls that reached fake_devlib, the log lines and
 * the fields of Vars. The tests that begin with both open get there through ScriptDemoLayout, then
 * Search.
 */
#include <vector>

#include "connection_fixture.h"

namespace {

using Names = std::vector<std::string>;

TEST_F(ConnectionTest, CloseWithNothingOpenMakesNoCallAndNoLine) {
  CloseWindow();
  EXPECT_TRUE(fake_devlib::Calls().empty());
  EXPECT_TRUE(Log().isEmpty());
}

TEST_F(ConnectionTest, CloseWithBothOpenClosesModuleSilentlyThenTheCrate) {
  ScriptDemoLayout();
  Search();
  // Calls made before this point are left out of the comparison below, which covers CloseWindow
  // alone.
  const size_t CallsBefore = fake_devlib::Calls().size();
  CloseWindow();

  const Names All = fake_devlib::CallNames();
  EXPECT_EQ(Names(All.begin() + static_cast<std::ptrdiff_t>(CallsBefore), All.end()),
            (Names{"NKM7_Close", "NKM_Close"}));
  EXPECT_EQ(Log().size(), 7);
  EXPECT_EQ(Log().last(), QStringLiteral(" Закрываем НКМ : ОК "));
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagFalse);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagFalse);
}

TEST_F(ConnectionTest, FailedCrateCloseAtTheEndKeepsTheFlagSet) {
  ScriptDemoLayout();
  Search();
  fake_devlib::QueueResults("NKM_Close", {-7});
  CloseWindow();

  EXPECT_EQ(Log().last(), QStringLiteral(" Закрываем НКМ : Ошибка -7"));
  EXPECT_EQ(Vars.LastError, -7);
  EXPECT_EQ(Vars.CrateOpen, nkm7::kFlagTrue);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagFalse);
}

TEST_F(ConnectionTest, ModuleCloseResultIsNeitherKeptNorLogged) {
  ScriptDemoLayout();
  Search();
  // With the crate flag cleared only the module gets closed: 6 log lines instead of 7, and the
  // queued -3 leaves LastError at 0.
  Vars.CrateOpen = nkm7::kFlagFalse;
  fake_devlib::QueueResults("NKM7_Close", {-3});
  CloseWindow();

  EXPECT_EQ(Log().size(), 6);
  EXPECT_EQ(Vars.LastError, 0);
  EXPECT_EQ(Vars.ModuleOpen, nkm7::kFlagFalse);
}

}  // namespace
