// Loaded into a window program with LD_PRELOAD, it drives that program's
// window from inside its own event loop and writes what it saw to the file
// NKM_BENCH_REPORT, one "key value" pair a line. NKM_BENCH_DRIVE says what:
//   startup  once the window has painted its first frame: the monotonic time
//            and the peak resident memory, then the program quits;
//   stream   a search, the rate NKM_BENCH_RATE typed into Edit1, the stream
//            switched on for NKM_BENCH_SECONDS while every log line is read
//            as it arrives, then the window closed. The CPU use of the program
//            and of the process NKM_BENCH_SERVER_PID over the stream is given.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>
#include <ctime>

namespace {

double MonotonicSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9;
}

double OwnCpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  const auto Seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

// User and system time of another process, from its /proc stat line; -1 when
// it cannot be read.
double ProcessCpuSeconds(const QByteArray& Pid) {
  QFile Stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(Pid)));
  if (Pid.isEmpty() || !Stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray Line = Stat.readAll();
  // Fields after the command name, which is in parentheses and may hold blanks.
  const QList<QByteArray> Fields = Line.mid(Line.lastIndexOf(')') + 2).split(' ');
  if (Fields.size() < 13) return -1;
  return static_cast<double>(Fields[11].toLongLong() + Fields[12].toLongLong()) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

void WriteReport(const QStringList& Lines) {
  QFile Report(qEnvironmentVariable("NKM_BENCH_REPORT"));
  if (Report.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    Report.write((Lines.join(u'\n') + u'\n').toUtf8());
  }
}

QWidget* MainWindow() {
  for (QWidget* Window : QApplication::topLevelWidgets()) {
    if (Window->objectName() == QLatin1String("Form1")) return Window;
  }
  return nullptr;
}

// Records the end of the first paint of a top-level window.
class FirstFrame : public QObject {
 public:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    auto* Widget = qobject_cast<QWidget*>(Watched);
    if (Event->type() == QEvent::Paint && Widget != nullptr && Widget->isWindow() && !Seen) {
      Seen = true;
      QTimer::singleShot(0, [] {
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        WriteReport({QStringLiteral("shown %1").arg(MonotonicSeconds(), 0, 'f', 6),
                     QStringLiteral("peak_kib %1").arg(Usage.ru_maxrss)});
        QCoreApplication::exit(0);
      });
    }
    return false;
  }

 private:
  bool Seen = false;
};

// Reads every text added to the log as it is added: lines that report an
// error, and the running total of the last packet line.
class LogReader : public QObject {
 public:
  explicit LogReader(QPlainTextEdit* Log) : Document(Log->document()) {
    connect(Document, &QTextDocument::contentsChange, this, &LogReader::Added);
  }
  int Errors = 0;
  QString FirstError;
  qint64 LastTotal = -1;
  double LastTotalAt = 0;
  qint64 Packets = 0;

 private:
  void Added(int Position, int, int CharsAdded) {
    if (CharsAdded <= 0) return;
    QTextCursor Cursor(Document);
    Cursor.setPosition(Position);
    Cursor.setPosition(std::min(Position + CharsAdded, Document->characterCount() - 1),
                       QTextCursor::KeepAnchor);
    const QString Text = Cursor.selectedText();
    for (const QString& Line : Text.split(QChar::ParagraphSeparator, Qt::SkipEmptyParts)) {
      if (Line.contains(QStringLiteral("Ошибка"))) {
        if (Errors++ == 0) FirstError = Line;
      }
      const qsizetype Total = Line.indexOf(QStringLiteral("Полный счётчик: "));
      if (Total >= 0) {
        ++Packets;
        LastTotal = Line.mid(Total + 16).section(QStringLiteral("слов"), 0, 0).toLongLong();
        LastTotalAt = MonotonicSeconds();
      }
    }
  }
  QTextDocument* Document;
};

class StreamRun : public QObject {
 public:
  void Begin() {
    Window = MainWindow();
    if (Window == nullptr) return Finish(QStringLiteral("no window Form1"));
    Window->findChild<QPushButton*>(QStringLiteral("Button1"))->click();
    if (!Window->findChild<QGroupBox*>(QStringLiteral("GroupBox2"))->isVisible()) {
      return Finish(QStringLiteral("the search opened no module"));
    }
    Reader = new LogReader(Window->findChild<QPlainTextEdit*>(QStringLiteral("Memo1")));
    Reader->setParent(this);
    Stream = Window->findChild<QTimer*>(QStringLiteral("Timer2"));
    Window->findChild<QLineEdit*>(QStringLiteral("Edit1"))
        ->setText(qEnvironmentVariable("NKM_BENCH_RATE"));
    ServerPid = qgetenv("NKM_BENCH_SERVER_PID");
    StartedAt = MonotonicSeconds();
    OwnCpuAtStart = OwnCpuSeconds();
    ServerCpuAtStart = ProcessCpuSeconds(ServerPid);
    Window->findChild<QCheckBox*>(QStringLiteral("CheckBox2"))->click();
    if (!Stream->isActive()) return Finish(QStringLiteral("the stream did not start"));
    const int Seconds = qEnvironmentVariableIntValue("NKM_BENCH_SECONDS");
    QTimer::singleShot(Seconds * 1000, this, [this] { Finish({}); });
    // A dump stops the stream: nothing more to wait for.
    auto* Watch = new QTimer(this);
    connect(Watch, &QTimer::timeout, this, [this] {
      if (!Stream->isActive()) Finish({});
    });
    Watch->start(100);
  }

 private:
  void Finish(const QString& Trouble) {
    if (Done) return;
    Done = true;
    QStringList Report;
    if (!Trouble.isEmpty()) Report << QStringLiteral("trouble ") + Trouble;
    if (Reader != nullptr) {
      const double Seconds = Reader->LastTotalAt - StartedAt;
      Report << QStringLiteral("seconds %1").arg(MonotonicSeconds() - StartedAt, 0, 'f', 3)
             << QStringLiteral("stream_running %1").arg(Stream->isActive() ? 1 : 0)
             << QStringLiteral("packets %1").arg(Reader->Packets)
             << QStringLiteral("words %1").arg(Reader->LastTotal)
             << QStringLiteral("words_per_second %1")
                    .arg(Seconds > 0 ? static_cast<double>(Reader->LastTotal) / Seconds : 0, 0, 'f',
                         0)
             << QStringLiteral("errors %1").arg(Reader->Errors)
             << QStringLiteral("first_error %1").arg(Reader->FirstError)
             << QStringLiteral("program_cpu_seconds %1")
                    .arg(OwnCpuSeconds() - OwnCpuAtStart, 0, 'f', 3)
             << QStringLiteral("server_cpu_seconds %1")
                    .arg(ProcessCpuSeconds(ServerPid) - ServerCpuAtStart, 0, 'f', 3);
    }
    WriteReport(Report);
    if (Window != nullptr) {
      Window->findChild<QCheckBox*>(QStringLiteral("CheckBox2"))->click();
      Window->close();
    }
    QCoreApplication::exit(0);
  }

  QWidget* Window = nullptr;
  QTimer* Stream = nullptr;
  LogReader* Reader = nullptr;
  QByteArray ServerPid;
  double StartedAt = 0;
  double OwnCpuAtStart = 0;
  double ServerCpuAtStart = 0;
  bool Done = false;
};

void StartDriving() {
  const QByteArray Drive = qgetenv("NKM_BENCH_DRIVE");
  if (Drive == "startup") {
    qApp->installEventFilter(new FirstFrame);
  } else if (Drive == "stream") {
    auto* Run = new StreamRun;
    QTimer::singleShot(0, Run, [Run] { Run->Begin(); });
  }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDriving)
