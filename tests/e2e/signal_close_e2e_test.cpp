// The real NKM7_PRO_TEST process ended by the signals of a session's end: each
// closes the window through its close handler, so the program closes the
// module and the crate connection, logs " Закрываем НКМ" and exits normally.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "qt_printing.h"
#include "server_process.h"

namespace {

using nkm::test::ServerProcess;

QString Ok(const char* Step) {
  return QString::fromUtf8(Step) + QStringLiteral(" : ОК ");
}

const QStringList kSearch{
    Ok(" Открытие НКМ"), Ok(" Получение списка крейтов НКМ"), Ok(" Закрытие НКМ"),
    Ok(" Открытие НКМ"), Ok(" Получение списка модулей"),     Ok(" Открываем НКМ")};

// The program's clients as the server lists them, by role; control
// connections (the one asking included) left out. A server that gives no
// status shows as a client of its own, so that it never passes for one with
// no clients.
QMap<QString, int> ProgramClients(const ServerProcess& Server) {
  const nlohmann::json Status = Server.Status();
  if (!Status.contains("clients")) return {{QStringLiteral("no status from the server"), 0}};
  QMap<QString, int> Clients;
  for (const nlohmann::json& Client : Status["clients"]) {
    const std::string Role = Client.value("role", "");
    if (Role != "control") Clients.insert(QString::fromStdString(Role), Client.value("id", 0));
  }
  return Clients;
}

bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs) {
  const QDeadlineTimer Deadline(TimeoutMs);
  while (!Condition()) {
    if (Deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

class SignalClose : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Start()) << Server.error();
    Server.ExportPort();
    ASSERT_TRUE(Folder.isValid());
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    Environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(NKM7_TEST_PLUGIN_PATH));
    Environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("nkm7searchclick"));
    Environment.insert(QStringLiteral("NKM7_LOG_COPY"), LogCopyPath());
    Program.setProcessEnvironment(Environment);
    // A test run under nohup or from a shell's background would hand these
    // on ignored, and an ignored signal stays ignored.
    Program.setChildProcessModifier([] {
      for (const int Signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(Signal, SIG_DFL);
      sigset_t None;
      sigemptyset(&None);
      ::sigprocmask(SIG_SETMASK, &None, nullptr);
    });
    Program.setProcessChannelMode(QProcess::ForwardedChannels);
  }

  void TearDown() override {
    if (Program.state() != QProcess::NotRunning) {
      Program.kill();
      Program.waitForFinished();
    }
  }

  QString LogCopyPath() const { return Folder.filePath(QStringLiteral("log.txt")); }

  QStringList LogCopy() const {
    QFile Copy(LogCopyPath());
    if (!Copy.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(Copy.readAll()).split(u'\n');
  }

  ServerProcess Server;
  QTemporaryDir Folder;
  QProcess Program;
};

TEST_P(SignalClose, ClosesTheModuleAndTheCrateConnectionAndExitsNormally) {
  Program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/NKM7_PRO_TEST"), {});
  ASSERT_TRUE(Program.waitForStarted());
  // Ready once the search has left a crate connection and a module open.
  QMap<QString, int> Clients;
  ASSERT_TRUE(WaitFor(
      [&] {
        Clients = ProgramClients(Server);
        return Clients.contains(QStringLiteral("crate client")) &&
               Clients.contains(QStringLiteral("module client"));
      },
      20000))
      << Server.Log();
  // A refused module close shows at the server that the module's close came
  // from the program, not from its sockets going with a killed process. The
  // program does not log a module close, refused or not.
  ASSERT_EQ(Server.Control(
                R"({"command": "fail", "operation": "module_close", "code": -25, "count": 1})"),
            0);

  ASSERT_EQ(::kill(static_cast<pid_t>(Program.processId()), GetParam()), 0);
  // Well within a second alone; a sanitizer build on two busy cores takes
  // seconds to close the window and the two connections and to exit.
  ASSERT_TRUE(Program.waitForFinished(30000)) << Server.Log();
  EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program.exitCode(), 0);
  EXPECT_EQ(LogCopy(), kSearch + QStringList{Ok(" Закрываем НКМ")});

  EXPECT_TRUE(WaitFor([&] { return ProgramClients(Server).isEmpty(); }, 5000));
  const QString ServerLog = QString::fromStdString(Server.Log());
  EXPECT_TRUE(ServerLog.contains(QStringLiteral("client %1: fault fired: module_close answers -25")
                                     .arg(Clients[QStringLiteral("module client")])))
      << ServerLog.toStdString();
  for (const int Id : Clients) {
    EXPECT_TRUE(ServerLog.contains(QStringLiteral("client %1 disconnected").arg(Id))) << Id;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalClose, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& Info) {
                           return std::string(sigabbrev_np(Info.param));
                         });

}  // namespace
