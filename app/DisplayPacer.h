#pragma once

// How often the import page repaints its progress. A checkpoint comes every 1000 rows, which
// on a fast machine is hundreds of times a second; relaying out and repainting the labels at
// each one costs the GUI thread (the thread that also inserts the rows) far more than anyone can
// see. The window still serves its events at every checkpoint (Stop and closing act there as
// before); only the labels and the bar wait for their turn, and the last checkpoint is always
// shown when the run ends. Plain value type, no clock of its own (the caller passes the time),
// so it is tested without waiting. Not thread-safe: the GUI thread owns it.

#include <chrono>

namespace quorapp {

class DisplayPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `interval`: the least time between two displays; zero or less shows every checkpoint.
  explicit DisplayPacer(Clock::duration interval) : interval_(interval) {}

  // Whether the checkpoint reached at `now` is to be shown: the first one always, later ones
  // once `interval` has passed since the last one shown. A true answer counts as shown; a
  // false one leaves the checkpoint pending until the next shown one or Flush().
  bool Due(Clock::time_point now) {
    if (shown_ && now - last_ < interval_) {
      pending_ = true;
      return false;
    }
    shown_ = true;
    pending_ = false;
    last_ = now;
    return true;
  }
  // At the end of a run: whether a checkpoint was passed over since the last one shown (it is
  // to be shown now). Clears that state.
  bool Flush() {
    const bool pending = pending_;
    pending_ = false;
    return pending;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool shown_ = false;
  bool pending_ = false;
};

}  // namespace quorapp
