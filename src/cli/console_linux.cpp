#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "cli/console.h"

namespace torvak::cli {

bool prepareConsole() {
  return isatty(1);
}

int consoleColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void onStopRequest(std::function<void()> stop) {
  // SIGINT and SIGTERM are taken by one thread so no other thread is interrupted: blocked here, before
  // any other thread exists, every later thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Never joined: it waits in sigwait for as long as the process lives.
  std::thread([sigs, stop = std::move(stop)] {
    int sig = 0;
    int stops = 0;
    while (sigwait(&sigs, &sig) == 0) {
      if (++stops > 1) _exit(130);  // a second Ctrl-C does not wait for the test to unwind
      stop();
    }
  }).detach();
}

}  // namespace torvak::cli
