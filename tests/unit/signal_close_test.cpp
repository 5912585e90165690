/*
 * Raises real signals in the test process and checks that a SignalClose object turns them into an
 * ordinary close of its window, with the device closed on the way. The object acts only while it
 * is in scope, so the tests create it in the scope they examine. The parameterised tests run once
 * for each signal in SignalClose::kSignals.
 */
#include "signal_close.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTest>
#include <csignal>
#include <cstring>
#include <string>

#include "NKM7_UNIT_TEST.h"
#include "fake_devlib.h"
#include "program_variables.h"
#include "qt_printers.h"

namespace {

class SignalCloseTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fake_devlib::Reset();
    // The program state is global and would otherwise carry open flags from one test into the
    // next.
    std::memset(&nkm7::Program, 0, sizeof nkm7::Program);
    fake_devlib::Script().Crates = {"CRATE-A"};
    fake_devlib::Script().ModuleCodes[0] = NKM_CODE_NKM7;
    Form1.show();
    // Connects first, so that the close handler has a module and a crate to close.
    Form1.Button1Click();
  }

  // Lets the event loop run until the window has closed.
  bool WaitForClose() {
    return QTest::qWaitFor([&] { return !Form1.isVisible(); }, 5000);
  }

  TForm1 Form1;
};

TEST_P(SignalCloseTest, ClosesTheWindowThroughItsCloseHandler) {
  const size_t Calls = fake_devlib::Calls().size();
  {
    const SignalClose CloseOnSignals(&Form1);
    ASSERT_EQ(::raise(GetParam()), 0);
    ASSERT_TRUE(WaitForClose());
  }
  // Exactly two calls are added, the module's close before the crate's.
  ASSERT_EQ(fake_devlib::Calls().size(), Calls + 2);
  EXPECT_EQ(fake_devlib::Calls()[Calls].Function, "NKM7_Close");
  EXPECT_EQ(fake_devlib::Calls()[Calls + 1].Function, "NKM_Close");
  EXPECT_EQ(Form1.Memo1->toPlainText().split('\n').last(), QStringLiteral(" Закрываем НКМ : ОК "));
}

// A second signal while the window closes runs the close handler no second time.
TEST_P(SignalCloseTest, ClosesOnceForSignalsInARow) {
  // A refused close leaves CrateOpen set, so a second close handler would try
  // again.
  fake_devlib::QueueResults("NKM_Close", {-6});
  const size_t Closes = fake_devlib::CallsTo("NKM_Close").size();
  const SignalClose CloseOnSignals(&Form1);
  ASSERT_EQ(::raise(GetParam()), 0);
  // Raised before the event loop runs again, so both signals are pending for the same close.
  ASSERT_EQ(::raise(GetParam()), 0);
  ASSERT_TRUE(WaitForClose());
  ::raise(GetParam());
  // Gives a wrongly repeated close time to happen before the count is compared.
  QTest::qWait(50);
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Close").size(), Closes + 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCloseTest, testing::ValuesIn(SignalClose::kSignals),
                         [](const testing::TestParamInfo<int>& Info) {
                           // Test names may hold only letters, digits and underscores, which the
                           // short signal names satisfy.
                           return std::string(sigabbrev_np(Info.param));
                         });

// nohup's SIGHUP, for one, was meant to leave the program running.
TEST(SignalClose, LeavesASignalIgnoredAtStartIgnoredAndRestoresOnGoing) {
  struct sigaction Ignore {};
  Ignore.sa_handler = SIG_IGN;
  struct sigaction Before {};
  // The old SIGHUP action is kept and put back at the end, so later tests are unaffected.
  ASSERT_EQ(::sigaction(SIGHUP, &Ignore, &Before), 0);
  struct sigaction TermBefore {};
  ::sigaction(SIGTERM, nullptr, &TermBefore);
  QWidget Window;
  Window.show();
  {
    const SignalClose CloseOnSignals(&Window);
    struct sigaction Now {};
    ::sigaction(SIGHUP, nullptr, &Now);
    EXPECT_EQ(Now.sa_handler, SIG_IGN);
    ::sigaction(SIGTERM, nullptr, &Now);
    // A changed SIGTERM handler proves the object is active, so the untouched SIGHUP is a
    // deliberate exception.
    EXPECT_NE(Now.sa_handler, TermBefore.sa_handler);
  }
  struct sigaction After {};
  ::sigaction(SIGTERM, nullptr, &After);
  EXPECT_EQ(After.sa_handler, TermBefore.sa_handler);
  ::sigaction(SIGHUP, &Before, nullptr);
}

}  // namespace
