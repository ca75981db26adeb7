// An index of the records of one STEP text, with the grid geometry the IFC2X3 placement rewrite
// asks about. The texts are views into the indexed text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/core/text_hash.hpp"

namespace korvo::exports::schema {

struct Rec {
  std::string_view keyword;  // upper case: the text's own, or one the index keeps
  std::string_view text;     // no text (a null view): an entry whose record head did not read
  std::uint32_t open;        // the "(" within text
  std::uint32_t id;

  [[nodiscard]] bool valid() const noexcept { return text.data() != nullptr; }
};

// The entries of an index in file order, one per record the scan found, valid or not.
class RecEntries {
 public:
  RecEntries() = default;
  RecEntries(const RecEntries&) = delete;
  RecEntries& operator=(const RecEntries&) = delete;
  RecEntries(RecEntries&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  RecEntries& operator=(RecEntries&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~RecEntries() {
    if (data_ != nullptr) std::allocator<Rec>().deallocate(data_, size_);
  }

  // Room for `n` entries, not yet written: the caller sets each exactly once before reading any.
  void allocate(std::size_t n);
  void set(std::size_t i, const Rec& rec) noexcept { std::construct_at(data_ + i, rec); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] Rec& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] const Rec& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] const Rec* begin() const noexcept { return data_; }
  [[nodiscard]] const Rec* end() const noexcept { return data_ + size_; }

 private:
  Rec* data_ = nullptr;
  std::size_t size_ = 0;
};

struct AxisLine {
  double ox, oy, dx, dy;
};

struct GridFrame {
  enum class Kind { Origin, Oriented, Failed } kind = Kind::Failed;
  std::array<double, 3> origin{};
  std::array<double, 2> direction{1, 0};
};

class Records {
 public:
  [[nodiscard]] static Records scan(std::string_view text);

  [[nodiscard]] const Rec* get(std::optional<std::uint32_t> id, std::string_view keyword = {}) const;
  [[nodiscard]] std::optional<std::vector<std::string>> slots(const Rec* rec) const;
  // The same slots as views into the record's text.
  [[nodiscard]] std::optional<std::vector<std::string_view>> slot_views(const Rec* rec) const;
  [[nodiscard]] std::optional<std::vector<double>> vector(std::string_view ref, std::string_view keyword) const;
  [[nodiscard]] std::optional<AxisLine> axis_line(std::uint32_t axis, bool exactly_two) const;
  [[nodiscard]] std::optional<std::array<double, 3>> crossing_on(std::uint32_t intersection, bool exactly_two) const;
  [[nodiscard]] GridFrame grid_frame(std::string_view location, std::string_view ref_direction) const;
  [[nodiscard]] std::string grid_placement_of(std::uint32_t intersection);

  // The entry of an id (its last), or none.
  [[nodiscard]] std::optional<std::uint32_t> entry_of(std::uint32_t id) const noexcept {
    if (!dense_.empty()) {
      if (id >= dense_.size() || dense_[id] == 0) return std::nullopt;
      return dense_[id] - 1;
    }
    const std::uint32_t* at = index_.find(id);
    return at == nullptr ? std::nullopt : std::optional<std::uint32_t>(*at);
  }
  // Whether ids are few enough above the count of records to be looked up in plain arrays.
  [[nodiscard]] bool dense() const noexcept { return !dense_.empty(); }

  RecEntries entries;
  std::uint32_t max_id = 0;

 private:
  core::TextHashSet upper_keywords_;
  // id -> its last entry: an array by id (entry + 1, 0 for none) when ids are dense, else a map.
  std::vector<std::uint32_t> dense_;
  core::IdMap<std::uint32_t> index_;  // keywords written in lower case, upper-cased once each
  std::optional<core::IdHashMap<std::optional<std::uint32_t>>> axis_owners_;
};

}  // namespace korvo::exports::schema
