// The processor of IFCBOOLEANRESULT and IFCBOOLEANCLIPPINGRESULT, and the steps the boolean operand
// machine performs with it: reading the operator, half-space plans with their cut caps, the guard
// against removing a whole host, the checked subtraction of bounded half-space prisms and the
// solid boolean step with its fast-cut skip. A failed or refused step keeps the host and appends a
// failure record to the processor's list; the records are not errors.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

using diagnostics::BoolFailure;
using diagnostics::BoolFailureReason;
using diagnostics::BoolOp;

// A processor's failure list: appended to in order, taken or truncated by its owner.
class BoolFailureList {
 public:
  void record_failure(BoolOp op, BoolFailureReason reason);
  [[nodiscard]] std::vector<BoolFailure>& records() noexcept { return records_; }
  [[nodiscard]] const std::vector<BoolFailure>& records() const noexcept { return records_; }
  [[nodiscard]] std::vector<BoolFailure> take() noexcept { return std::exchange(records_, {}); }
  void truncate_to(std::size_t count) {
    if (count < records_.size()) records_.resize(count);
  }

 private:
  std::vector<BoolFailure> records_;
};

class BooleanClippingProcessor final : public GeometryProcessor {
 public:
  explicit BooleanClippingProcessor(bool skip_small_cuts = false) : skip_small_cuts_(skip_small_cuts) {}

  // Drains the boolean operand machine over the item, recording into this processor's list.
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
  [[nodiscard]] std::vector<BoolFailure> take_bool_failures() override { return failures_.take(); }
  [[nodiscard]] std::size_t bool_failure_count() const override { return failures_.records().size(); }
  void truncate_bool_failures_to(std::size_t count) override { failures_.truncate_to(count); }
  [[nodiscard]] std::vector<BoolFailure>* boolean_recorder() override { return &failures_.records(); }

  // Appends one record (no attributed host).
  void record_failure(BoolOp op, BoolFailureReason reason) { failures_.record_failure(op, std::move(reason)); }
  [[nodiscard]] BoolFailureList& failures() noexcept { return failures_; }
  [[nodiscard]] bool skip_small_cuts() const noexcept { return skip_small_cuts_; }
  [[nodiscard]] const core::IfcSchema& schema_tables() const noexcept { return schema_; }

  // Keeps the result, or, when a plane cut emptied a non-empty host on one of its faces, records
  // DifferenceEmptiedHost and keeps the host.
  [[nodiscard]] Mesh guard_against_full_host_removal(Mesh host, Mesh result, const Vec3d& point,
                                                     const Vec3d& normal);
  // Host minus cutter through the clipper, checked: the difference, a copy of the host when the
  // subtraction was declined for a reason other than the accept gate, or none (gate rejection, an
  // empty candidate, or one that looks degenerate against the host).
  [[nodiscard]] static std::optional<Mesh> subtract_checked(csg::ClippingProcessor& clipper, const Mesh& host,
                                                            const Mesh& cutter);

 private:
  core::IfcSchema schema_;
  BoolFailureList failures_;
  bool skip_small_cuts_ = false;
};

// The operator of a boolean or clipping result, or the text found when it reads as none of the
// three ("<unreadable>" when there is no readable operator; a clipping result then defaults to
// DIFFERENCE).
[[nodiscard]] std::variant<BoolOp, std::string> boolean_operator(const core::DecodedEntity& entity);

// True when the plane passes within max(0.001 d, 0.001) of a corner of the host's box (d its
// diagonal); false for a box of zero size.
[[nodiscard]] bool plane_is_coincident_with_host_face(const Mesh& host, const Vec3d& point, const Vec3d& normal);

// ---- Half-space solids ----

// A half-space operand read as a plane: material on the side opposite to the normal when the
// agreement flag is true, on the normal's side when it is false. A DIFFERENCE keeps the other side.
struct HalfSpacePlan {
  Vec3d point{0.0, 0.0, 0.0};
  Vec3d normal{0.0, 0.0, 1.0};
  bool agreement = true;

  [[nodiscard]] static Result<HalfSpacePlan> lower(const core::DecodedEntity& half_space,
                                                   core::EntityDecoder& decoder);
  // The part of the host on the kept side, the cut closed with cap faces.
  [[nodiscard]] Result<Mesh> clip(const Mesh& host) const;
};

// The plan, or none after recording UnsupportedOperand (DIFFERENCE) with the operand's type name.
[[nodiscard]] std::optional<HalfSpacePlan> half_space_plane_or_record(BooleanClippingProcessor& processor,
                                                                      const core::DecodedEntity& half_space,
                                                                      core::EntityDecoder& decoder);

// Whether KORVO_HALFSPACE_CAP_OFF is set (any value), read once.
[[nodiscard]] bool half_space_caps_disabled();

struct SectionWeld {
  std::vector<Vec3d> positions;
  std::vector<bool> on_section;
  std::vector<std::uint32_t> remap;
  std::vector<bool> exact;  // the welded vertex lies exactly on the plane
};

[[nodiscard]] SectionWeld weld_section(const Mesh& mesh, const Vec3d& point, const Vec3d& unit_normal,
                                       double tolerance);
void snap_to_section(Mesh& mesh, const Vec3d& point, const Vec3d& unit_normal, const SectionWeld& weld);
// Closes the section loops a plane clip left open with cap faces facing -normal; true when every
// loop was capped and the seam snapped.
bool cap_half_space_clip(Mesh& mesh, const Vec3d& point, const Vec3d& normal);

// ---- Solid boolean steps ----

// A mesh and whether it stands for a failure already recorded.
struct StepMesh {
  Mesh mesh;
  bool failure_recorded = false;
};

struct SolidBooleanPlan {
  double unit_scale = 1.0;
  std::uint8_t quality = 2;
  BoolOp op = BoolOp::Unknown;
  bool skip_small_cuts = false;

  // One boolean step of two operand meshes; records go to the processor's list. `first_box`, when
  // given, holds the bounds of `first` if known and is left holding those of the result (none when
  // unknown): a chain of unions hands it from node to node.
  [[nodiscard]] Result<StepMesh> evaluate(BooleanClippingProcessor& processor, Mesh first, const Mesh& second,
                                          bool second_failure_recorded,
                                          std::optional<std::array<float, 6>>* first_box = nullptr) const;
};

// The cutter's largest extent below the skip ratio times the host's.
[[nodiscard]] bool cutter_below_skip_ratio(const Mesh& host, const Mesh& cutter);
// KORVO_FAST_CUT_RATIO when it parses as a finite positive number, else 0.1; read once.
[[nodiscard]] double fast_cut_skip_ratio();

}  // namespace korvo::geometry::processors
