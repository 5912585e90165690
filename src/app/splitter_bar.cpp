/*
 * Lets the user drag the bar to resize the panel above it. A press records the pointer and both
 * neighbours' heights, each move computes the new height from those starting values, so rounding
 * does not add up, and a release ends the drag. PanelAbove doubles as the drag flag: null means
 * moves are ignored.
 */
#include "splitter_bar.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <algorithm>

SplitterBar::SplitterBar(QWidget* Parent) : QFrame(Parent) {}

int SplitterBar::PointerY(const QMouseEvent* Event) const {
  // In the parent's coordinates, which stay put while the bar itself moves.
  return qRound(mapToParent(Event->position()).y());
}

QWidget* SplitterBar::NeighbourShown(int Step) const {
  const QLayout* Column = parentWidget() == nullptr ? nullptr : parentWidget()->layout();
  if (Column == nullptr) {
    return nullptr;
  }
  // Hidden widgets and items without a widget, such as spacers, are passed over.
  for (int i = Column->indexOf(this) + Step; i >= 0 && i < Column->count(); i += Step) {
    QWidget* Neighbour = Column->itemAt(i)->widget();
    if (Neighbour != nullptr && !Neighbour->isHidden()) {
      return Neighbour;
    }
  }
  return nullptr;
}

void SplitterBar::mousePressEvent(QMouseEvent* Event) {
  PanelAbove = nullptr;
  const QWidget* Below = NeighbourShown(+1);
  if (Event->button() != Qt::LeftButton || Below == nullptr) {
    return;
  }
  PanelAbove = NeighbourShown(-1);
  if (PanelAbove != nullptr) {
    PressY = PointerY(Event);
    PanelHeightAtPress = PanelAbove->height();
    BelowHeightAtPress = Below->height();
    BelowLowest = std::max(kMinimumSide, Below->minimumSizeHint().height());
  }
}

void SplitterBar::mouseMoveEvent(QMouseEvent* Event) {
  if (PanelAbove == nullptr) {
    return;
  }
  const int Moved = PointerY(Event) - PressY;
  // The part below keeps what it needs, so the window never has to grow.
  const int Highest = std::max(kMinimumSide, PanelHeightAtPress + BelowHeightAtPress - BelowLowest);
  // With 200 above, 150 below and 60 needed below, Highest is 290: moving down 120 stops at 290,
  // moving up 190 stops at 30.
  const int Height = std::clamp(PanelHeightAtPress + Moved, kMinimumSide, Highest);
  PanelAbove->setFixedHeight(Height);
}

void SplitterBar::mouseReleaseEvent(QMouseEvent*) {
  PanelAbove = nullptr;
}
