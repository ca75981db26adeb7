#include "ifc_engine/run_sink.hpp"

#include <variant>

namespace ostrel::ifc_engine::run {

std::array<double, 3> FrameSlot::translation() const {
  using korvo::processing::MeshFrame;
  return std::visit(
      [](const auto& f) -> std::array<double, 3> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, MeshFrame::Identity>) {
          return {0.0, 0.0, 0.0};
        } else {
          return f.translation;
        }
      },
      frame.variant());
}

}  // namespace ostrel::ifc_engine::run
