#include "design_details.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFont>
#include <QFontDatabase>
#include <QStyledItemDelegate>
#include <QWidget>

namespace {

constexpr double kDesignPixelsPerPoint = 96.0 / 72.0;

// The stand-ins run wider than "MS Sans Serif"; at this stretch the captions
// fit the controls drawn for it.
constexpr int kStandInStretch = 80;

}  // namespace

void UseDesignFontHeights(QWidget* Window) {
  const QString DesignFamily = QStringLiteral("MS Sans Serif");
  const bool StandIn = !QFontDatabase::hasFamily(DesignFamily);
  QFont::insertSubstitutions(
      DesignFamily, {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                     QStringLiteral("DejaVu Sans")});
  QList<QWidget*> Widgets = Window->findChildren<QWidget*>();
  Widgets.prepend(Window);
  // Parents come before their children, so a child that inherits its font is
  // already in pixels when its turn comes and only explicit fonts are converted.
  for (QWidget* Widget : Widgets) {
    QFont Font = Widget->font();
    if (Font.pointSizeF() > 0) {
      Font.setPixelSize(qRound(Font.pointSizeF() * kDesignPixelsPerPoint));
      if (StandIn) {
        Font.setStretch(kStandInStretch);
      }
      Widget->setFont(Font);
    }
  }
}

void SetListItemHeight(QComboBox* Box, int Height) {
  // The styled delegate honours the size hint each entry carries.
  Box->view()->setItemDelegate(new QStyledItemDelegate(Box));
  for (int i = 0; i < Box->count(); ++i) {
    Box->setItemData(i, QSize(0, Height), Qt::SizeHintRole);
  }
}
