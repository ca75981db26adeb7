// Why an execution stopped: cancelled, or refused by a resource budget. Stops travel up a chain of
// units of work (see execution.hpp) and are polled, never thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::core {

// The budget dimension that refused.
enum class Dimension : std::uint8_t {
  Work,
  CopyBytes,
  OutputBytes,
  Occurrences,
  LiveBytes,
  Representation,
  Coverage,
};

// Why the budget refused.
enum class RefusalReason : std::uint8_t {
  Limit,
  Overflow,
  Allocation,
  UnsupportedCoverage,
};

[[nodiscard]] std::string_view to_string(Dimension d) noexcept;
[[nodiscard]] std::string_view to_string(RefusalReason r) noexcept;

struct ResourceFailure {
  Dimension dimension = Dimension::Work;
  std::uint64_t requested = 0;
  std::uint64_t remaining = 0;
  RefusalReason reason = RefusalReason::Limit;

  // "ResourceFailure { dimension: CopyBytes, requested: 4096, remaining: 0, reason: Limit }"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ResourceFailure&, const ResourceFailure&) = default;
};

class ProgramStop {
 public:
  [[nodiscard]] static ProgramStop cancelled() noexcept { return ProgramStop(); }
  [[nodiscard]] static ProgramStop refused(ResourceFailure failure) noexcept { return ProgramStop(failure); }

  [[nodiscard]] bool is_cancelled() const noexcept { return !failure_.has_value(); }
  // The refusal, or none for a cancellation.
  [[nodiscard]] const std::optional<ResourceFailure>& failure() const noexcept { return failure_; }

  // "execution cancelled", or "resource admission refused: ResourceFailure { ... }".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ProgramStop&, const ProgramStop&) = default;

 private:
  ProgramStop() = default;
  explicit ProgramStop(ResourceFailure f) : failure_(f) {}
  std::optional<ResourceFailure> failure_;
};

}  // namespace korvo::core
