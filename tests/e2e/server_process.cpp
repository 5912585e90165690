/*
 * Runs the support library's server process as a child and talks to it over the wire protocol.
 * Start replaces the child and publishes its port in NKM_SERVER_PORT; Control and Status then go
 * through RequestControl, which makes a new client connection for each command and drops it on
 * return. Port_ links the two halves and is 0 until a Start succeeds, so Start comes first.
 */
#include "server_process.h"

#include <QFile>
#include <QJsonDocument>
#include <csignal>
#include <string>
#include <vector>

#include "../support/server_process.h"
#include "ctl/wire_client.h"
#include "nkmapi.h"

namespace {

constexpr int kStartTimeoutMs = 10000;

}  // namespace

ServerProcess::ServerProcess(QByteArray LayoutJson) {
  if (LayoutJson.isEmpty()) return;
  LayoutPath = Folder.filePath(QStringLiteral("layout.json"));
  QFile Layout(LayoutPath);
  if (Layout.open(QIODevice::WriteOnly)) Layout.write(LayoutJson);
}

// Defined here because the header only forward-declares the class that Server points to, and
// unique_ptr needs the complete type to delete it.
ServerProcess::~ServerProcess() = default;

bool ServerProcess::Start() {
  // The old child goes before the new one is made, and the port is cleared so that a failed start
  // cannot leave the old number behind.
  Server.reset();
  Port_ = 0;
  std::vector<std::string> Arguments;
  if (!LayoutPath.isEmpty()) Arguments = {"--config", LayoutPath.toStdString()};
  Server = std::make_unique<nkm::test::ServerProcess>(Arguments);
  StartLine_ = QString::fromStdString(Server->startup_line()).trimmed();
  Port_ = Server->port();
  if (Port_ == 0) return false;
  qputenv("NKM_SERVER_PORT", QByteArray::number(Port_));
  return true;
}

void ServerProcess::Kill() {
  if (Server) Server->Kill();
}

void ServerProcess::Freeze() {
  if (Server) ::kill(Server->pid(), SIGSTOP);
}

void ServerProcess::Thaw() {
  if (Server) ::kill(Server->pid(), SIGCONT);
}

QString ServerProcess::Log() const {
  return Server ? QString::fromStdString(Server->Log()) : QString();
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
  // No connection, an undecodable reply and a non-zero status all give the same empty object.
  if (!RequestControl(Port_, QStringLiteral(R"({"command": "status"})"), Reply) ||
      !nkm::wire::DecodeWholePayload(Reply.payload, Answer) || Answer.status != 0) {
    return {};
  }
  return QJsonDocument::fromJson(QByteArray::fromStdString(Answer.json)).object();
}
