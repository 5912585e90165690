// What the module-operation tests share: a zeroed set of program variables of
// their own, a fresh scripted fake and a log view.
#pragma once

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QStringList>
#include <memory>

#include "fake_devlib.h"
#include "program_variables.h"
#include "qt_printers.h"

class OpsTest : public testing::Test {
 protected:
  OpsTest() : Owned(std::make_unique<nkm7::ProgramVariables>()), Variables(*Owned) {
    fake_devlib::Reset();
  }

  QStringList LogLines() const {
    return Memo1.document()->isEmpty() ? QStringList{} : Memo1.toPlainText().split('\n');
  }

  // Value-initialised, so zero like the program's own at start-up; on the heap,
  // as the receive buffers make it large.
  std::unique_ptr<nkm7::ProgramVariables> Owned;
  nkm7::ProgramVariables& Variables;
  QPlainTextEdit Memo1;
};
