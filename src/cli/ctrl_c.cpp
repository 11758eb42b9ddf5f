/*
 * Swaps the calling thread's signal mask for the object's lifetime and pairs it with a sigwait
 * thread, which the destructor wakes and joins before restoring the mask.
 */
#include "cli/ctrl_c.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace cli {

CtrlC::CtrlC(std::function<void()> on_press, std::string doing) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // Must precede the thread's start: the thread inherits this mask, and sigwait needs its signals
  // blocked.
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  thread_ = std::thread([set, on_press = std::move(on_press), doing = std::move(doing)] {
    int presses = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) return;
      if (++presses > 1) std::_Exit(130);
      std::fprintf(stderr, "\r\033[K\n%s (Ctrl-C again to quit at once)\n", doing.c_str());
      on_press();
    }
  });
}

CtrlC::~CtrlC() {
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace cli
