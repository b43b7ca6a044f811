#pragma once

// How often the import page paints its progress. A checkpoint comes every 1000 rows, which on
// a fast machine is hundreds of times a second; painting the labels and the bar at each one
// costs the GUI thread (the thread that also inserts the rows) far more than anyone can see.
// Every checkpoint still sets the labels and the bar and serves the window's events (Stop and
// closing act there as before); only their painting waits for its turn, and it is turned on
// again when the run ends. Plain value type, no clock of its own (the caller passes the time),
// so it is tested without waiting. Not thread-safe: the GUI thread owns it.

#include <chrono>

namespace quorapp {

class DisplayPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `interval`: the least time between two paints; zero or less paints every checkpoint.
  explicit DisplayPacer(Clock::duration interval) : interval_(interval) {}

  // Whether the checkpoint reached at `now` is to be painted: the first one always, later ones
  // once `interval` has passed since the last one painted. A true answer counts as painted.
  bool Due(Clock::time_point now) {
    if (painted_ && now - last_ < interval_) return false;
    painted_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool painted_ = false;
};

}  // namespace quorapp
