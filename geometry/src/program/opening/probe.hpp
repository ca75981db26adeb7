// The opening probe: walks the representation items of one opening and places each item's meshes
// into a target frame, keeping the placed meshes (meshes mode) or reducing each to its box there
// (bounds mode).
//
// The probe computes nothing itself. Each step is a request (`OpeningPoll`) that its executor
// carries out and answers with an `OpeningReply`:
//   Source kind 1  the items and the placement (`OpeningProgram::source`),
//   Source kind 2  an item's element offset (meshes mode),
//   Source kind 3  an item's extrusion direction (bounds mode),
//   Ready          a self-contained step (`OpeningReady::execute`),
//   Child          the item's nested program (`OpeningProgram::child`, run by `OpeningChild::run`),
//   Done           the result: the placed meshes, the boxes, or the error that ended the probe.
// One item takes offset, child, place in meshes mode; direction, depth, child, place in bounds mode.
// Items that cannot be offset or meshed are skipped; an item whose direction fails ends the probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/solid_unwrap.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/probe/source.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::program::opening {

using router::voids::OpeningBounds;

// How the parts of one opening reach the target frame, filled part by part.
struct ProbePlacement {
  std::optional<Vec3d> depth;  // copied into every box made here
  std::vector<Mesh> placed;    // meshes mode
  std::vector<OpeningBounds> bounds;  // bounds mode
  Matrix4 transform;           // the opening part's frame into the target frame
  Vec3d offset{0.0, 0.0, 0.0};  // subtracted after the transform
  bool meshes_mode = true;
  std::uint8_t cleanup = 0;    // 0, 1 or 2: how the parts' slivers are cleaned
};

// The self-contained steps of the probe.
struct OpeningReady {
  // Carries a direction through the second placement (when given), then the first.
  struct RotateDepth {
    Matrix4 first;
    std::optional<Vec3d> direction;
    std::optional<Matrix4> second;
  };
  struct PlaceProbeParts {
    std::vector<Mesh> meshes;
    ProbePlacement placement;
  };
  std::variant<RotateDepth, PlaceProbeParts> value;
};

struct OpeningReply {
  struct Failed {
    Error error;
  };
  struct ChildMeshes {
    Result<std::vector<Mesh>> meshes;
  };
  struct ProbeSource {
    std::optional<Result<router::voids::probe::ProbeSource>> source;  // none changes nothing
    Vec3d offset{0.0, 0.0, 0.0};
    std::uint8_t cleanup = 0;
  };
  struct ItemOffset {
    Result<std::optional<Vec3d>> offset;
  };
  struct ProbeMatrix {
    std::optional<Result<representation::ProbeResult>> probe;  // none changes nothing
  };
  struct Depth {
    bool found = false;
    Vec3d direction{0.0, 0.0, 0.0};
  };
  struct Placed {
    ProbePlacement placement;
  };
  std::variant<Failed, ChildMeshes, ProbeSource, ItemOffset, ProbeMatrix, Depth, Placed> value;
};

// What a finished probe yields.
struct ProbeOutput {
  struct Meshes {
    std::vector<Mesh> meshes;
  };
  struct Bounds {
    std::vector<OpeningBounds> bounds;
  };
  std::variant<Meshes, Bounds> value;
};

struct OpeningPoll {
  struct Source {
    std::uint8_t kind = 0;
  };
  struct Ready {
    OpeningReady request;
  };
  struct Child {};
  struct Done {
    Result<ProbeOutput> output;
  };
  std::variant<Source, Ready, Child, Done> value;
};

// The source kinds the probe asks for.
inline constexpr std::uint8_t kProbeSource = 1;
inline constexpr std::uint8_t kItemOffset = 2;
inline constexpr std::uint8_t kProbeMatrix = 3;

// A nested program for one item: parts mode finishes into a list of meshes, single-mesh mode into
// one; direct mode runs it in one call, otherwise request by request.
struct NestedProgram {
  GeometryProgram program;
  bool parts = false;
  bool direct = false;
};

namespace ready {
// Cleans each mesh, then places it (meshes mode) or takes its box (bounds mode).
[[nodiscard]] ProbePlacement place_probe_parts(std::vector<Mesh> meshes, ProbePlacement placement);
}  // namespace ready

// The executor of the self-contained steps.
[[nodiscard]] OpeningReply execute(OpeningReady request);

class OpeningProgram {
 public:
  explicit OpeningProgram(bool meshes_mode) noexcept : meshes_mode_(meshes_mode) {}

  [[nodiscard]] OpeningPoll poll();
  void resume(OpeningReply reply, GeometryRouter& router);
  // Serves the probe's Source requests for `opening`.
  [[nodiscard]] OpeningReply source(const core::DecodedEntity& opening, std::uint8_t kind, GeometryRouter& router,
                                    core::EntityDecoder& decoder) const;
  // The nested program of the current item (for a Child request), or why there is none.
  [[nodiscard]] Result<NestedProgram> child(GeometryRouter& router) const;

  [[nodiscard]] bool meshes_mode() const noexcept { return meshes_mode_; }
  // The probe waits for a mapped item's meshes.
  [[nodiscard]] bool waits_for_mapped_item() const noexcept;

 private:
  enum class Sub : std::uint8_t { Start, NextItem, Waiting, Finished };

  void complete(Error error);

  std::optional<Vec3d> item_offset_;
  std::optional<ProbePlacement> placement_;
  std::optional<OpeningPoll> queued_;
  std::optional<core::DecodedEntity> current_;
  std::vector<core::DecodedEntity> items_;
  std::size_t next_ = 0;
  bool meshes_mode_ = true;
  Sub sub_ = Sub::Start;
};

struct OpeningChild {
  // Runs the nested program to its end: its meshes, its error, or a stop.
  [[nodiscard]] static Result<std::vector<Mesh>> run(NestedProgram nested, GeometryRouter& router,
                                                     core::EntityDecoder& decoder);
};

// The probe's protocol error with the given label.
[[nodiscard]] Error probe_protocol(std::string_view label);

// Serves every request of a probe until it is done: the executor as the void program runs it.
[[nodiscard]] Result<ProbeOutput> drive(OpeningProgram& probe, const core::DecodedEntity& opening,
                                        GeometryRouter& router, core::EntityDecoder& decoder);

}  // namespace korvo::geometry::program::opening

namespace korvo::geometry::program::opening_bounds {
// The mesh's box under the projective transform, less the offset; a mesh without positions counts
// as the point at its origin, and not-a-number coordinates are ignored.
[[nodiscard]] router::voids::OpeningBounds evaluate(const Mesh& mesh, const Matrix4& transform, const Vec3d& offset);
}  // namespace korvo::geometry::program::opening_bounds
