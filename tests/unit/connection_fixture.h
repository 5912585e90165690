// A fresh set of program variables, a fresh fake and the four controls the
// connection handlers touch, for each test.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QStringList>
#include <cstring>
#include <string>

#include "connection.h"
#include "fake_devlib.h"
#include "program_variables.h"
#include "qt_printers.h"

// Tests built on this class call the connection handlers directly, without signals in between, and
// read the outcome from the program variables, the widgets and the fake's call record.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_devlib::Reset();
    // Vars refers to the one program-wide object, so flags, slots and serials from an earlier test
    // would otherwise still be there.
    std::memset(&Vars, 0, sizeof Vars);
    GroupBox2->hide();
  }

  void Search() { nkm7::SearchCrates(Vars, Controls); }
  void ChooseCrate(int Entry) {
    // Entry is the position in the list, not a slot number; the handler is called by hand because
    // nothing here connects it to the selector.
    ComboBox1->setCurrentIndex(Entry);
    nkm7::ChangeCrate(Vars, Controls);
  }
  void ChooseModule(int Entry) {
    ComboBox2->setCurrentIndex(Entry);
    nkm7::ChangeModule(Vars, Controls);
  }
  void CloseWindow() { nkm7::CloseConnections(Vars, Memo1); }

  // Two crates; NKM7 modules in slot indexes 2 and 5 of the first.
  void ScriptDemoLayout() {
    fake_devlib::Script().Crates = {"CRATE-A", "CRATE-B"};
    fake_devlib::Script().ModuleCodes = {};
    fake_devlib::Script().ModuleCodes[0] = 0x0101;
    fake_devlib::Script().ModuleCodes[2] = NKM_CODE_NKM7;
    fake_devlib::Script().ModuleCodes[5] = NKM_CODE_NKM7;
  }

  QStringList Log() const {
    // Splitting an empty text gives one empty string, which would count as a line.
    return Memo1->document()->isEmpty() ? QStringList{} : Memo1->toPlainText().split('\n');
  }
  // Log lines added since the given count.
  QStringList LogSince(int Lines) const { return Log().mid(Lines); }

  static QStringList Items(const QComboBox* Box) {
    QStringList Texts;
    for (int i = 0; i < Box->count(); ++i) {
      Texts << Box->itemText(i);
    }
    return Texts;
  }

  static std::string Serial16(const std::string& Text) {
    std::string Bytes(NKM_SERIAL_LENGTH, '\0');
    // "CRATE-A" becomes its 7 characters and 9 zero bytes; Text must not exceed NKM_SERIAL_LENGTH,
    // or the result grows past it.
    Bytes.replace(0, Text.size(), Text);
    return Bytes;
  }

  nkm7::ProgramVariables& Vars = nkm7::Program;
  QWidget Window;
  QComboBox* ComboBox1 = new QComboBox(&Window);
  QComboBox* ComboBox2 = new QComboBox(&Window);
  QGroupBox* GroupBox2 = new QGroupBox(&Window);
  QPlainTextEdit* Memo1 = new QPlainTextEdit(&Window);
  // Must stay below the four pointers: members are initialised in the order of their declaration.
  nkm7::ConnectionControls Controls{ComboBox1, ComboBox2, GroupBox2, Memo1};
};
