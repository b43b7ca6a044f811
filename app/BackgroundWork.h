#pragma once

// Work that runs on a thread of its own, so the window never waits on a server. The window
// polls Finished() from a timer rather than being called from the thread, so nothing the
// thread does can reach a widget.
//
// Ownership: the work's function and what it captures are owned by the thread. A thread that
// is still running when its BackgroundWork is destroyed is left to finish on its own
// (detached): whatever it uses must then stay valid for as long as it may run, which is why
// the window hands it shared state and never frees a connection it may still be inside.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace quorapp {

class BackgroundWork {
 public:
  // Starts `work` at once. An exception it throws is kept for Error(). Throws std::system_error
  // when no thread can be started.
  explicit BackgroundWork(std::function<void()> work);
  // Joins a finished thread; leaves a running one (see above). Never blocks.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Whether the work has returned or thrown. Any thread.
  bool Finished() const;
  // What the work threw, once Finished(); null when it returned. The owner's thread.
  std::exception_ptr Error() const;

  // Whether any work left running by a destroyed BackgroundWork still runs. Once it says
  // false, everything those threads did happened before the call returned. Any thread;
  // never throws but std::bad_alloc.
  static bool LeftRunning();

 private:
  struct State {
    std::atomic<bool> finished{false};
    std::exception_ptr error;  // written before `finished`, read after it
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quorapp
