#pragma once
// The shell's receiver of a pipeline run: one closure for the batches and, optionally, a slot that
// keeps the first frame the run reports. Every other operation of the pipeline's sink does nothing
// (no geometry audit). Shared by geometry streaming, the one-shot command and de-meshing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "korvo/processing/process.hpp"

namespace ostrel::ifc_engine::run {

// The first frame of a run: its matrix from native model coordinates into the baked frame (row by
// row) and the frame itself.
struct FrameSlot {
  std::array<double, 16> native_to_baked{};
  korvo::processing::MeshFrame frame;

  // The frame's translation (zero for the identity frame): the run's origin shift.
  [[nodiscard]] std::array<double, 3> translation() const;
};

// The request of every shell caller of the pipeline (geometry streaming, the one-shot command,
// de-meshing): the caller's batch and pass sizes and detail level, space properties and
// presentation layers resolved, and every mesh kept in the result.
[[nodiscard]] korvo::processing::ProcessingRequest shell_request(std::uint64_t batch_size, std::uint64_t pass_size,
                                                                 std::uint8_t tessellation_quality);

class Sink final : public korvo::processing::ProcessingSink {
 public:
  using BatchFn = std::function<void(std::span<const korvo::processing::MeshData>, std::size_t, std::size_t)>;

  // `frame` may be null: the run's frames are then ignored.
  Sink(BatchFn on_batch, std::optional<FrameSlot>* frame) : on_batch_(std::move(on_batch)), frame_(frame) {}

  bool product_geometry_audit() override { return false; }
  void on_frame(const korvo::processing::MeshFrame& frame, const std::array<double, 16>& native_to_baked) override {
    if (frame_ != nullptr && !frame_->has_value()) *frame_ = FrameSlot{native_to_baked, frame};
  }
  void on_batch(std::span<const korvo::processing::MeshData> batch, std::size_t processed,
                std::size_t total) override {
    if (on_batch_) on_batch_(batch, processed, total);
  }

 private:
  BatchFn on_batch_;
  std::optional<FrameSlot>* frame_;
};

}  // namespace ostrel::ifc_engine::run
