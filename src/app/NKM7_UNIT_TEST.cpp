/*
 * Sets up the main window and passes its events on. The constructor creates the controls and
 * timers, adjusts fonts and lists, connects the signals and starts Timer1; the other two timers
 * are left stopped and handed on with the controls they serve. The handlers hold no logic of their
 * own: each passes the controls its task needs to a function in nkm7, mostly with the shared
 * nkm7::Program, which carries the state from one event to the next.
 */
#include "NKM7_UNIT_TEST.h"

#include <QCloseEvent>
#include <QTimer>

#include "design_details.h"
#include "enable_time_timer.h"
#include "error_report.h"
#include "marks.h"
#include "port_reading.h"
#include "program_variables.h"
#include "stream.h"

namespace {

constexpr int kNibbleListItemHeight = 24;

nkm7::MarkControls MarkControlsOf(TForm1& Form) {
  return {Form.ComboBox3, Form.ComboBox4, Form.CheckBox1, Form.Edit2, Form.Edit3, Form.Memo1};
}

nkm7::PortControls PortControlsOf(TForm1& Form) {
  return {{Form.ComboBox5, Form.ComboBox6, Form.ComboBox7, Form.ComboBox8, Form.ComboBox9,
           Form.ComboBox10, Form.ComboBox11, Form.ComboBox12},
          Form.CheckBox5,
          Form.Timer5,
          Form.Memo1};
}

// The error callback keeps a reference to Form, so a copy of these controls must not be used after
// the window is gone.
nkm7::StreamControls StreamControlsOf(TForm1& Form) {
  return {Form.Edit1, Form.CheckBox2, Form.Timer2, Form.Memo1,
          [&Form](const QString& Message) { nkm7::ReportError(&Form, Message); }};
}

}  // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent) {
  // Has to come first: it creates the controls that the lines below adjust and connect.
  setupUi(this);
  move(255, 192);
  UseDesignFontHeights(this);
  // The docked stream box and the log view sit at fixed insets from their
  // frame's edges, which the layouts in the design give in full.
  GroupBox2->setContentsMargins(0, 0, 0, 0);
  GroupBox3->setContentsMargins(0, 0, 0, 0);
  for (QComboBox* Nibbles : {ComboBox5, ComboBox6, ComboBox7, ComboBox8, ComboBox9, ComboBox10,
                             ComboBox11, ComboBox12}) {
    // Sizes only the entries a list has at this moment, so it must run after setupUi has filled
    // the lists.
    SetListItemHeight(Nibbles, kNibbleListItemHeight);
  }

  Timer1 = MakeTimer(new QTimer(this), "Timer1", 100);
  // The stream's ticks keep their count from the start: each tick takes at
  // most one buffer of words, so a tick lost to a late timer is rate lost.
  Timer2 = MakeTimer(new nkm7::EnableTimeTimer(this), "Timer2", 10);
  Timer5 = MakeTimer(new QTimer(this), "Timer5", 70);

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  // activated comes only from a choice by the user, so filling a list or setting its index from
  // code does not call the handler.
  connect(ComboBox1, &QComboBox::activated, this, &TForm1::ComboBox1Change);
  connect(ComboBox2, &QComboBox::activated, this, &TForm1::ComboBox2Change);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  // toggled, unlike clicked, also comes when code changes the check mark, so a handler that resets
  // its own box is entered again.
  connect(CheckBox1, &QCheckBox::toggled, this, &TForm1::CheckBox1Click);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(CheckBox5, &QCheckBox::toggled, this, &TForm1::CheckBox5Click);
  connect(Timer5, &QTimer::timeout, this, &TForm1::Timer5Timer);
  connect(CheckBox2, &QCheckBox::toggled, this, &TForm1::CheckBox2Click);
  connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);

  Timer1->start();
}

// Names the timer and sets its interval but does not start it; the timer's parent, given at its
// creation, owns it.
QTimer* TForm1::MakeTimer(QTimer* Timer, const char* Name, int IntervalMs) {
  Timer->setObjectName(QString::fromLatin1(Name));
  Timer->setInterval(IntervalMs);
  return Timer;
}

nkm7::ConnectionControls TForm1::ConnectionControls() {
  return {ComboBox1, ComboBox2, GroupBox2, Memo1};
}

void TForm1::closeEvent(QCloseEvent* Event) {
  // The connections are closed before the event is accepted, while Memo1 is still there to be
  // passed along.
  FormClose();
  Event->accept();
}

void TForm1::Button1Click() {
  nkm7::SearchCrates(nkm7::Program, ConnectionControls());
}
void TForm1::ComboBox1Change() {
  nkm7::ChangeCrate(nkm7::Program, ConnectionControls());
}
void TForm1::ComboBox2Change() {
  nkm7::ChangeModule(nkm7::Program, ConnectionControls());
}
void TForm1::FormClose() {
  nkm7::CloseConnections(nkm7::Program, Memo1);
}

void TForm1::Button2Click() {
  nkm7::MakeStartMark(nkm7::Program, MarkControlsOf(*this));
}
void TForm1::CheckBox1Click() {
  nkm7::SwitchSecondMarks(nkm7::Program, MarkControlsOf(*this));
}
void TForm1::Timer1Timer() {
  nkm7::ShowMarkCounters(nkm7::Program, MarkControlsOf(*this));
}

void TForm1::Button4Click() {
  nkm7::ReadPortOnce(nkm7::Program, PortControlsOf(*this));
}
void TForm1::CheckBox5Click() {
  nkm7::SwitchCyclicReading(PortControlsOf(*this));
}
void TForm1::Timer5Timer() {
  nkm7::ReadPortCyclic(nkm7::Program, PortControlsOf(*this));
}

void TForm1::CheckBox2Click() {
  // The same StreamTicks object goes to the switch and to each Timer2 tick, so the two share its
  // state.
  nkm7::SwitchStream(nkm7::Program, StreamControlsOf(*this), nkm7::StreamTicks);
}
void TForm1::Timer2Timer() {
  nkm7::ReceivePacket(nkm7::Program, StreamControlsOf(*this), nkm7::StreamTicks);
}
