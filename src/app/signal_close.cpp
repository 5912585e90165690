#include "signal_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <system_error>

namespace {

// Set before any handler that writes it is installed, cleared after the last
// is removed.
int WakeEnd = -1;

// Only a write is safe here: the window is closed from the event loop, which
// the byte wakes.
void WakeEventLoop(int) {
  const int SavedErrno = errno;
  const char Byte = 0;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t Written = ::write(WakeEnd, &Byte, 1);
  errno = SavedErrno;
}

}  // namespace

SignalClose::SignalClose(QWidget* Window) {
  int Ends[2];
  if (::pipe2(Ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    qWarning("No pipe for closing on signals: %s", std::generic_category().message(errno).c_str());
    return;
  }
  ReadEnd = Ends[0];
  WakeEnd = Ends[1];
  Notifier = std::make_unique<QSocketNotifier>(ReadEnd, QSocketNotifier::Read);
  QObject::connect(Notifier.get(), &QSocketNotifier::activated, Window, [this, Window] {
    char Bytes[16];
    while (::read(ReadEnd, Bytes, sizeof Bytes) > 0) {
    }
    // The close handler runs once; signals that follow while it closes change
    // nothing.
    Notifier->setEnabled(false);
    Window->close();
  });

  struct sigaction Action {};
  Action.sa_handler = WakeEventLoop;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], nullptr, &Previous[i]) != 0 || Previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    Installed[i] = ::sigaction(kSignals[i], &Action, nullptr) == 0;
  }
}

SignalClose::~SignalClose() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (Installed[i]) ::sigaction(kSignals[i], &Previous[i], nullptr);
  }
  Notifier.reset();
  if (ReadEnd >= 0) {
    ::close(ReadEnd);
    ::close(WakeEnd);
    WakeEnd = -1;
  }
}
