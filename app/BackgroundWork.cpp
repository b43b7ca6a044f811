#include "app/BackgroundWork.h"

#include <utility>

namespace quorapp {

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
  if (Finished()) thread_.join();
  else thread_.detach();
}

bool BackgroundWork::Finished() const { return state_->finished.load(std::memory_order_acquire); }

std::exception_ptr BackgroundWork::Error() const { return Finished() ? state_->error : nullptr; }

}  // namespace quorapp
