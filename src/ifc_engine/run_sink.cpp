/*
 * Helpers for a pipeline run: one reads the origin shift out of whichever frame alternative was
 * recorded, the other fills the request in which callers vary only the sizes and the detail level.
 */
#include "ifc_engine/run_sink.hpp"

#include <variant>

namespace ostrel::ifc_engine::run {

std::array<double, 3> FrameSlot::translation() const {
  using korvo::processing::MeshFrame;
  return std::visit(
      [](const auto& f) -> std::array<double, 3> {
        using F = std::decay_t<decltype(f)>;
        // With a plain if, f.translation would have to compile for Identity too.
        if constexpr (std::is_same_v<F, MeshFrame::Identity>) {
          return {0.0, 0.0, 0.0};
        } else {
          return f.translation;
        }
      },
      frame.variant());
}

korvo::processing::ProcessingRequest shell_request(std::uint64_t batch_size, std::uint64_t pass_size,
                                                   std::uint8_t tessellation_quality) {
  korvo::processing::ProcessingRequest request;
  request.batch_size = batch_size;
  request.pass_size = pass_size;
  request.tessellation_quality = tessellation_quality;
  request.space_properties = true;
  request.presentation_layers = true;
  request.keep_meshes = true;
  return request;
}

}  // namespace ostrel::ifc_engine::run
