// A toolkit plugin that a test loads into the real NKM7_PRO_TEST
// (QT_QPA_GENERIC_PLUGINS=nkm7searchclick, with its folder in QT_PLUGIN_PATH),
// since the program takes no command line and does nothing until an operator
// acts: once Form1 is shown it clicks ПОИСК, as the operator would first, and
// when the event loop ends it copies the log view's lines to the file named by
// NKM7_LOG_COPY, so a test outside the process can read what was logged.
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {

QWidget* ShownForm1() {
  for (QWidget* Window : QApplication::topLevelWidgets()) {
    if (Window->objectName() == u"Form1" && Window->isVisible()) return Window;
  }
  return nullptr;
}

class SearchClick : public QObject {
 public:
  SearchClick() {
    QObject::connect(&Poll, &QTimer::timeout, this, [this] {
      QWidget* Form1 = ShownForm1();
      if (Form1 == nullptr) return;
      Poll.stop();
      LogView = Form1->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
      if (auto* Button1 = Form1->findChild<QPushButton*>(QStringLiteral("Button1"))) {
        Button1->click();
      }
    });
    Poll.start(20);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { CopyLog(); });
  }

 private:
  void CopyLog() const {
    QFile Copy(qEnvironmentVariable("NKM7_LOG_COPY"));
    if (LogView != nullptr && Copy.open(QIODevice::WriteOnly)) {
      Copy.write(LogView->toPlainText().toUtf8());
    }
  }

  QTimer Poll;
  QPointer<QPlainTextEdit> LogView;
};

}  // namespace

class SearchClickPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "search_click_plugin.json")

 public:
  QObject* create(const QString&, const QString&) override { return new SearchClick; }
};

#include "search_click_plugin.moc"
