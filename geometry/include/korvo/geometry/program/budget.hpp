// The logical budget of one mapped-item expansion and the handles of live logical refusals.
//
// Mapped items let a small file describe an enormous model. The budget bounds that blow-up by
// counting logical work: every mapped item entered, and every member of an Items list that is
// materialized more than once. A count that would pass the limit is refused with a LogicalRefusal:
// a small owned handle to a slot of a process-wide registry that says which limit was hit, how much
// was asked for and, once known, which product was being meshed. Dropping the handle frees the slot.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/error.hpp"

namespace korvo::geometry::representation {
class FirstSeen;
}

namespace korvo::geometry::program {

// The product a refusal is recorded against in the budget diagnostics.
struct RefusalProduct {
  std::uint32_t id = 0;
  core::IfcType type;
  std::optional<std::string> global_id;
  friend bool operator==(const RefusalProduct&, const RefusalProduct&) = default;
};

// The identity of a product for budget diagnostics: its id, type and GlobalId (attribute 0 when it
// is a string).
[[nodiscard]] RefusalProduct refusal_product(const core::DecodedEntity& product);

inline constexpr std::string_view kItemsMessage = "logical Items members";
inline constexpr std::string_view kAttemptsMessage = "logical mapped attempts";

// An owned handle to a live refusal record. Never copied; dropping it frees the slot.
class LogicalRefusal {
 public:
  // A new record: no product, the message "logical Items members", requested = used + amount
  // (saturating), the limit. The most recently freed slot is reused first.
  [[nodiscard]] static LogicalRefusal exceeded(std::uint32_t limit, std::uint64_t used, std::uint64_t amount);

  LogicalRefusal(LogicalRefusal&& other) noexcept;
  LogicalRefusal& operator=(LogicalRefusal&& other) noexcept;
  LogicalRefusal(const LogicalRefusal&) = delete;
  LogicalRefusal& operator=(const LogicalRefusal&) = delete;
  ~LogicalRefusal();

  struct Details {
    std::string_view message;  // a static text
    std::uint32_t limit = 0;
    std::uint64_t requested = 0;
  };

  // Replaces the record's message (one of the two static texts).
  void set_budget(std::string_view message);
  [[nodiscard]] Details details() const;
  [[nodiscard]] std::optional<RefusalProduct> product() const;
  // Stores the product's identity, replacing an earlier one.
  void attach_product(const core::DecodedEntity& product);
  // The work-budget error: "Representation expansion exceeded the work budget of {limit} levels or
  // item references at #{id}" of the walk's work-budget refusal.
  [[nodiscard]] Error to_error(std::uint32_t id) const;
  [[nodiscard]] std::uint32_t slot() const noexcept { return slot_; }

 private:
  explicit LogicalRefusal(std::uint32_t slot) noexcept : slot_(slot) {}
  void release() noexcept;
  std::uint32_t slot_ = 0;
  bool live_ = false;
};

// The number of live refusal records (for tests and diagnostics).
[[nodiscard]] std::size_t live_refusal_count();

// The budget of one mapping control. The first-seen set is shared between the control and the
// working copies in flight; a commit copies it first when another holder shares it.
class LogicalBudget {
 public:
  static constexpr std::uint32_t kDefaultLimit = 65536;

  LogicalBudget();
  explicit LogicalBudget(std::uint32_t limit);

  // Prices a representation's Items: the whole list when its id was seen or is pending, else the
  // number of members that repeat an earlier reference of the same list. Admitted: the id (now
  // pending); refused: the budget is unchanged.
  [[nodiscard]] std::expected<std::uint32_t, LogicalRefusal> materialize_items(
      std::uint32_t representation_id, std::span<const core::AttributeValue> items);
  // The same for a representation's Items attribute (anything but a list counts as empty).
  [[nodiscard]] std::expected<std::uint32_t, LogicalRefusal> materialize_items(std::uint32_t representation_id,
                                                                              const core::AttributeValue& items);
  // Moves the pending ids into the seen set.
  void commit();
  // Charges one mapped attempt, or refuses with "logical mapped attempts".
  [[nodiscard]] std::optional<LogicalRefusal> mapped_attempt();
  // A copy sharing the seen set (pending ids included as they are).
  [[nodiscard]] LogicalBudget share() const;

  [[nodiscard]] std::uint32_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::uint32_t mapped_attempts() const noexcept { return attempts_; }
  [[nodiscard]] std::uint32_t items() const noexcept { return items_; }
  [[nodiscard]] std::span<const std::uint32_t> pending() const noexcept { return pending_; }
  [[nodiscard]] bool seen(std::uint32_t id) const;

 private:
  std::shared_ptr<representation::FirstSeen> seen_;
  std::vector<std::uint32_t> pending_;
  std::uint32_t limit_ = kDefaultLimit;
  std::uint32_t attempts_ = 0;
  std::uint32_t items_ = 0;
};

}  // namespace korvo::geometry::program
