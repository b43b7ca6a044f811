#pragma once

// A block of fetched rows: the column buffers of up to a few hundred rows of one result,
// filled by MsQuery::ReadBlock and read as raw cells.
//
// Ownership: a block owns its buffers. Once filled it no longer depends on the query or
// connection that filled it: it stays valid after the query reads on into another block,
// closes or is destroyed, until the block itself is filled again, moved from or destroyed.
// Cells (MsCell) point into the block and are valid exactly as long. A block is movable,
// not copyable; filling it again for a result of the same columns reuses its memory.
//
// Failures: nothing here throws; Cell() with a row or column out of range is undefined
// (checked by assert in debug builds). Filling a block is MsQuery's job and throws there.
//
// Threads: a block is used by one thread at a time. A filled block may be handed to
// another thread (e.g. through a queue) and read there while the query's thread fills
// other blocks; several threads may read one block at once while nobody fills it.

#include <cstddef>
#include <memory>

#include "mssql/MsCell.h"

namespace mssql {

namespace detail {
struct BlockStorage;
struct RowBlockAccess;
}  // namespace detail

class MsRowBlock {
 public:
  MsRowBlock() noexcept;
  ~MsRowBlock();
  MsRowBlock(MsRowBlock&& other) noexcept;
  MsRowBlock& operator=(MsRowBlock&& other) noexcept;
  MsRowBlock(const MsRowBlock&) = delete;
  MsRowBlock& operator=(const MsRowBlock&) = delete;

  std::size_t RowCount() const noexcept;  // 0 for a new, moved-from or finished block
  int ColumnCount() const noexcept;       // the columns of the result it was last filled from
  // The raw cell of `row` (0-based) and `column` (0-based), as the driver delivered it.
  MsCell Cell(std::size_t row, int column) const noexcept;
  // The bytes the block's long values (varchar(max), varbinary(max), ...) take; these are not
  // bounded by the block's own budget, so whoever keeps blocks waiting can bound them.
  std::size_t LongValueBytes() const noexcept;
  // Gives the memory of large long values back to the system at once rather than when the
  // block is filled again. The block's rows must not be read afterwards; it can be filled again.
  void ReleaseLongValues() noexcept;

  void swap(MsRowBlock& other) noexcept { storage_.swap(other.storage_); }

 private:
  friend struct detail::RowBlockAccess;
  std::unique_ptr<detail::BlockStorage> storage_;
};

}  // namespace mssql
