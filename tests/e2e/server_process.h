// One nkm-crate-server process for an end-to-end test: started on an
// ephemeral loopback port (the device libraries are pointed at it through
// NKM_SERVER_PORT), its log kept in a file the test can read, faults injected
// over a control connection of the protocol, and killed the hard way when a test wants the server
// to die under the program.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace nkm::test {
class ServerProcess;
}

class ServerProcess {
 public:
  // An empty layout serves the server's demo layout.
  explicit ServerProcess(QByteArray LayoutJson = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server (again, on a new port, after Kill) and points the
  // libraries at it. False when it did not come up.
  bool Start();
  // SIGKILL: no goodbye to any client.
  void Kill();
  // SIGSTOP and SIGCONT: a server that holds its connections and says nothing.
  void Freeze();
  void Thaw();

  quint16 Port() const { return Port_; }
  QString StartLine() const { return StartLine_; }
  // Everything the server has logged on stderr so far.
  QString Log() const;

  // Sends one control command (a JSON object); its reply status, or
  // NKM_ERR_CONNECTION_LOST when the server cannot be reached.
  int Control(const QString& CommandJson) const;
  // The answer of the control command "status" (crates with their modules'
  // holders, connected clients, armed faults); empty when there is none.
  QJsonObject Status() const;

 private:
  QTemporaryDir Folder;
  QString LayoutPath;
  // Spawned, not a QProcess: under ThreadSanitizer QProcess's start hides the
  // starting thread's later lock operations from the tool, and every lock the
  // window's thread takes in the device libraries then reads as a race.
  std::unique_ptr<nkm::test::ServerProcess> Server;
  quint16 Port_ = 0;
  QString StartLine_;
};
