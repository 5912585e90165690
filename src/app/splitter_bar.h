// The bar between the module panel and the log frame. Dragging it sets the
// height of the nearest shown panel above it in the window's column; the log
// frame below takes up the difference.
#pragma once

#include <QFrame>

class QMouseEvent;

class SplitterBar : public QFrame {
  Q_OBJECT

 public:
  explicit SplitterBar(QWidget* Parent = nullptr);

  // Neither side of the bar is dragged smaller than this, nor the side below
  // smaller than its contents need.
  static constexpr int kMinimumSide = 30;

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  QWidget* NeighbourShown(int Step) const;
  int PointerY(const QMouseEvent* Event) const;

  QWidget* PanelAbove = nullptr;
  int PressY = 0;
  int PanelHeightAtPress = 0;
  int BelowHeightAtPress = 0;
  int BelowLowest = 0;
};
