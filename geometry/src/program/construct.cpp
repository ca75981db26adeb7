/*
 * Evaluates an owned construction plan by visiting its variant: the empty plan gives a default
 * mesh, and each other alternative returns its own evaluate result.
 */
#include "program/constructor.hpp"

namespace korvo::geometry::program {

Result<Mesh> execute::construct(const OwnedConstructor& constructor) {
  return std::visit(
      [](const auto& plan) -> Result<Mesh> {
        using T = std::decay_t<decltype(plan)>;
        if constexpr (std::is_same_v<T, EmptyPlan>) {
          return Mesh{};
        } else {
          return plan.evaluate();
        }
      },
      constructor.plan);
}

}  // namespace korvo::geometry::program
