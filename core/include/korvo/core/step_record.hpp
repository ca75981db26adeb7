#pragma once

// Zero-copy readers of one record's text: a record view (`StepRecord`) that finds the record's '#'
// and the parenthesis of its attribute list once and then reads the id, the keyword, references,
// reference lists and points straight from the bytes; and `StepListItems`, an iterator over the
// top-level items of a parenthesised list. Nothing here reports an error: text that does not have
// the exact shape looked for gives none, false or an exhausted iterator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/list_items.hpp"

namespace korvo::core {

class StepListItems;

class StepRecord {
 public:
  // A view when the text begins (after white space and comments) with '#' and has an attribute
  // list; none for a complex instance (#5=(A()B());).
  [[nodiscard]] static std::optional<StepRecord> parse(std::string_view text) noexcept;

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] std::size_t hash_at() const noexcept { return hash_at_; }
  [[nodiscard]] std::size_t open_at() const noexcept { return open_at_; }
  [[nodiscard]] bool head_has_comment() const noexcept { return head_has_comment_; }

  // The express id, when the head reads '#', digits, '=' and it fits 32 bits.
  [[nodiscard]] std::optional<std::uint32_t> id() const noexcept;
  // The keyword as written (case kept), when it is one run of identifier bytes.
  [[nodiscard]] std::optional<std::string_view> keyword_bytes() const noexcept;
  [[nodiscard]] std::optional<std::string_view> keyword() const noexcept { return keyword_bytes(); }
  // Whether the keyword equals the (upper-case) name ignoring ASCII case.
  [[nodiscard]] bool keyword_is(std::string_view name) const noexcept;

  // The attribute at `index` when it is an entity reference.
  [[nodiscard]] std::optional<std::uint32_t> ref_at(std::size_t index) const noexcept;
  // True when the attribute at `index` is a list of entity references, which then fill `out` in
  // order. `out` is emptied first and is empty whenever the result is false.
  bool ref_list_at(std::size_t index, std::vector<std::uint32_t>& out) const;
  // The coordinates of the point list in the first attribute; z = 0 for two coordinates.
  [[nodiscard]] std::optional<std::array<double, 3>> point_at() const noexcept;
  // The first attribute as a reference and, when a second attribute is an enumeration, its name.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::optional<std::string_view>>> ref_and_enum()
      const noexcept;

  // An iterator over the record's attributes.
  [[nodiscard]] StepListItems items() const noexcept;

 private:
  StepRecord(std::string_view text, std::size_t hash_at, std::size_t open_at, bool head_has_comment) noexcept
      : text_(text), hash_at_(hash_at), open_at_(open_at), head_has_comment_(head_has_comment) {}

  struct Head {
    std::size_t digits;
    std::optional<std::uint32_t> id;
    std::size_t equals_at;
  };
  [[nodiscard]] std::optional<Head> head() const noexcept;

  std::string_view text_;
  std::size_t hash_at_ = 0;
  std::size_t open_at_ = 0;
  bool head_has_comment_ = false;
};

class StepListItems {
 public:
  enum class State : std::uint8_t { Reading, ListClosed, Exhausted };

  // Items of the parenthesised list at the start of the text (after white space and comments).
  [[nodiscard]] static std::optional<StepListItems> of_list(std::string_view text) noexcept;
  // Items of a record's attribute list: the first '(' outside comments opens it.
  [[nodiscard]] static std::optional<StepListItems> of_record(std::string_view text) noexcept;
  // Items of a list whose '(' lies just before `pos`.
  StepListItems(std::string_view text, std::size_t pos) noexcept : text_(text), pos_(pos) {}

  // The next item, trimmed of surrounding white space and comments; an empty view for an empty
  // item (after a trailing comma); none at the end of the list or of the text.
  std::optional<std::string_view> next() noexcept;

  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = State::Reading;
  bool at_first_ = true;
};

// Whether attribute n of a record is present (neither empty nor '$') in a well-formed attribute list.
[[nodiscard]] bool nth_attribute_is_present(std::string_view record, std::size_t n) noexcept;

}  // namespace korvo::core
