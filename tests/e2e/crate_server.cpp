/*
 * Writes the layout to a temporary folder, starts the server with port 0 and learns the port it
 * really got from its first output line. That number is kept in Port and put in NKM_SERVER_PORT.
 * Every early return in the constructor leaves Port at 0, so Running() tells whether the start
 * succeeded, and Control() passes the same port to a short-lived control process.
 */
#include "crate_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

namespace {

QString ProgramNextToTests(const char* Name) {
  return QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(Name);
}

constexpr int kStartTimeoutMs = 5000;

}  // namespace

CrateServer::CrateServer(const QByteArray& LayoutJson) {
  const QString LayoutPath = Folder.filePath(QStringLiteral("layout.json"));
  QFile Layout(LayoutPath);
  if (!Layout.open(QIODevice::WriteOnly) || Layout.write(LayoutJson) != LayoutJson.size()) {
    return;
  }
  // Closing flushes QFile's buffer, so the server process finds the whole layout on disk.
  Layout.close();

  Server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  Server.start(
      ProgramNextToTests("nkm-crate-server"),
      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--config"), LayoutPath});
  if (!Server.waitForStarted(kStartTimeoutMs) || !Server.waitForReadyRead(kStartTimeoutMs)) {
    return;
  }
  const QString StartLine = QString::fromUtf8(Server.readLine());
  const QRegularExpressionMatch Match =
      QRegularExpression(QStringLiteral("listening on [0-9.]+:([0-9]+)")).match(StartLine);
  if (Match.hasMatch()) {
    Port = Match.captured(1).toUShort();
    qputenv("NKM_SERVER_PORT", QByteArray::number(Port));
  }
}

CrateServer::~CrateServer() {
  Server.terminate();
  if (!Server.waitForFinished(kStartTimeoutMs)) {
    Server.kill();
    Server.waitForFinished(kStartTimeoutMs);
  }
}

int CrateServer::Control(const QStringList& Arguments) const {
  QProcess Ctl;
  Ctl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  Ctl.setStandardOutputFile(QProcess::nullDevice());
  Ctl.start(ProgramNextToTests("nkm-crate-ctl"),
            QStringList{QStringLiteral("--port"), QString::number(Port)} + Arguments);
  // A timeout, a failed start and a crash all give -1, since none of them leaves a meaningful exit
  // code.
  if (!Ctl.waitForFinished(kStartTimeoutMs) || Ctl.exitStatus() != QProcess::NormalExit) {
    return -1;
  }
  return Ctl.exitCode();
}
