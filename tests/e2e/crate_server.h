// A crate server process for one test: its layout written to a file, started on
// an ephemeral loopback port that the device libraries are pointed at, faults
// injected through nkm-crate-ctl, stopped at the end.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class CrateServer {
 public:
  explicit CrateServer(const QByteArray& LayoutJson);
  ~CrateServer();
  CrateServer(const CrateServer&) = delete;
  CrateServer& operator=(const CrateServer&) = delete;

  bool Running() const { return Port != 0; }

  // Runs nkm-crate-ctl with these arguments against this server; its exit code.
  int Control(const QStringList& Arguments) const;

 private:
  QTemporaryDir Folder;
  QProcess Server;
  quint16 Port = 0;
};
