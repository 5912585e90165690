/*
 * Checks the real main window against its design and its wiring, with the device libraries
 * replaced by the scripted fake. One group of tests reads the freshly built form: kinds, parents,
 * places, texts, fonts, item lists, tab order and timers. Another shows, resizes or drags it and
 * reads the resulting geometry, which is settled only once the pending layout events have been
 * processed. The last group clicks, picks, types and closes, then compares the recorded library
 * calls and the log, to prove which actions reach a handler and which do not.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "NKM7_UNIT_TEST.h"
#include "fake_devlib.h"
#include "program_variables.h"
#include "qt_printers.h"
#include "splitter_bar.h"

namespace {

// Form1 is a member, so the window is already built when SetUp runs and is destroyed after the
// test body. SetUp thus clears the program variables after the constructor, and nothing the
// constructor stored in them would last.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_devlib::Reset();
    std::memset(&nkm7::Program, 0, sizeof nkm7::Program);
  }

  static QStringList Items(const QComboBox* Box) {
    QStringList Texts;
    for (int i = 0; i < Box->count(); ++i) {
      Texts << Box->itemText(i);
    }
    return Texts;
  }

  TForm1 Form1;
};

struct ControlCase {
  const char* Name;
  const char* Kind;
  const char* Parent;
  // Relative to the parent widget, not to the window, and with the panel shown.
  QRect Geometry;
  const char* Text;
  int FontPixels;
};

void PrintTo(const ControlCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

// Push buttons and check boxes are both covered by QAbstractButton. A widget of another kind, such
// as the log view or the splitter, gives a null string, which Qt treats as equal to the empty text
// in its row.
QString TextOf(const QWidget* Control) {
  if (auto* Button = qobject_cast<const QAbstractButton*>(Control)) {
    return Button->text();
  }
  if (auto* Label = qobject_cast<const QLabel*>(Control)) {
    return Label->text();
  }
  if (auto* Edit = qobject_cast<const QLineEdit*>(Control)) {
    return Edit->text();
  }
  if (auto* Box = qobject_cast<const QComboBox*>(Control)) {
    return Box->currentText();
  }
  if (auto* Frame = qobject_cast<const QGroupBox*>(Control)) {
    return Frame->title();
  }
  return QString();
}

class ControlTest : public MainWindowTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTest, HasItsDesignedKindParentPlaceTextAndFont) {
  Form1.show();
  // The panel starts hidden, and the widgets below it move up while it is. It has to be shown, and
  // the layout events processed, before the places in the table hold.
  Form1.GroupBox2->show();
  QCoreApplication::processEvents();
  const ControlCase& Case = GetParam();
  // Searches the whole widget tree by object name, so a renamed control is reported as missing;
  // the parent is checked separately below.
  auto* Control = Form1.findChild<QWidget*>(QString::fromLatin1(Case.Name));
  ASSERT_NE(Control, nullptr);
  // Accepts derived classes too, which lets a project class such as the splitter be listed under
  // its Qt base class.
  EXPECT_TRUE(Control->inherits(Case.Kind)) << Control->metaObject()->className();
  EXPECT_EQ(Control->parentWidget()->objectName(), QString::fromLatin1(Case.Parent));
  EXPECT_EQ(Control->geometry(), Case.Geometry);
  EXPECT_EQ(TextOf(Control), QString::fromUtf8(Case.Text));
  EXPECT_EQ(Control->font().family(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(Control->font().pixelSize(), Case.FontPixels);
  EXPECT_TRUE(Control->isEnabled());
}

// The rows of the main frames add up to the window: 65 + 344 = 409 is the top of the splitter, 409
// + 8 = 417 that of the log frame, and 417 + 196 = 613 the window height. Docked children keep a
// 2-pixel margin: GroupBox4 ends at 256 + 86 = 342 of 344, and its width is 709 - 4 = 705. A
// change to one height therefore shifts several rows.
INSTANTIATE_TEST_SUITE_P(
    Design, ControlTest,
    testing::Values(
        ControlCase{"GroupBox1", "QGroupBox", "Form1", {0, 0, 709, 65}, "NKM", 11},
        ControlCase{"Button1", "QPushButton", "GroupBox1", {16, 24, 75, 25}, "ПОИСК", 11},
        ControlCase{"Label1", "QLabel", "GroupBox1", {200, 27, 36, 13}, "КРЕЙТ", 11},
        ControlCase{"ComboBox1", "QComboBox", "GroupBox1", {248, 24, 145, 21}, "", 11},
        ControlCase{"Label2", "QLabel", "GroupBox1", {416, 27, 88, 13}, "МОДУЛЬ NKM-7", 11},
        ControlCase{"ComboBox2", "QComboBox", "GroupBox1", {528, 24, 145, 21}, "", 11},
        ControlCase{"GroupBox2", "QGroupBox", "Form1", {0, 65, 709, 344}, "NKM-7", 11},
        ControlCase{"Button2", "QPushButton", "GroupBox2", {16, 24, 113, 25}, "МЕТКА СТАРТ", 11},
        ControlCase{"ComboBox3", "QComboBox", "GroupBox2", {168, 24, 345, 21}, "Внутренняя", 11},
        ControlCase{"Edit2", "QLineEdit", "GroupBox2", {552, 24, 121, 21}, "", 11},
        ControlCase{
            "CheckBox1", "QCheckBox", "GroupBox2", {16, 64, 145, 17}, "СЕКУНДНАЯ МЕТКА ", 11},
        ControlCase{"ComboBox4", "QComboBox", "GroupBox2", {168, 56, 345, 21}, "Внутренняя", 11},
        ControlCase{"Edit3", "QLineEdit", "GroupBox2", {552, 56, 121, 21}, "", 11},
        ControlCase{"Label7", "QLabel", "GroupBox2", {112, 89, 48, 24}, "Port 1", 19},
        ControlCase{"Label8", "QLabel", "GroupBox2", {496, 89, 48, 24}, "Port 2", 19},
        ControlCase{"Label9", "QLabel", "GroupBox2", {112, 151, 48, 24}, "Port 3", 19},
        ControlCase{"Label10", "QLabel", "GroupBox2", {496, 151, 48, 24}, "Port 4", 19},
        ControlCase{"ComboBox6", "QComboBox", "GroupBox2", {81, 116, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox5", "QComboBox", "GroupBox2", {184, 116, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox8", "QComboBox", "GroupBox2", {465, 116, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox7", "QComboBox", "GroupBox2", {568, 116, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox10", "QComboBox", "GroupBox2", {81, 178, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox9", "QComboBox", "GroupBox2", {184, 178, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox12", "QComboBox", "GroupBox2", {465, 178, 105, 32}, "0000 (0)", 19},
        ControlCase{"ComboBox11", "QComboBox", "GroupBox2", {568, 178, 105, 32}, "0000 (0)", 19},
        ControlCase{
            "Button4", "QPushButton", "GroupBox2", {432, 219, 113, 25}, "Считать Значения", 11},
        ControlCase{"CheckBox5", "QCheckBox", "GroupBox2", {552, 224, 97, 17}, "Циклично", 11},
        ControlCase{"GroupBox4",
                    "QGroupBox",
                    "GroupBox2",
                    {2, 256, 705, 86},
                    "Потоковый   Ввод/Вывод:",
                    11},
        ControlCase{"Label3", "QLabel", "GroupBox4", {24, 40, 77, 24}, "Частота:", 19},
        ControlCase{"Edit1", "QLineEdit", "GroupBox4", {112, 40, 81, 28}, "1000", 16},
        ControlCase{
            "CheckBox2", "QCheckBox", "GroupBox4", {288, 40, 121, 17}, "Потоковое чтение", 11},
        ControlCase{"Splitter1", "QFrame", "Form1", {0, 409, 709, 8}, "", 11},
        ControlCase{"GroupBox3", "QGroupBox", "Form1", {0, 417, 709, 196}, "DATA", 11},
        ControlCase{"Memo1", "QPlainTextEdit", "GroupBox3", {2, 15, 705, 179}, "", 11}));

TEST_F(MainWindowTest, WindowIsForm1OfItsDesignedSizePlaceAndCaption) {
  EXPECT_EQ(Form1.objectName(), QStringLiteral("Form1"));
  EXPECT_EQ(Form1.windowTitle(), QStringLiteral("NKM7"));
  EXPECT_EQ(Form1.size(), QSize(709, 613));
  EXPECT_EQ(Form1.pos(), QPoint(255, 192));
  // QFont reports the family that was asked for, not the one found, so this also holds where the
  // font is not installed.
  EXPECT_EQ(Form1.font().family(), QStringLiteral("MS Sans Serif"));
  if (!QFontDatabase::hasFamily(QStringLiteral("MS Sans Serif"))) {
    EXPECT_EQ(Form1.Label7->font().stretch(), 80) << "the stand-in is narrowed to fit";
  }
}

TEST_F(MainWindowTest, StartsWithPanelHiddenSelectorsEmptyAndOnlyTimer1Running) {
  Form1.show();
  EXPECT_TRUE(Form1.GroupBox2->isHidden());
  EXPECT_EQ(Form1.ComboBox1->count(), 0);
  EXPECT_EQ(Form1.ComboBox2->count(), 0);
  EXPECT_TRUE(Form1.Memo1->document()->isEmpty());
  for (QCheckBox* Box : {Form1.CheckBox1, Form1.CheckBox2, Form1.CheckBox5}) {
    EXPECT_FALSE(Box->isChecked()) << Box->objectName().toStdString();
  }

  struct TimerCase {
    const char* Name;
    int Interval;
    bool Running;
  };
  // Intervals are in milliseconds. The two idle timers are checked for their interval as well,
  // since it is set before anything starts them.
  for (const TimerCase& Case : {TimerCase{"Timer1", 100, true}, TimerCase{"Timer2", 10, false},
                                TimerCase{"Timer5", 70, false}}) {
    auto* Timer = Form1.findChild<QTimer*>(QString::fromLatin1(Case.Name));
    ASSERT_NE(Timer, nullptr) << Case.Name;
    // As a child of the window, the timer is deleted together with it.
    EXPECT_EQ(Timer->parent(), &Form1);
    EXPECT_EQ(Timer->interval(), Case.Interval) << Case.Name;
    EXPECT_EQ(Timer->isActive(), Case.Running) << Case.Name;
  }
}

TEST_F(MainWindowTest, SelectorsHoldTheirItemLists) {
  const QStringList Marks = {QStringLiteral("Внутренняя"),
                             QStringLiteral("Внутренняя с трасляций на выход"),
                             QStringLiteral("Внешняя")};
  EXPECT_EQ(Items(Form1.ComboBox3), Marks);
  EXPECT_EQ(Items(Form1.ComboBox4), Marks);

  // The position of an entry equals its value: "1010 (A)" is entry 10. Reordering the list would
  // break that match.
  const QStringList Nibbles = {"0000 (0)", "0001 (1)", "0010 (2)", "0011 (3)",
                               "0100 (4)", "0101 (5)", "0110 (6)", "0111 (7)",
                               "1000 (8)", "1001 (9)", "1010 (A)", "1011 (B)",
                               "1100 (C)", "1101 (D)", "1110 (E)", "1111 (F)"};
  for (QComboBox* Box : {Form1.ComboBox5, Form1.ComboBox6, Form1.ComboBox7, Form1.ComboBox8,
                         Form1.ComboBox9, Form1.ComboBox10, Form1.ComboBox11, Form1.ComboBox12}) {
    EXPECT_EQ(Items(Box), Nibbles) << Box->objectName().toStdString();
    EXPECT_EQ(Box->currentIndex(), 0);
    EXPECT_EQ(Box->view()->sizeHintForRow(0), 24);
  }
  // Covers the selectors without nibble lists too. They are editable, and NoInsert is what keeps
  // typed text from being added as an entry.
  for (QComboBox* Box : Form1.findChildren<QComboBox*>()) {
    EXPECT_TRUE(Box->isEditable()) << Box->objectName().toStdString();
    EXPECT_EQ(Box->insertPolicy(), QComboBox::NoInsert);
  }
}

TEST_F(MainWindowTest, LogViewWrapsWordsWithoutScrollBars) {
  EXPECT_EQ(Form1.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(Form1.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(Form1.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(Form1.Memo1->isReadOnly());
}

TEST_F(MainWindowTest, TabOrderFollowsTheDesign) {
  const QStringList Expected = {"Button1",   "ComboBox1", "ComboBox2",  "ComboBox3",  "Button2",
                                "CheckBox1", "ComboBox4", "ComboBox5",  "ComboBox6",  "ComboBox7",
                                "ComboBox8", "ComboBox9", "ComboBox10", "ComboBox11", "ComboBox12",
                                "Button4",   "Edit1",     "CheckBox2",  "Edit2",      "Edit3",
                                "CheckBox5", "Memo1"};
  QStringList Chain;
  QWidget* Control = Form1.Button1;
  // The focus chain is a ring, so the walk ends when it is back at Button1. The size limit ends it
  // early, at 23 names against 22 expected, when there are additional tab stops.
  do {
    // An editable selector takes the focus through its own text field.
    const bool SelectorField = qobject_cast<QComboBox*>(Control->parentWidget()) != nullptr;
    // Labels, frames and other widgets that take no focus by Tab are also part of the ring and are
    // passed over here.
    if ((Control->focusPolicy() & Qt::TabFocus) && !SelectorField) {
      Chain << Control->objectName();
    }
    Control = Control->nextInFocusChain();
  } while (Control != Form1.Button1 && Chain.size() <= Expected.size());
  EXPECT_EQ(Chain, Expected);
}

TEST_F(MainWindowTest, ShownPanelSitsBetweenCrateBarAndSplitter) {
  Form1.show();
  Form1.GroupBox2->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(Form1.GroupBox2->geometry(), QRect(0, 65, 709, 344));
  EXPECT_EQ(Form1.Splitter1->geometry(), QRect(0, 409, 709, 8));
  EXPECT_EQ(Form1.GroupBox3->geometry(), QRect(0, 417, 709, 196));
  EXPECT_EQ(Form1.Memo1->geometry(), QRect(2, 15, 705, 179));

  Form1.GroupBox2->hide();
  QCoreApplication::processEvents();
  // With the panel hidden, the splitter moves up to 65 directly below the crate bar, and the log
  // frame takes the freed space: it starts at 73 and is 613 - 73 = 540 high.
  EXPECT_EQ(Form1.Splitter1->geometry(), QRect(0, 65, 709, 8));
  EXPECT_EQ(Form1.GroupBox3->geometry(), QRect(0, 73, 709, 540));
}

TEST_F(MainWindowTest, ResizingChangesOnlyWidthsAndTheLogFrameHeight) {
  Form1.show();
  Form1.GroupBox2->show();
  Form1.resize(900, 700);
  QCoreApplication::processEvents();
  EXPECT_EQ(Form1.GroupBox1->geometry(), QRect(0, 0, 900, 65));
  EXPECT_EQ(Form1.GroupBox2->geometry(), QRect(0, 65, 900, 344));
  EXPECT_EQ(Form1.Splitter1->geometry(), QRect(0, 409, 900, 8));
  // The 87 additional pixels of height, 700 - 613, all go to the log frame: 196 + 87 = 283. The
  // added width goes to the docked frames, while the controls inside them stay where they are.
  EXPECT_EQ(Form1.GroupBox3->geometry(), QRect(0, 417, 900, 283));
  EXPECT_EQ(Form1.GroupBox4->geometry(), QRect(2, 256, 896, 86));
  EXPECT_EQ(Form1.Button1->geometry(), QRect(16, 24, 75, 25));
  EXPECT_EQ(Form1.ComboBox2->geometry(), QRect(528, 24, 145, 21));
}

// Sends a press, a move and a release straight to the bar, with both heights given in the bar's
// own coordinates. The three events are built before the first is sent, so their global positions
// refer to the bar's place at the start, even though the bar moves during the drag.
void Drag(QWidget* Bar, int FromY, int ToY) {
  const QPointF From(10, FromY);
  const QPointF To(10, ToY);
  QMouseEvent Press(QEvent::MouseButtonPress, From, Bar->mapToGlobal(From), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // A move is caused by no button, so the held left button appears only in the set of pressed
  // ones; the release has already left that set.
  QMouseEvent Move(QEvent::MouseMove, To, Bar->mapToGlobal(To), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QMouseEvent Release(QEvent::MouseButtonRelease, To, Bar->mapToGlobal(To), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(Bar, &Press);
  QCoreApplication::sendEvent(Bar, &Move);
  QCoreApplication::sendEvent(Bar, &Release);
  QCoreApplication::processEvents();
}

TEST_F(MainWindowTest, SplitterMovesTheBorderAndThePanelKeepsItsNewHeight) {
  Form1.show();
  Form1.GroupBox2->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(Form1.Splitter1->cursor().shape(), Qt::SizeVerCursor);

  // Moving up by 44 pixels makes the panel 344 - 44 = 300 high. The log frame starts at 65 + 300 +
  // 8 = 373 and gets the remaining 240, and GroupBox4, docked at the bottom, moves from 256 to
  // 212.
  Drag(Form1.Splitter1, 4, 4 - 44);
  EXPECT_EQ(Form1.GroupBox2->height(), 300);
  EXPECT_EQ(Form1.GroupBox3->geometry(), QRect(0, 373, 709, 240));
  EXPECT_EQ(Form1.GroupBox4->geometry(), QRect(2, 212, 705, 86)) << "docked to the bottom";

  // Hiding and showing runs the layout again; the panel would return to 344 if the drag had
  // changed only its current geometry.
  Form1.GroupBox2->hide();
  Form1.GroupBox2->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(Form1.GroupBox2->height(), 300);

  // Far beyond the lower edge of the window, so the drag must stop at the smallest height the log
  // frame may have.
  Drag(Form1.Splitter1, 4, 4 + 1000);
  EXPECT_EQ(Form1.GroupBox3->height(),
            std::max(SplitterBar::kMinimumSide, Form1.GroupBox3->minimumSizeHint().height()));
  EXPECT_EQ(Form1.height(), 613) << "the window does not grow";
}

TEST_F(MainWindowTest, SearchButtonRunsTheSearchAndShowsThePanel) {
  fake_devlib::Script().Crates = {"CRATE-A", "CRATE-B"};
  fake_devlib::Script().ModuleCodes[3] = NKM_CODE_NKM7;
  Form1.show();
  // A real click, unlike the direct Button1Click calls in later tests, also proves that the button
  // is connected to its handler.
  QTest::mouseClick(Form1.Button1, Qt::LeftButton);

  // The six lines of a successful search; a log without any text would still count as one block.
  EXPECT_EQ(Form1.Memo1->document()->blockCount(), 6);
  EXPECT_FALSE(Form1.GroupBox2->isHidden());
  EXPECT_EQ(Form1.Splitter1->y(), 409);
}

TEST_F(MainWindowTest, SelectorsRunTheirHandlersOnlyOnTheOperatorsPick) {
  fake_devlib::Script().Crates = {"CRATE-A", "CRATE-B"};
  fake_devlib::Script().ModuleCodes[3] = NKM_CODE_NKM7;
  fake_devlib::Script().ModuleCodes[4] = NKM_CODE_NKM7;
  Form1.show();
  Form1.Button1Click();
  const size_t Calls = fake_devlib::Calls().size();

  // setCurrentIndex emits currentIndexChanged but not activated, so these two lines would add
  // calls if a handler were connected to the wrong signal.
  Form1.ComboBox1->setCurrentIndex(1);
  Form1.ComboBox2->setCurrentIndex(1);
  EXPECT_EQ(fake_devlib::Calls().size(), Calls) << "a choice from the program runs nothing";

  // Emitting the signal by hand stands for the operator's pick. Entry 1 is the module at slot
  // index 4, which the library gets as slot 5.
  Form1.ComboBox2->activated(1);
  EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open").back().Values[2], 5);
  Form1.ComboBox1->activated(1);
  // The recorded serial is padded with zero bytes to its full length, so only the 7 characters of
  // the name are compared.
  EXPECT_EQ(fake_devlib::CallsTo("NKM_Open").back().Serial.substr(0, 7), "CRATE-B");
}

TEST_F(MainWindowTest, TypedSelectorTextNeverBecomesAnEntryNorRunsAHandler) {
  fake_devlib::Script().Crates = {"CRATE-A"};
  Form1.show();
  Form1.Button1Click();
  const size_t Calls = fake_devlib::Calls().size();

  // Selects the current text so that the typed characters replace it; the result matches no entry
  // in the list.
  Form1.ComboBox1->lineEdit()->selectAll();
  QTest::keyClicks(Form1.ComboBox1, QStringLiteral("TYPED"));
  // Return is the key that would turn typed text into a new entry under another insert policy.
  QTest::keyClick(Form1.ComboBox1, Qt::Key_Return);
  EXPECT_EQ(Items(Form1.ComboBox1), QStringList{"CRATE-A"});
  EXPECT_EQ(fake_devlib::Calls().size(), Calls);
}

TEST_F(MainWindowTest, ClosingTheWindowClosesModuleAndCrate) {
  fake_devlib::Script().Crates = {"CRATE-A"};
  fake_devlib::Script().ModuleCodes[0] = NKM_CODE_NKM7;
  Form1.show();
  Form1.Button1Click();
  const size_t Calls = fake_devlib::Calls().size();

  EXPECT_TRUE(Form1.close());
  // Exactly two calls are allowed, the module first, because it was opened through the crate's
  // serial and slot. ASSERT stops here on a wrong count, before the indexes below could run past
  // the end.
  ASSERT_EQ(fake_devlib::Calls().size(), Calls + 2);
  EXPECT_EQ(fake_devlib::Calls()[Calls].Function, "NKM7_Close");
  EXPECT_EQ(fake_devlib::Calls()[Calls + 1].Function, "NKM_Close");
  // Closing the window ends the log with a line of its own wording, different from the one a
  // search writes when it closes a crate connection.
  EXPECT_EQ(Form1.Memo1->toPlainText().split('\n').last(), QStringLiteral(" Закрываем НКМ : ОК "));
}

}  // namespace
