#include "importer/PrefetchingRowSource.h"

#include <algorithm>
#include <utility>

namespace importer {

namespace {

// Long values the filled blocks may hold before the reader waits: well above everyday long
// texts, well below the values whose copies would pile up.
constexpr std::size_t kReadAheadLongBytes = 16u << 20;

}  // namespace

PrefetchingRowSource::PrefetchingRowSource(RowSource& inner, std::size_t blocksAhead,
                                           std::chrono::milliseconds interval, WaitCallback waiting)
    : inner_(inner), interval_(interval), waiting_(std::move(waiting)), blocks_(std::max<std::size_t>(blocksAhead, 1)) {}

PrefetchingRowSource::~PrefetchingRowSource() { Close(); }

void PrefetchingRowSource::Open() {
  StopReader();  // a source opened again is reopened by its own Open
  inner_.Open();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = count_ = 0;
    ended_ = stop_ = readerDone_ = furtherResultIgnored_ = false;
    failure_ = nullptr;
  }
  try {
    reader_ = std::thread([this] { Read(); });
  } catch (...) {
    inner_.Close();
    throw;
  }
}

void PrefetchingRowSource::Read() noexcept {
  for (;;) {
    std::size_t slot = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // After the last block the reader stays, idle, until it is told to close the source.
      changed_.wait(lock, [this] {
        return stop_ || (!ended_ && count_ < blocks_.size() && (count_ == 0 || ReadyLongBytesLocked() < kReadAheadLongBytes));
      });
      if (stop_) break;
      slot = (head_ + count_) % blocks_.size();
    }
    bool got = false;
    std::exception_ptr failure;
    try {
      got = inner_.ReadBlock(blocks_[slot]);
    } catch (...) {
      failure = std::current_exception();
    }
    // Asked at once, before the end is handed out: moving past the result lets the driver
    // release the last row's values (a huge value is then held once less while it is inserted).
    const bool further = !got && !failure && inner_.FurtherResultIgnored();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (got) {
        ++count_;
      } else {
        ended_ = true;
        failure_ = failure;
        furtherResultIgnored_ = further;
      }
    }
    changed_.notify_all();
  }
  // Closed here, so that the caller keeps serving its events while a silent server holds
  // the close (the driver waits for the server to acknowledge the end of the result).
  inner_.Close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readerDone_ = true;
  }
  changed_.notify_all();
}

bool PrefetchingRowSource::ReadBlock(mssql::MsRowBlock& block) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ReadyLocked() || !reader_.joinable(); });
  lock.unlock();
  return WaitForBlock(block) == Wait::Block;
}

PrefetchingRowSource::Wait PrefetchingRowSource::WaitForBlock(mssql::MsRowBlock& block) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!reader_.joinable()) {  // not open, or closed
    block = mssql::MsRowBlock();
    return Wait::End;
  }
  while (!ReadyLocked()) {
    if (changed_.wait_for(lock, interval_, [this] { return ReadyLocked(); })) break;
    if (!waiting_) continue;
    lock.unlock();
    const bool keepWaiting = waiting_();
    lock.lock();
    if (!keepWaiting && !ReadyLocked()) {
      block = mssql::MsRowBlock();
      return Wait::GaveUp;
    }
  }
  if (count_ > 0) {
    // The caller's used block takes the slot: the reader refills its memory.
    block.swap(blocks_[head_]);
    // The used block waits in the ring until the reader refills it: its huge values, if
    // any, are not kept that long.
    blocks_[head_].ReleaseLongValues();
    head_ = (head_ + 1) % blocks_.size();
    --count_;
    lock.unlock();
    changed_.notify_all();
    return Wait::Block;
  }
  block = mssql::MsRowBlock();
  if (failure_) {
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    std::rethrow_exception(failure);
  }
  return Wait::End;
}

std::size_t PrefetchingRowSource::ReadyLongBytesLocked() const {
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < count_; ++k) bytes += blocks_[(head_ + k) % blocks_.size()].LongValueBytes();
  return bytes;
}

bool PrefetchingRowSource::FurtherResultIgnored() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return reader_.joinable() && ended_ && !failure_ && furtherResultIgnored_;
}

void PrefetchingRowSource::StopReader() noexcept {
  if (!reader_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!changed_.wait_for(lock, interval_, [this] { return readerDone_; })) {
    if (!waiting_) continue;
    lock.unlock();
    try {
      waiting_();
    } catch (...) {
      // Closing goes on whatever the caller's events do.
    }
    lock.lock();
  }
  lock.unlock();
  try {
    reader_.join();
  } catch (...) {
    // join fails only for a thread that is not joinable, and this one is.
  }
}

void PrefetchingRowSource::Close() noexcept {
  if (reader_.joinable()) {
    StopReader();  // the reader closes the inner source
  } else {
    inner_.Close();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = count_ = 0;
  failure_ = nullptr;
}

}  // namespace importer
