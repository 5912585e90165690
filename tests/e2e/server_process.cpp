#include "server_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <csignal>
#include <string>

#include "ctl/wire_client.h"
#include "nkmapi.h"

namespace {

constexpr int kStartTimeoutMs = 10000;

QString ProgramNextToTests(const char* Name) {
  return QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(Name);
}

}  // namespace

ServerProcess::ServerProcess(QByteArray LayoutJson) {
  if (LayoutJson.isEmpty()) return;
  LayoutPath = Folder.filePath(QStringLiteral("layout.json"));
  QFile Layout(LayoutPath);
  if (Layout.open(QIODevice::WriteOnly)) Layout.write(LayoutJson);
}

ServerProcess::~ServerProcess() {
  Server.terminate();
  if (!Server.waitForFinished(kStartTimeoutMs)) Kill();
}

bool ServerProcess::Start() {
  Port_ = 0;
  // Each run logs to a file of its own: a pipe nobody reads while the program
  // sits in a blocking library call would stall the server.
  Server.setStandardErrorFile(Folder.filePath(QStringLiteral("server-%1.log").arg(++Starts)));
  QStringList Arguments{QStringLiteral("--port"), QStringLiteral("0")};
  if (!LayoutPath.isEmpty()) Arguments << QStringLiteral("--config") << LayoutPath;
  Server.start(ProgramNextToTests("nkm-crate-server"), Arguments);
  if (!Server.waitForStarted(kStartTimeoutMs)) return false;
  while (!Server.canReadLine()) {
    if (!Server.waitForReadyRead(kStartTimeoutMs)) return false;
  }
  StartLine_ = QString::fromUtf8(Server.readLine()).trimmed();
  const QRegularExpressionMatch Match =
      QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:([0-9]+)")).match(StartLine_);
  if (!Match.hasMatch()) return false;
  Port_ = Match.captured(1).toUShort();
  qputenv("NKM_SERVER_PORT", QByteArray::number(Port_));
  return true;
}

void ServerProcess::Kill() {
  Server.kill();
  Server.waitForFinished(kStartTimeoutMs);
}

void ServerProcess::Freeze() {
  ::kill(static_cast<pid_t>(Server.processId()), SIGSTOP);
}

void ServerProcess::Thaw() {
  ::kill(static_cast<pid_t>(Server.processId()), SIGCONT);
}

QString ServerProcess::Log() const {
  QFile File(Folder.filePath(QStringLiteral("server-%1.log").arg(Starts)));
  if (!File.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(File.readAll());
}

// A connection of its own rather than nkm-crate-ctl: no fork from a test whose
// device libraries run threads.
namespace {

bool RequestControl(quint16 Port, const QString& CommandJson, nkm::wire::ReceivedFrame& Reply) {
  nkm::wire::WireClient Client;
  std::string Error;
  return Client.ConnectAs(nkm::wire::ClientRole::kControl, "127.0.0.1", Port, kStartTimeoutMs,
                          Error) &&
         Client.Request(nkm::wire::MessageType::kControl,
                        nkm::wire::ControlRequest{CommandJson.toStdString()}, Reply,
                        kStartTimeoutMs);
}

}  // namespace

int ServerProcess::Control(const QString& CommandJson) const {
  nkm::wire::ReceivedFrame Reply;
  if (!RequestControl(Port_, CommandJson, Reply)) return NKM_ERR_CONNECTION_LOST;
  return nkm::wire::ReplyStatus(Reply);
}

QJsonObject ServerProcess::Status() const {
  nkm::wire::ReceivedFrame Reply;
  nkm::wire::ControlReply Answer;
  if (!RequestControl(Port_, QStringLiteral(R"({"command": "status"})"), Reply) ||
      !nkm::wire::DecodeWholePayload(Reply.payload, Answer) || Answer.status != 0) {
    return {};
  }
  return QJsonDocument::fromJson(QByteArray::fromStdString(Answer.json)).object();
}
