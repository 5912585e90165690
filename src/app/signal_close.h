// The ends a session sends a program (SIGHUP at a log-out, SIGINT from Ctrl-C in
// its terminal, SIGTERM from a service stop) would otherwise end it where it
// stands, with the module and the crate connection still open. They close the
// window instead, as its close button does, so its close handler runs.
#pragma once

#include <array>
#include <csignal>
#include <memory>

class QSocketNotifier;
class QWidget;

class SignalClose {
 public:
  // From now until this object goes, SIGTERM, SIGINT and SIGHUP close Window
  // from its event loop. A signal the program was started with ignored (SIGHUP
  // under nohup) stays ignored. Only one may exist at a time.
  explicit SignalClose(QWidget* Window);
  ~SignalClose();
  SignalClose(const SignalClose&) = delete;
  SignalClose& operator=(const SignalClose&) = delete;

  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

 private:
  int ReadEnd = -1;
  std::unique_ptr<QSocketNotifier> Notifier;
  std::array<bool, kSignals.size()> Installed{};
  std::array<struct sigaction, kSignals.size()> Previous{};
};
