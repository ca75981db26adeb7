// Entity id to byte-span index stores. A span is (start, end): the offset of a record's '#' and the
// offset just past its ';', into the whole file's bytes. Three interchangeable forms sit behind one
// lookup, each shared read-only by reference count so that one index serves every decoder of a
// file:
// - Hash: an IdMap built by the decoder itself on first need;
// - ColumnarEntityIndex: three parallel 32-bit columns (sorted ids, starts, lengths), 12 bytes a
//   record, for files under 4 GiB;
// - DenseEntityIndex: arrays indexed by id plus a presence bitset, chosen when no larger than the
//   columnar form.
// Of several records with one id the last in the file wins in every form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/id_map.hpp"
#include "korvo/core/once_cell.hpp"
#include "korvo/core/parallel_for.hpp"

namespace korvo::core {

struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

using HashEntityIndex = IdMap<ByteSpan>;

// A file's shared pair of one-time cells, carried by every decoder and by every columnar and dense
// index: the ObjectPlacement ids of its IfcSite records, and the map from grid axis to owning grid.
struct GridAxisIndex {
  OnceCell<std::vector<std::uint32_t>> site_placement_ids;
  OnceCell<IdMap<std::uint32_t>> axis_owners;
};

// The styled-item inverse index (item id -> styled-item ids), or the error text of a refused build.
using StyledItemIndex = std::expected<IdMap<std::vector<std::uint32_t>>, std::string>;

// Lengths of the three columns given to a column constructor.
struct ColumnLengthMismatch {
  std::size_t ids = 0;
  std::size_t starts = 0;
  std::size_t lengths = 0;
  // "ColumnLengthMismatch { ids: 3, starts: 2, lengths: 3 }"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ColumnLengthMismatch&, const ColumnLengthMismatch&) = default;
};

// The first record whose span the 32-bit columns cannot hold.
struct SpanOutOfRange {
  std::uint32_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SpanOutOfRange&, const SpanOutOfRange&) = default;
};

class StitchedScan;

class ColumnarEntityIndex {
 public:
  // Scans the whole file (from its DATA section) and sorts the columns; reports the scan
  // diagnostics, except when it fails.
  [[nodiscard]] static std::expected<ColumnarEntityIndex, SpanOutOfRange> from_scan(std::string_view bytes);
  // The same index from a scan already made (a sharded scan, shard_scan.hpp); reports nothing.
  [[nodiscard]] static std::expected<ColumnarEntityIndex, SpanOutOfRange> from_stitched(const StitchedScan& scan);
  // Sorts by id and keeps the last of equal ids; the columns must have equal lengths (< 2^32 rows).
  [[nodiscard]] static ColumnarEntityIndex from_unsorted(std::vector<std::uint32_t> ids,
                                                         std::vector<std::uint32_t> starts,
                                                         std::vector<std::uint32_t> lengths);
  [[nodiscard]] static std::expected<ColumnarEntityIndex, ColumnLengthMismatch> from_columns(
      std::span<const std::uint32_t> ids, std::span<const std::uint32_t> starts,
      std::span<const std::uint32_t> lengths);
  // Adopts the columns without copying when the ids are strictly ascending.
  [[nodiscard]] static std::expected<ColumnarEntityIndex, ColumnLengthMismatch> from_owned_columns(
      std::vector<std::uint32_t> ids, std::vector<std::uint32_t> starts, std::vector<std::uint32_t> lengths);

  ColumnarEntityIndex(ColumnarEntityIndex&&) noexcept = default;
  ColumnarEntityIndex& operator=(ColumnarEntityIndex&&) noexcept = default;

  [[nodiscard]] std::optional<ByteSpan> lookup(std::uint32_t id) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
  [[nodiscard]] const std::vector<std::uint32_t>& ids() const noexcept { return ids_; }
  [[nodiscard]] const std::vector<std::uint32_t>& starts() const noexcept { return starts_; }
  [[nodiscard]] const std::vector<std::uint32_t>& lengths() const noexcept { return lengths_; }
  [[nodiscard]] const std::shared_ptr<GridAxisIndex>& grid_axis_index() const noexcept { return grid_axis_index_; }
  [[nodiscard]] OnceCell<StyledItemIndex>& styled_item_index() const noexcept { return *styled_item_index_; }

 private:
  ColumnarEntityIndex(std::vector<std::uint32_t> ids, std::vector<std::uint32_t> starts,
                      std::vector<std::uint32_t> lengths);
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> lengths_;
  std::shared_ptr<GridAxisIndex> grid_axis_index_;
  std::unique_ptr<OnceCell<StyledItemIndex>> styled_item_index_;
};

namespace detail {
// An allocator whose value-less construction leaves the value uninitialised, so that an array can be
// sized without being written and then filled (by several threads) once.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

// A run of index rows in three parallel columns.
struct ColumnRun {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> starts;
  std::span<const std::uint32_t> lengths;
};

class DenseEntityIndex {
 public:
  // None unless the columns have equal non-zero lengths, the ids ascend strictly and
  // 8 * (max_id + 1 + W) <= 12 * n with W = floor((max_id + 64) / 64).
  [[nodiscard]] static std::optional<DenseEntityIndex> try_from_columns(std::span<const std::uint32_t> ids,
                                                                        std::span<const std::uint32_t> starts,
                                                                        std::span<const std::uint32_t> lengths);
  // try_from_columns of the runs' concatenation (equal column lengths within each run), the runs
  // filled at the same time through `parallel_for`.
  [[nodiscard]] static std::optional<DenseEntityIndex> try_from_runs(std::span<const ColumnRun> runs,
                                                                     const ParallelFor& parallel_for);

  [[nodiscard]] std::optional<ByteSpan> lookup(std::uint32_t id) const noexcept;
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
  [[nodiscard]] const std::shared_ptr<GridAxisIndex>& grid_axis_index() const noexcept { return grid_axis_index_; }

 private:
  DenseEntityIndex() = default;
  std::vector<std::uint32_t, detail::UninitAllocator<std::uint32_t>> starts_;
  std::vector<std::uint32_t, detail::UninitAllocator<std::uint32_t>> lengths_;
  std::vector<std::uint64_t> present_;
  std::shared_ptr<GridAxisIndex> grid_axis_index_;
};

// The tagged choice between the three forms; copying shares the index.
class EntityIndexStore {
 public:
  using Variant = std::variant<std::shared_ptr<const HashEntityIndex>, std::shared_ptr<const ColumnarEntityIndex>,
                               std::shared_ptr<const DenseEntityIndex>>;
  enum class Kind : std::uint8_t { Hash, Columnar, Dense };

  explicit EntityIndexStore(std::shared_ptr<const HashEntityIndex> index) : v_(std::move(index)) {}
  explicit EntityIndexStore(std::shared_ptr<const ColumnarEntityIndex> index) : v_(std::move(index)) {}
  explicit EntityIndexStore(std::shared_ptr<const DenseEntityIndex> index) : v_(std::move(index)) {}

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  // The span of the record with that id, or none. A reader that slices the file's bytes with it
  // checks start <= end <= the length first: an installed index is not checked against the bytes.
  [[nodiscard]] std::optional<ByteSpan> lookup(std::uint32_t id) const noexcept;
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  Variant v_;
};

}  // namespace korvo::core
