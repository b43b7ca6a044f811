#pragma once

// A row source that reads ahead: a thread of its own calls the inner source's ReadBlock into a
// small ring of blocks while the caller works on the block it holds, so that fetching and
// inserting overlap. Memory stays bounded: at most `blocksAhead` blocks besides the caller's
// exist, and a block's memory is reused for later rows. Long values are bounded too: while the
// blocks waiting for the caller hold 16 MB of them or more, the reader reads no further, so
// rows of huge values are not piled up ahead of the one being inserted.
//
// Threads: every member is called from one thread, the caller's. CountRows and Open reach the
// inner source on that thread; the inner ReadBlock, FurtherResultIgnored (asked as soon as the
// end is read) and the inner Close of an opened source run on the reader thread. The inner source is never used by two threads at once and each
// call to it happens after the one before, so any source that is used by one thread at a time
// may stand behind this one. Nothing escapes the reader thread: whatever the inner ReadBlock
// throws is kept and rethrown on the caller's thread (the same exception object, so the same
// type and text) once the blocks read before it have been handed out.
//
// Failures: Open throws what the inner Open throws (no reader is started then), or
// std::system_error when no thread can be started (the inner source is then closed).
// ReadBlock and WaitForBlock rethrow the inner source's failure; a failure also ends the
// reading (later calls return the end). Close and the destructor never throw. Close waits for
// the reader to come back from the read it is in and to close the inner source: a source that
// blocks (a silent server) blocks Close until it returns, the wait callback served meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "importer/RowSource.h"

namespace importer {

class PrefetchingRowSource : public RowSource {
 public:
  // Called on the caller's thread about every `interval` while it waits for the reader (for
  // the next block, or for the reader to finish on Close). The return value tells
  // WaitForBlock whether to keep waiting; Close ignores it and swallows any exception.
  using WaitCallback = std::function<bool()>;

  // `inner` must outlive this source. blocksAhead >= 1 (1 is used when 0 is given).
  explicit PrefetchingRowSource(RowSource& inner, std::size_t blocksAhead = 2,
                                std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                                WaitCallback waiting = {});
  ~PrefetchingRowSource() override;
  PrefetchingRowSource(const PrefetchingRowSource&) = delete;
  PrefetchingRowSource& operator=(const PrefetchingRowSource&) = delete;

  int64_t CountRows() noexcept override { return inner_.CountRows(); }
  // Opens the inner source on this thread, then starts the reader.
  void Open() override;
  const std::vector<SourceColumn>& Columns() const override { return inner_.Columns(); }
  // The next block, waiting as long as it takes (the wait callback is not consulted).
  bool ReadBlock(mssql::MsRowBlock& block) override;

  enum class Wait { Block, End, GaveUp };
  // The next block: swapped into `block` (Block), or the end (End). While none is ready,
  // calls the wait callback about every interval; when it returns false, returns GaveUp
  // (`block` then holds no rows; the source can be waited on again or closed). An exception
  // thrown by the callback propagates, the source unchanged.
  Wait WaitForBlock(mssql::MsRowBlock& block);

  // After the end: the inner source's answer, asked by the reader when it read the end.
  bool FurtherResultIgnored() noexcept override;
  // Stops reading ahead, has the reader close the inner source, waits for it (serving the wait
  // callback), drops the blocks read ahead. Safe to call more than once and without Open (the
  // inner source is then closed on this thread).
  void Close() noexcept override;

 private:
  void Read() noexcept;  // the reader thread: reads to the end, then closes the source when told
  bool ReadyLocked() const { return count_ > 0 || ended_; }
  std::size_t ReadyLongBytesLocked() const;  // long values in the count_ filled blocks
  void StopReader() noexcept;

  RowSource& inner_;
  const std::chrono::milliseconds interval_;
  WaitCallback waiting_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // A ring: blocks_[head_] is the oldest filled block, count_ filled blocks follow it, the
  // reader fills blocks_[(head_ + count_) % size] next. Guarded by mutex_, except that the
  // block the reader is filling belongs to the reader while it fills it.
  std::vector<mssql::MsRowBlock> blocks_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool ended_ = false;          // the reader has read its last block (end or failure)
  bool stop_ = false;           // the caller wants no more blocks
  bool readerDone_ = false;     // the reader thread has returned from its last call
  std::exception_ptr failure_;  // what the inner ReadBlock threw; handed out once
  bool furtherResultIgnored_ = false;
  std::thread reader_;
};

}  // namespace importer
