#include "splitter_bar.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <algorithm>

SplitterBar::SplitterBar(QWidget* Parent) : QFrame(Parent) {}

QWidget* SplitterBar::NeighbourShown(int Step) const {
  const QLayout* Column = parentWidget() == nullptr ? nullptr : parentWidget()->layout();
  if (Column == nullptr) {
    return nullptr;
  }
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
    PressY = Event->globalPosition().toPoint().y();
    PanelHeightAtPress = PanelAbove->height();
    BelowHeightAtPress = Below->height();
  }
}

void SplitterBar::mouseMoveEvent(QMouseEvent* Event) {
  if (PanelAbove == nullptr) {
    return;
  }
  const int Moved = Event->globalPosition().toPoint().y() - PressY;
  const int Highest = PanelHeightAtPress + BelowHeightAtPress - kMinimumSide;
  const int Height = std::clamp(PanelHeightAtPress + Moved, kMinimumSide, Highest);
  PanelAbove->setFixedHeight(Height);
}

void SplitterBar::mouseReleaseEvent(QMouseEvent*) {
  PanelAbove = nullptr;
}
