#pragma once
// Ctrl-C in the CLI: one mechanism for every command that runs until stopped.
#include <signal.h>

#include <functional>
#include <string>
#include <thread>

namespace cli {

// While alive, SIGINT is taken by a thread of its own (sigwait) rather than a
// handler, so the action needs no global and may do anything a thread may. A
// first press announces `doing` and runs the action; a second ends the process
// at once with exit code 130. SIGUSR1 ends the thread.
class CtrlC {
 public:
  explicit CtrlC(std::function<void()> on_press, std::string doing = "Cancelling…");
  ~CtrlC();
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

 private:
  sigset_t old_{};
  std::thread thread_;
};

}  // namespace cli
