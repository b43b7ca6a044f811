#include "app/BackgroundWork.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quorapp {

namespace {

// What was left running; kept (never freed) so a thread that outlives every owner still has
// its state, and so LeftWorkRunning can ask.
std::vector<std::shared_ptr<void>>& Left(std::mutex*& lock) {
  static auto* mutex = new std::mutex;
  static auto* left = new std::vector<std::shared_ptr<void>>;
  lock = mutex;
  return *left;
}

}  // namespace

BackgroundWork::BackgroundWork(std::function<void()> work) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      state->error = std::current_exception();
    }
    state->finished.store(true, std::memory_order_release);
  });
}

BackgroundWork::~BackgroundWork() {
  if (!thread_.joinable()) return;
  if (Finished()) {
    thread_.join();
    return;
  }
  std::mutex* lock = nullptr;
  std::vector<std::shared_ptr<void>>& left = Left(lock);
  const std::lock_guard<std::mutex> hold(*lock);
  left.push_back(state_);
  thread_.detach();
}

bool BackgroundWork::LeftRunning() {
  std::mutex* lock = nullptr;
  std::vector<std::shared_ptr<void>>& left = Left(lock);
  const std::lock_guard<std::mutex> hold(*lock);
  for (auto it = left.begin(); it != left.end();) {
    if (static_cast<const State*>(it->get())->finished.load(std::memory_order_acquire)) it = left.erase(it);
    else ++it;
  }
  return !left.empty();
}

bool BackgroundWork::Finished() const { return state_->finished.load(std::memory_order_acquire); }

std::exception_ptr BackgroundWork::Error() const { return Finished() ? state_->error : nullptr; }

}  // namespace quorapp
