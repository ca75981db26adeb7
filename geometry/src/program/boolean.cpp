// The boolean operand machine: frames, control steps, sourcing steps and numerical steps.
//
// Evaluation order: a boolean node and the boolean results reached from it through FirstOperand
// form its chain; the first FirstOperand that is not a boolean result is the chain's base. The base
// is meshed once, then the innermost node's SecondOperand is applied to it, then the next enclosing
// node's, up to the node that started the walk. Only a SecondOperand that is itself a boolean
// result or a CSG solid nests a new node. Chains are walked and applied iteratively.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kernel/nary_union.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/program/boolean_machine.hpp"
#include "processors/boolean/boolean.hpp"
#include "processors/boolean/bounded_prism.hpp"
#include "processors/boolean/emptied_host.hpp"
#include "processors/boolean/voids.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "router/processor.hpp"
#include "router/registry.hpp"

namespace korvo::geometry::program {

using core::DecodedEntity;
using core::IfcType;
using diagnostics::BoolFailureKind;
using diagnostics::BoolFailureReason;
using diagnostics::BoolOp;
using processors::BooleanClippingProcessor;
using processors::BoundedPrismPlan;
using processors::HalfSpacePlan;
using Kind = core::IfcType::Kind;

namespace machine {

// Walking one boolean node down its FirstOperand chain.
struct Walk {
  // Because nodes are appended while going down, back() is the innermost one, which is why
  // apply_steps can consume the vector from its end.
  std::vector<DecodedEntity> chain;  // nodes passed so far, outermost first
  DecodedEntity current;
  // Ids already visited on this FirstOperand chain. A repeat means the chain loops, and
  // source_frame turns it into an error.
  core::IdHashSet seen;
  // Nesting level of the node that started the walk. Steps down FirstOperand leave it alone; only
  // a request for a nested boolean operand adds one.
  std::uint32_t depth = 0;
};

// Applying a chain's nodes to a mesh, innermost (last) first.
struct Steps {
  // Moved out into the `base` of the next frame while a step is in flight, then put back by
  // `applied`, so it is empty in between.
  Mesh mesh;
  // The bounds of `mesh` when a chain of unions knows them (see `union_into`); none otherwise.
  std::optional<std::array<float, 6>> box;
  // Nodes still to apply, outermost first; apply_steps pops from the back.
  std::vector<DecodedEntity> remaining;
  std::uint32_t depth = 0;
  // Set when the chain held exactly one node and its base came through AwaitChainBase; batch paths
  // leave it false. Only prism_cut reads it, to choose between keeping the host and falling back
  // to a plane clip after a rejected cut.
  bool single = false;
  // Marks an empty mesh whose cause has already been recorded, so a later union does not record an
  // empty operand again. `applied` clears it as soon as the mesh has vertices.
  bool failed = false;
};

// A run of polygonal bounded half-space cuts made in one pass.
struct Batch {
  Walk walk;
  std::vector<DecodedEntity> half_spaces;  // innermost first
  std::size_t saved = 0;                   // the processor's failure count when the run was found
  Mesh base;
  // Cutters built so far, in the order of `half_spaces`. Its size doubles as the cursor:
  // BatchLower works on half_spaces[prisms.size()], and the batch is ready to cut when both sizes
  // match.
  std::vector<Mesh> prisms;
  double unit_scale = 1.0;
};

struct BooleanNode {
  DecodedEntity entity;
  std::uint32_t depth = 0;
};
// `enter_path` is true when the solid is reached as an operand and must join the cycle check, and
// false for the item the machine starts from.
struct CsgSolidNode {
  DecodedEntity entity;
  std::uint32_t depth = 0;
  bool enter_path = false;
};
// Asks for the mesh of one operand. Its result lands in the machine's value slot, where the Await
// frame lying directly beneath it on the stack picks it up.
struct OperandRequest {
  DecodedEntity entity;
  std::uint32_t depth = 0;
  BoolOp op = BoolOp::Unknown;  // Unknown: a chain's base, which has no operator
};
// Pushed beneath the frames that evaluate a node, so it surfaces only once that node has its
// value. Until then the id stays on the path and a nested reference to it counts as a cycle.
struct LeavePath {
  std::uint32_t id = 0;
};
struct WalkChain {
  Walk walk;
};
struct AwaitChainBase {
  Walk walk;
};
// The walk stays at the outermost node of the run, which is not yet in its chain. That lets the
// batch be abandoned and the same nodes walked one by one.
struct AwaitBatchBase {
  Walk walk;
  std::vector<DecodedEntity> half_spaces;
  std::size_t saved = 0;
};
struct ApplySteps {
  Steps steps;
};
// Holds the host mesh aside while the operand, possibly a whole nested tree, is evaluated above it
// on the stack.
struct AwaitSecondOperand {
  Steps steps;
  Mesh base;
  BoolOp op = BoolOp::Unknown;
};
// Carries the unit scale, quality and small-cut setting as copies taken during sourcing, so the
// numerical step runs without a decoder.
struct SolidBooleanStep {
  double unit_scale = 1.0;
  TessellationQuality quality;
  BoolOp op = BoolOp::Unknown;
  bool skip_small_cuts = false;
  Steps steps;
  Mesh base;
  // May be the same mesh as the entry in the operand cache, hence shared and const.
  std::shared_ptr<const Mesh> operand;
  bool operand_failed = false;
};
struct HalfSpaceClipStep {
  Steps steps;
  Mesh base;
  DecodedEntity operand;
  HalfSpacePlan plan;
};
// Tests first whether the host lies wholly on the kept side. Only if it does not is LowerPrismStep
// pushed to read the boundary, so hosts that need no cut skip that work.
struct PolygonalHalfSpaceStep {
  Steps steps;
  Mesh base;
  DecodedEntity operand;
  HalfSpacePlan plan;
};
// A sourcing step between two numerical ones, because lowering the prism needs the decoder.
struct LowerPrismStep {
  Steps steps;
  Mesh base;
  DecodedEntity operand;
  HalfSpacePlan plan;
};
// An empty `prism` means the lowering failed, and prism_cut then clips with the bare plane
// instead.
struct PrismCutStep {
  Steps steps;
  Mesh base;
  std::optional<BoundedPrismPlan> prism;
  HalfSpacePlan plan;
  DecodedEntity operand;
  double unit_scale = 1.0;
};
struct BatchLower {
  Batch batch;
};
struct BatchPrism {
  Batch batch;
  BoundedPrismPlan prism;
  HalfSpacePlan plan;
  double unit_scale = 1.0;
};
struct BatchCut {
  Batch batch;
};
// Left by an abandoned batch. It moves one node down without trying a batch at the current node
// again, which would fail the same way; the next node may still start a shorter run.
struct ResumeWalk {
  Walk walk;
};

// One pending piece of work. The stack of frames replaces recursion: a frame is popped, does its
// step and pushes whatever must follow, with the work needed first on top.
struct Frame {
  std::variant<BooleanNode, CsgSolidNode, OperandRequest, LeavePath, WalkChain, AwaitChainBase, AwaitBatchBase,
               ApplySteps, AwaitSecondOperand, SolidBooleanStep, HalfSpaceClipStep, PolygonalHalfSpaceStep,
               LowerPrismStep, PrismCutStep, BatchLower, BatchPrism, BatchCut, ResumeWalk>
      v;
};

}  // namespace machine

using namespace machine;

namespace {

bool is_boolean_result(const IfcType& t) {
  return t.kind() == Kind::IfcBooleanResult || t.kind() == Kind::IfcBooleanClippingResult;
}
// Types whose evaluation needs further frames. Other types are meshed in one sourcing step by a
// registered processor.
bool is_recursive(const IfcType& t) { return is_boolean_result(t) || t.kind() == Kind::IfcCsgSolid; }

// Frames that work on meshes alone and need no decoder. This split decides whether the caller must
// run `numerical` or `source` next.
bool is_numerical(const Frame& f) {
  return std::holds_alternative<SolidBooleanStep>(f.v) || std::holds_alternative<HalfSpaceClipStep>(f.v) ||
         std::holds_alternative<PolygonalHalfSpaceStep>(f.v) || std::holds_alternative<PrismCutStep>(f.v) ||
         std::holds_alternative<BatchPrism>(f.v) || std::holds_alternative<BatchCut>(f.v);
}

// Bookkeeping frames that neither decode nor compute geometry. They run at once after each step,
// so the caller does not see them between steps; only the initial BooleanNode is still on top when
// the first `source` call arrives.
bool is_control(const Frame& f) {
  if (std::holds_alternative<BooleanNode>(f.v) || std::holds_alternative<LeavePath>(f.v) ||
      std::holds_alternative<AwaitChainBase>(f.v) || std::holds_alternative<AwaitBatchBase>(f.v)) {
    return true;
  }
  // A request is control only for recursive types, where it is just rewritten into a node frame.
  // For a leaf type it has to mesh the entity, which is sourcing work.
  if (const auto* request = std::get_if<OperandRequest>(&f.v)) return is_recursive(request->entity.ifc_type);
  return false;
}

// ResumeWalk is left out on purpose: by the time it is pushed the batch has already settled its
// failure records.
bool is_batch(const Frame& f) {
  return std::holds_alternative<AwaitBatchBase>(f.v) || std::holds_alternative<BatchLower>(f.v) ||
         std::holds_alternative<BatchPrism>(f.v) || std::holds_alternative<BatchCut>(f.v);
}

std::size_t batch_saved(const Frame& f) {
  if (const auto* a = std::get_if<AwaitBatchBase>(&f.v)) return a->saved;
  if (const auto* b = std::get_if<BatchLower>(&f.v)) return b->batch.saved;
  if (const auto* c = std::get_if<BatchPrism>(&f.v)) return c->batch.saved;
  if (const auto* d = std::get_if<BatchCut>(&f.v)) return d->batch.saved;
  // Callers check is_batch first, so this value is not used as a real mark.
  return 0;
}

Error out_of_order() { return Error::geometry("Boolean continuation step requested out of order"); }
Error without_value() { return Error::geometry("Boolean continuation completed without a value"); }

// The entity an attribute refers to: none when the attribute is missing, not a reference, or names
// no record; a decoding error of a record that exists.
std::expected<std::optional<DecodedEntity>, Error> referenced(core::EntityDecoder& decoder, const DecodedEntity& entity,
                                                              std::size_t index) {
  const core::AttributeValue* value = entity.get(index);
  const auto id = value ? value->as_entity_ref() : std::nullopt;
  if (!id) return std::optional<DecodedEntity>{};
  // The lookup below needs the index, and it is what tells a reference to no record (none) apart
  // from a record that fails to decode (an error).
  decoder.build_index();
  if (!decoder.index() || !decoder.index()->lookup(*id)) return std::optional<DecodedEntity>{};
  auto decoded = decoder.decode_by_id(*id);
  if (!decoded) return std::unexpected(Error(std::move(decoded.error())));
  return std::optional<DecodedEntity>(std::move(*decoded));
}

// The operator of a node: DIFFERENCE, UNION or INTERSECTION, or the text that reads as none.
std::variant<BoolOp, std::string> node_operator(const DecodedEntity& node) {
  return processors::boolean_operator(node);
}

bool has_vertices(const Mesh& m) { return m.vertex_count() > 0; }

void record(BooleanClippingProcessor& processor, BoolOp op, BoolFailureReason reason) {
  processor.record_failure(op, std::move(reason));
}

std::size_t failure_count(BooleanClippingProcessor& processor) { return processor.failures().records().size(); }

void truncate_failures(BooleanClippingProcessor& processor, std::size_t count) {
  processor.failures().truncate_to(count);
}

// The clipper keeps its own failure list; this appends that list to the processor's and leaves the
// clipper's taken.
void move_records(BooleanClippingProcessor& processor, csg::ClippingProcessor& clipper) {
  for (auto& failure : clipper.take_failures()) processor.failures().records().push_back(std::move(failure));
}

// The axis-aligned bounds of the 32-bit positions in doubles; NaN coordinates are ignored.
struct Box {
  // Inverted infinities, so the first coordinate seen replaces both bounds.
  Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity()};
  Vec3d hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
           -std::numeric_limits<double>::infinity()};
  // Stays false while no usable coordinate has been seen. The bounds are then still inverted and
  // must not be used as a box.
  bool any = false;
  void widen(const Mesh& mesh) {
    for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
      for (std::size_t a = 0; a < 3; ++a) {
        // Positions are stored relative to the mesh origin, so the origin is added in double
        // before comparing; boxes of meshes with different origins can then be merged.
        const double c = static_cast<double>(mesh.positions[3 * v + a]) + mesh.origin[a];
        if (std::isnan(c)) continue;
        lo[a] = std::min(lo[a], c);
        hi[a] = std::max(hi[a], c);
        any = true;
      }
    }
  }
};

}  // namespace

// The machine's private operations, with access to its state.
struct MachineAccess {
  BooleanMachine& m;

  void push(Frame f) { m.stack_.push_back(std::move(f)); }
  Frame pop() {
    Frame f = std::move(m.stack_.back());
    m.stack_.pop_back();
    return f;
  }
  // Keeps the rule that at most one of value_ and shared_value_ is set, so a reader cannot pick up
  // a stale result from an earlier operand.
  void set_value(Mesh mesh, bool failed) {
    m.value_ = std::move(mesh);
    m.shared_value_.reset();
    m.value_failed_ = failed;
  }
  void set_shared_value(std::shared_ptr<const Mesh> mesh, bool failed) {
    m.value_.reset();
    m.shared_value_ = std::move(mesh);
    m.value_failed_ = failed;
  }
  std::optional<std::pair<Mesh, bool>> take_value() {
    // A shared mesh may also sit in the operand cache, so the caller, who wants to own and change
    // the result, gets a clone.
    if (m.shared_value_) m.value_ = std::exchange(m.shared_value_, nullptr)->clone();
    if (!m.value_) return std::nullopt;
    std::pair<Mesh, bool> v{std::move(*m.value_), m.value_failed_};
    m.value_.reset();
    m.value_failed_ = false;
    return v;
  }
  // The value as a shared mesh, without a copy when it is a kept operand.
  std::optional<std::pair<std::shared_ptr<const Mesh>, bool>> take_shared_value() {
    std::shared_ptr<const Mesh> mesh = std::exchange(m.shared_value_, nullptr);
    if (!mesh && m.value_) mesh = std::make_shared<const Mesh>(std::move(*m.value_));
    m.value_.reset();
    if (!mesh) return std::nullopt;
    // Resets the flag along with the value, so the failure of one operand does not leak into the
    // next.
    const bool failed = std::exchange(m.value_failed_, false);
    return std::pair{std::move(mesh), failed};
  }

  // Must be called before the node's own frames are pushed: LeavePath has to lie under them to
  // fire after they finish. An id already on the path is an ancestor still being evaluated, so the
  // reference is cyclic.
  std::expected<void, Error> enter_path(std::uint32_t id) {
    if (!m.path_.insert(id).second) {
      return std::unexpected(Error::geometry(fmt::format("Cyclic boolean/CSG operand reference at #{}", id)));
    }
    push(Frame{LeavePath{id}});
    return {};
  }

  // One step down FirstOperand; every node passed counts against the machine's chain budget.
  std::expected<void, Error> next_first(Walk walk, core::EntityDecoder& decoder) {
    // Attribute 1 is FirstOperand, so fewer than two attributes cannot name one. Failure here ends
    // the evaluation, unlike a missing SecondOperand, which apply_steps records and survives.
    if (walk.current.size() < 2) return std::unexpected(Error::geometry("BooleanResult missing FirstOperand"));
    auto first = referenced(decoder, walk.current, 1);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(Error::geometry("Failed to resolve FirstOperand"));
    // The count runs over all walks of this machine, including nodes walked again after an
    // abandoned batch. Incrementing before the comparison lets exactly kChainNodeLimit nodes pass.
    if (++m.chain_nodes_ > BooleanMachine::kChainNodeLimit) {
      return std::unexpected(Error::geometry(fmt::format("Boolean/CSG operand walk exceeds {} chain nodes at #{}",
                                                         BooleanMachine::kChainNodeLimit, walk.current.id)));
    }
    // The current node has to move into the chain before it is overwritten by its FirstOperand.
    walk.chain.push_back(std::move(walk.current));
    walk.current = std::move(**first);
    push(Frame{WalkChain{std::move(walk)}});
    return {};
  }

  // Gives up a batch without trace: every record made since the run was found is dropped, then the
  // walk resumes node by node. The base is meshed again on that path and records its own failures,
  // so keeping the old ones would duplicate them.
  void defer(Batch batch, BooleanClippingProcessor& processor) {
    truncate_failures(processor, batch.saved);
    push(Frame{ResumeWalk{std::move(batch.walk)}});
  }

  // Common end of each applied node: stores the new mesh and queues the next node. Leaving out
  // `box` clears the known bounds, which is needed after any step that does not report them, since
  // the old ones may no longer fit.
  void applied(Steps steps, Mesh mesh, bool flag, std::optional<std::array<float, 6>> box = std::nullopt) {
    // A mesh with vertices wipes the failure mark. An empty one keeps an earlier mark or takes the
    // one from this step.
    steps.failed = has_vertices(mesh) ? false : (steps.failed || flag);
    steps.mesh = std::move(mesh);
    steps.box = box;
    push(Frame{ApplySteps{std::move(steps)}});
  }

  // ---- control ----

  std::expected<void, Error> control(Frame frame, BooleanClippingProcessor& processor) {
    if (auto* node = std::get_if<BooleanNode>(&frame.v)) {
      const std::uint32_t id = node->entity.id;
      // Bounds the number of nested nodes alive at once, CSG solids included, whereas the depth
      // check below counts only the depth passed from request to request.
      if (m.path_.size() >= BooleanMachine::kPathLimit) {
        return std::unexpected(Error::geometry(
            fmt::format("Boolean/CSG operand chain exceeds {} nested nodes at #{}", BooleanMachine::kPathLimit, id)));
      }
      // The visit budget covers the whole machine and is not given back when a node finishes, so
      // it also limits wide trees and operands that many nodes share.
      if (m.visits_ >= BooleanMachine::kVisitLimit) {
        record(processor, BoolOp::Unknown, BoolFailureReason::of(BoolFailureKind::OperandBudgetExhausted));
        return std::unexpected(Error::geometry(
            fmt::format("Boolean/CSG operand walk exceeds {} node visits at #{}", BooleanMachine::kVisitLimit, id)));
      }
      ++m.visits_;
      if (auto entered = enter_path(id); !entered) return entered;
      if (node->depth > BooleanMachine::kDepthLimit) {
        return std::unexpected(Error::geometry(
            fmt::format("Boolean nesting depth {} exceeds limit {}", node->depth, BooleanMachine::kDepthLimit)));
      }
      Walk walk;
      walk.current = std::move(node->entity);
      walk.depth = node->depth;
      push(Frame{WalkChain{std::move(walk)}});
      return {};
    }
    if (auto* request = std::get_if<OperandRequest>(&frame.v)) {
      if (!is_recursive(request->entity.ifc_type)) return std::unexpected(out_of_order());
      if (request->entity.ifc_type.kind() == Kind::IfcCsgSolid) {
        // The depth count starts again at zero inside a CSG solid; nesting through such solids is
        // still held by the path limit.
        push(Frame{CsgSolidNode{std::move(request->entity), 0, true}});
      } else {
        push(Frame{BooleanNode{std::move(request->entity), request->depth + 1}});
      }
      return {};
    }
    if (auto* leave = std::get_if<LeavePath>(&frame.v)) {
      m.path_.erase(leave->id);
      return {};
    }
    if (auto* await = std::get_if<AwaitChainBase>(&frame.v)) {
      // The request above this frame has finished and left its mesh in the value slot.
      auto value = take_value();
      if (!value) return std::unexpected(without_value());
      Steps steps;
      // Has to be read before the chain is moved into `remaining` below.
      steps.single = await->walk.chain.size() == 1;
      steps.mesh = std::move(value->first);
      steps.failed = value->second;
      steps.remaining = std::move(await->walk.chain);
      steps.depth = await->walk.depth;
      push(Frame{ApplySteps{std::move(steps)}});
      return {};
    }
    if (auto* await = std::get_if<AwaitBatchBase>(&frame.v)) {
      auto value = take_value();
      if (!value) return std::unexpected(without_value());
      // Differences leave an empty base empty, so the whole run is skipped without building a
      // prism. `walk.chain` holds only the nodes above the run, and the evaluation continues with
      // those.
      if (!has_vertices(value->first)) {
        Steps steps;
        steps.mesh = std::move(value->first);
        steps.failed = value->second;
        steps.remaining = std::move(await->walk.chain);
        steps.depth = await->walk.depth;
        push(Frame{ApplySteps{std::move(steps)}});
        return {};
      }
      Batch batch;
      batch.walk = std::move(await->walk);
      batch.half_spaces = std::move(await->half_spaces);
      batch.saved = await->saved;
      batch.base = std::move(value->first);
      batch.prisms.reserve(batch.half_spaces.size());
      push(Frame{BatchLower{std::move(batch)}});
      return {};
    }
    return std::unexpected(out_of_order());
  }

  // Runs bookkeeping until the top frame is a real step or the stack is empty, so that `next`
  // gives the caller a useful answer.
  std::expected<void, Error> run_controls(BooleanClippingProcessor& processor) {
    while (!m.stack_.empty() && is_control(m.stack_.back())) {
      if (auto done = control(pop(), processor); !done) return done;
    }
    return {};
  }

  // ---- sourcing ----

  // A polygonal bounded half-space run starting at the walk's current node: its half-spaces,
  // innermost first, and the entity the search stopped at.
  std::pair<std::vector<DecodedEntity>, DecodedEntity> batch_run(const DecodedEntity& start,
                                                                 core::EntityDecoder& decoder) {
    std::vector<DecodedEntity> half_spaces;
    // Stops the search on a looping chain, which would otherwise run until the half-space budget
    // is used up.
    core::IdHashSet seen;
    DecodedEntity node = start;
    // Cannot wrap below zero: the caller checks that the total is under the limit, and the run is
    // cut off at `room`. With a limit of L and n already counted, at most L - n more are taken.
    const std::uint64_t room = BooleanMachine::kBatchHalfSpaceLimit - m.batch_half_spaces_;
    for (;;) {
      if (!seen.insert(node.id).second || !is_boolean_result(node.ifc_type)) break;
      const auto op = node_operator(node);
      if (!std::holds_alternative<BoolOp>(op) || std::get<BoolOp>(op) != BoolOp::Difference) break;
      if (half_spaces.size() >= room) break;
      auto second = referenced(decoder, node, 2);
      // Anything but a readable polygonal bounded half-space ends the run here. Errors are not
      // reported, because this node is then evaluated in the ordinary way and meets them again.
      if (!second || !*second || (*second)->ifc_type.kind() != Kind::IfcPolygonalBoundedHalfSpace) break;
      half_spaces.push_back(std::move(**second));
      auto first = referenced(decoder, node, 1);
      if (!first || !*first) break;
      node = std::move(**first);
    }
    // Counts half-spaces looked at, even if the run turns out too short to batch. This bounds the
    // total cost of rescanning a long chain that is tried again from each lower node after a batch
    // is abandoned.
    m.batch_half_spaces_ += half_spaces.size();
    // They were gathered from the outside in, while the nodes apply from the inside out.
    std::reverse(half_spaces.begin(), half_spaces.end());
    return {std::move(half_spaces), std::move(node)};
  }

  std::expected<void, Error> source_frame(Frame frame, BooleanClippingProcessor& processor,
                                          core::EntityDecoder& decoder) {
    const core::IfcSchema& schema = processor.schema_tables();
    if (auto* csg = std::get_if<CsgSolidNode>(&frame.v)) {
      if (csg->enter_path) {
        if (auto entered = enter_path(csg->entity.id); !entered) return entered;
      }
      auto root = processors::resolve_tree_root(csg->entity, decoder);
      if (!root) return std::unexpected(std::move(root.error()));
      // The boolean root gets its own BooleanNode frame, which enters the path under its own id,
      // separately from the solid's.
      if (is_boolean_result(root->ifc_type)) {
        push(Frame{BooleanNode{std::move(*root), csg->depth}});
        return {};
      }
      auto mesh = processors::primitive_root_mesh(*root, decoder, schema, m.quality_);
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      set_value(std::move(*mesh), false);
      return {};
    }
    if (auto* request = std::get_if<OperandRequest>(&frame.v)) {
      const DecodedEntity& entity = request->entity;
      ProcessorHandle leaf = processor_registry::builtin_processor(entity.ifc_type, schema);
      if (!leaf) {
        // An unsupported type does not stop the evaluation. It yields an empty mesh marked as
        // failed, so the later steps know that the reason is already on record.
        record(processor, request->op,
               BoolFailureReason::with_text(BoolFailureKind::UnsupportedOperand, std::string(entity.ifc_type.name())));
        set_value(Mesh{}, true);
        return {};
      }
      const Kind kind = entity.ifc_type.kind();
      const bool voids = kind == Kind::IfcAdvancedBrepWithVoids || kind == Kind::IfcFacetedBrepWithVoids;
      // Only second operands are cached. A chain's base is wanted as an owned mesh, so sharing
      // would cost a clone, and the result for a brep with voids depends on the operator and can
      // carry a failure.
      const bool keep = request->op != BoolOp::Unknown && !voids;
      if (keep) {
        if (const auto it = m.operands_.find(entity.id); it != m.operands_.end()) {
          set_shared_value(it->second, false);
          return {};
        }
      }
      auto mesh = leaf->process(entity, decoder, schema, m.quality_);
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      if (keep) {
        auto shared = std::make_shared<const Mesh>(std::move(*mesh));
        // Counts vertex positions, normals and indices, the bulk of what the cache holds in
        // memory.
        const std::size_t bytes = (shared->positions.size() + shared->normals.size()) * sizeof(float) +
                                  shared->indices.size() * sizeof(std::uint32_t);
        // operand_bytes_ grows only when a mesh fits, so the subtraction stays at zero or above. A
        // mesh that does not fit is still used for this step but is built again next time.
        if (bytes <= BooleanMachine::kOperandCacheBytes - m.operand_bytes_) {
          m.operand_bytes_ += bytes;
          m.operands_.emplace(entity.id, shared);
        }
        set_shared_value(std::move(shared), false);
        return {};
      }
      // As a chain's base, where the operator is Unknown, such a brep keeps the mesh its processor
      // returned; only second operands go through without_voids.
      if (request->op != BoolOp::Unknown &&
          (kind == Kind::IfcAdvancedBrepWithVoids || kind == Kind::IfcFacetedBrepWithVoids)) {
        const IfcType base(kind == Kind::IfcAdvancedBrepWithVoids ? Kind::IfcAdvancedBrep : Kind::IfcFacetedBrep);
        auto outer = processors::without_voids(processor, base, request->op, entity, std::move(*mesh), decoder,
                                               m.quality_);
        if (!outer) return std::unexpected(std::move(outer.error()));
        set_value(std::move(outer->mesh), outer->failure_recorded);
        return {};
      }
      set_value(std::move(*mesh), false);
      return {};
    }
    if (auto* walk_frame = std::get_if<WalkChain>(&frame.v)) {
      Walk& walk = walk_frame->walk;
      if (!walk.seen.insert(walk.current.id).second) {
        return std::unexpected(Error::geometry(fmt::format("cyclic boolean FirstOperand chain at #{}", walk.current.id)));
      }
      if (!is_boolean_result(walk.current.ifc_type)) {
        // Copied rather than moved, because the walk that holds it is moved into the await frame
        // and keeps it as its current node.
        DecodedEntity base = walk.current;
        const std::uint32_t depth = walk.depth;
        // The await frame goes first so that the request lies on top and completes before it.
        push(Frame{AwaitChainBase{std::move(walk)}});
        push(Frame{OperandRequest{std::move(base), depth, BoolOp::Unknown}});
        return {};
      }
      const auto op = node_operator(walk.current);
      if (std::holds_alternative<BoolOp>(op) && std::get<BoolOp>(op) == BoolOp::Difference &&
          m.batch_half_spaces_ < BooleanMachine::kBatchHalfSpaceLimit) {
        auto [half_spaces, base] = batch_run(walk.current, decoder);
        // A single half-space gains nothing from a batch and takes the ordinary path, as does
        // everything when the budget is spent.
        if (half_spaces.size() >= 2) {
          const std::uint32_t depth = walk.depth;
          // Taken before the base is meshed, so that abandoning the batch also drops the base's
          // records; the base is evaluated again afterwards.
          const std::size_t saved = failure_count(processor);
          push(Frame{AwaitBatchBase{std::move(walk), std::move(half_spaces), saved}});
          push(Frame{OperandRequest{std::move(base), depth, BoolOp::Unknown}});
          return {};
        }
      }
      return next_first(std::move(walk), decoder);
    }
    if (auto* apply = std::get_if<ApplySteps>(&frame.v)) {
      return apply_steps(std::move(apply->steps), processor, decoder);
    }
    if (auto* await = std::get_if<AwaitSecondOperand>(&frame.v)) {
      auto value = take_shared_value();
      if (!value) return std::unexpected(without_value());
      push(Frame{SolidBooleanStep{decoder.length_unit_scale(), m.quality_, await->op, processor.skip_small_cuts(),
                                  std::move(await->steps), std::move(await->base), std::move(value->first),
                                  value->second}});
      return {};
    }
    if (auto* lower = std::get_if<LowerPrismStep>(&frame.v)) {
      auto prism = BoundedPrismPlan::lower(processor, lower->operand, decoder, m.quality_);
      // Three outcomes are kept apart: a plan that is successfully absent leaves the host
      // unchanged, an error goes on with an empty plan and ends in the plane clip, and a plan
      // leads to the prism cut.
      if (prism && !*prism) {
        applied(std::move(lower->steps), std::move(lower->base), false);
        return {};
      }
      std::optional<BoundedPrismPlan> plan;
      if (prism) plan = std::move(**prism);
      push(Frame{PrismCutStep{std::move(lower->steps), std::move(lower->base), std::move(plan),
                              std::move(lower->plan), std::move(lower->operand), decoder.length_unit_scale()}});
      return {};
    }
    if (auto* batch_lower = std::get_if<BatchLower>(&frame.v)) {
      Batch& batch = batch_lower->batch;
      const std::size_t index = batch.prisms.size();
      if (index >= batch.half_spaces.size()) return std::unexpected(out_of_order());
      auto plan = HalfSpacePlan::lower(batch.half_spaces[index], decoder);
      // One half-space that cannot be lowered abandons the whole batch; the node-by-node path then
      // deals with each half-space and records what is wrong with it.
      if (!plan) {
        defer(std::move(batch), processor);
        return {};
      }
      auto prism = BoundedPrismPlan::lower(processor, batch.half_spaces[index], decoder, m.quality_);
      if (!prism || !*prism) {
        defer(std::move(batch), processor);
        return {};
      }
      const double unit_scale = decoder.length_unit_scale();
      // Building the prism is numerical work, so the batch alternates between BatchLower and
      // BatchPrism, once for each half-space.
      push(Frame{BatchPrism{std::move(batch), std::move(**prism), std::move(*plan), unit_scale}});
      return {};
    }
    if (auto* resume = std::get_if<ResumeWalk>(&frame.v)) {
      return next_first(std::move(resume->walk), decoder);
    }
    return std::unexpected(out_of_order());
  }

  std::expected<void, Error> apply_steps(Steps steps, BooleanClippingProcessor& processor,
                                         core::EntityDecoder& decoder) {
    // The chain is finished: its mesh becomes the value that the awaiting frame below, or
    // `finish`, takes.
    if (steps.remaining.empty()) {
      set_value(std::move(steps.mesh), steps.failed);
      return {};
    }
    DecodedEntity node = std::move(steps.remaining.back());
    steps.remaining.pop_back();
    const auto op = node_operator(node);
    // Subtracting from or intersecting with nothing gives nothing, so such nodes are passed over
    // without meshing their second operand.
    if (!has_vertices(steps.mesh) && std::holds_alternative<BoolOp>(op)) {
      const BoolOp o = std::get<BoolOp>(op);
      if (o == BoolOp::Difference || o == BoolOp::Intersection) {
        push(Frame{ApplySteps{std::move(steps)}});
        return {};
      }
      // A union can still produce a mesh from its second operand, so it goes on. The empty host is
      // recorded only if nothing has explained it yet.
      if (!steps.failed) record(processor, BoolOp::Union, BoolFailureReason::of(BoolFailureKind::EmptyOperand));
      steps.failed = true;
    }
    if (const auto* text = std::get_if<std::string>(&op)) {
      record(processor, BoolOp::Unknown, BoolFailureReason::with_text(BoolFailureKind::UnknownBooleanOperator, *text));
      // The mesh is moved out before `steps` is handed over, and then passed back unchanged: a
      // node with an unreadable operator has no effect.
      Mesh mesh = std::move(steps.mesh);
      applied(std::move(steps), std::move(mesh), false);
      return {};
    }
    const BoolOp o = std::get<BoolOp>(op);
    std::optional<DecodedEntity> operand;
    if (node.size() >= 3) {
      auto second = referenced(decoder, node, 2);
      // A record that fails to decode is treated like a missing one; the error is dropped here and
      // an empty operand is recorded below.
      if (second && *second) operand = std::move(**second);
    }
    if (!operand) {
      record(processor, o, BoolFailureReason::of(BoolFailureKind::EmptyOperand));
      // Intersecting with a missing operand leaves nothing, marked as already recorded. A
      // difference or union keeps the host as it is.
      if (o == BoolOp::Intersection) {
        applied(std::move(steps), Mesh{}, true);
      } else {
        Mesh mesh = std::move(steps.mesh);
        applied(std::move(steps), std::move(mesh), false);
      }
      return {};
    }
    const Kind kind = operand->ifc_type.kind();
    // Only differences take the plane shortcut. A half-space in a union or intersection goes
    // through the general operand request below.
    if (o == BoolOp::Difference &&
        (kind == Kind::IfcPolygonalBoundedHalfSpace || operand->ifc_type.is_subtype_of(IfcType::IfcHalfSpaceSolid))) {
      auto plan = processors::half_space_plane_or_record(processor, *operand, decoder);
      Mesh base = std::move(steps.mesh);
      // The helper has already recorded why no plane was found, so the host simply passes on
      // unchanged.
      if (!plan) {
        applied(std::move(steps), std::move(base), false);
      } else if (kind == Kind::IfcPolygonalBoundedHalfSpace) {
        push(Frame{PolygonalHalfSpaceStep{std::move(steps), std::move(base), std::move(*operand), std::move(*plan)}});
      } else {
        push(Frame{HalfSpaceClipStep{std::move(steps), std::move(base), std::move(*operand), std::move(*plan)}});
      }
      return {};
    }
    Mesh base = std::move(steps.mesh);
    const std::uint32_t depth = steps.depth;
    push(Frame{AwaitSecondOperand{std::move(steps), std::move(base), o}});
    // The operator travels with the request because it decides on caching, on the handling of
    // voids and on how an unsupported type is recorded.
    push(Frame{OperandRequest{std::move(*operand), depth, o}});
    return {};
  }

  // ---- numerical ----

  // The plane clip of a half-space, keeping the host when the cut would empty it along one of its
  // own faces.
  std::expected<Mesh, Error> clip_half_space(BooleanClippingProcessor& processor, const Mesh& base,
                                             const HalfSpacePlan& plan) {
    auto clipped = plan.clip(base);
    if (!clipped) return std::unexpected(std::move(clipped.error()));
    if (processors::cut_emptied_host(base, *clipped, plan.point, plan.normal)) {
      record(processor, BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::DifferenceEmptiedHost));
      return base;
    }
    return std::move(*clipped);
  }

  std::expected<void, Error> numerical_frame(Frame frame, BooleanClippingProcessor& processor) {
    if (auto* solid = std::get_if<SolidBooleanStep>(&frame.v)) {
      processors::SolidBooleanPlan plan{solid->unit_scale, solid->quality.level(), solid->op, solid->skip_small_cuts};
      // Taken out of the steps so that the plan can both read the known bounds and replace them
      // through the pointer; whatever it leaves there goes back in with the result.
      std::optional<std::array<float, 6>> box = std::exchange(solid->steps.box, std::nullopt);
      auto result = plan.evaluate(processor, std::move(solid->base), *solid->operand, solid->operand_failed, &box);
      if (!result) return std::unexpected(std::move(result.error()));
      applied(std::move(solid->steps), std::move(result->mesh), result->failure_recorded, box);
      return {};
    }
    if (auto* clip = std::get_if<HalfSpaceClipStep>(&frame.v)) {
      auto kept = clip_half_space(processor, clip->base, clip->plan);
      if (!kept) return std::unexpected(std::move(kept.error()));
      applied(std::move(clip->steps), std::move(*kept), false);
      return {};
    }
    if (auto* poly = std::get_if<PolygonalHalfSpaceStep>(&frame.v)) {
      if (processors::polygonal_prism::host_stays_on_kept_side(poly->base, poly->plan.point, poly->plan.normal,
                                                               poly->plan.agreement)) {
        applied(std::move(poly->steps), std::move(poly->base), false);
        return {};
      }
      push(Frame{LowerPrismStep{std::move(poly->steps), std::move(poly->base), std::move(poly->operand),
                                std::move(poly->plan)}});
      return {};
    }
    if (auto* cut = std::get_if<PrismCutStep>(&frame.v)) return prism_cut(std::move(*cut), processor);
    if (auto* batch_prism = std::get_if<BatchPrism>(&frame.v)) {
      Batch& batch = batch_prism->batch;
      // The unit scale is read while the decoder is at hand and kept on the batch for cut_batch,
      // which has none.
      batch.unit_scale = batch_prism->unit_scale;
      auto prism = batch_prism->prism.build_mesh(batch.base, batch_prism->plan);
      if (!prism || !has_vertices(*prism)) {
        defer(std::move(batch), processor);
        return {};
      }
      batch.prisms.push_back(std::move(*prism));
      // Back to sourcing while half-spaces remain. For a run of three, the first two prisms lead
      // to BatchLower and the third to BatchCut.
      if (batch.prisms.size() == batch.half_spaces.size()) {
        push(Frame{BatchCut{std::move(batch)}});
      } else {
        push(Frame{BatchLower{std::move(batch)}});
      }
      return {};
    }
    if (auto* batch_cut = std::get_if<BatchCut>(&frame.v)) return cut_batch(std::move(batch_cut->batch), processor);
    return std::unexpected(out_of_order());
  }

  // Subtracts one bounded prism, with the unbounded plane clip as the way out. The order of the
  // checks matters, because the fallback removes everything beyond the plane and not just the part
  // inside the boundary.
  std::expected<void, Error> prism_cut(PrismCutStep cut, BooleanClippingProcessor& processor) {
    // Captures `cut` by reference, so it may be called only while its base, plan and steps have
    // not been moved away.
    const auto fallback = [&]() -> std::expected<void, Error> {
      record(processor, BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::PolygonalBoundedHalfSpaceFallback));
      auto kept = clip_half_space(processor, cut.base, cut.plan);
      if (!kept) return std::unexpected(std::move(kept.error()));
      applied(std::move(cut.steps), std::move(*kept), false);
      return {};
    };
    if (!cut.prism) return fallback();
    auto prism = cut.prism->build_mesh(cut.base, cut.plan);
    if (!prism || !has_vertices(*prism)) return fallback();
    csg::ClippingProcessor clipper(cut.unit_scale);
    clipper.set_epsilon(1e-6);
    auto result = BooleanClippingProcessor::subtract_checked(clipper, cut.base, *prism);
    // Read before move_records, which takes the clipper's failures away.
    const bool gate_rejected = clipper.has_accept_gate_rejection_since(0);
    // The records are passed on whether or not the cut gave a mesh, so a fallback appears after
    // the failures that led to it.
    move_records(processor, clipper);
    if (result) {
      // The guard compares the result with the host, so the host is passed by reference and stays
      // intact until then.
      Mesh guarded = processor.guard_against_full_host_removal(cut.base, std::move(*result), cut.plan.point,
                                                               cut.plan.normal);
      applied(std::move(cut.steps), std::move(guarded), false);
      return {};
    }
    // In a longer chain a cut turned down by the acceptance gate leaves the host as it was. A
    // chain of one node goes on to the plane clip instead.
    if (!cut.steps.single && gate_rejected) {
      applied(std::move(cut.steps), std::move(cut.base), false);
      return {};
    }
    return fallback();
  }

  // The exact union of the prisms, consolidated; the pairwise union when the exact one gives
  // nothing; none when neither gives a mesh with vertices.
  static std::optional<Mesh> cutter_union(csg::ClippingProcessor& clipper, const std::vector<Mesh>& prisms,
                                          double unit_scale, bool retry, bool fallback) {
    Mesh u = csg::consolidate_coplanar_with_unit_scale(kernel::nary_union::arrange(prisms, retry), unit_scale);
    if (has_vertices(u)) return u;
    // The retry asks for the exact union alone, so it gives up here rather than take the pairwise
    // one.
    if (!fallback) return std::nullopt;
    Mesh pairwise = clipper.union_meshes(prisms);
    if (!has_vertices(pairwise)) return std::nullopt;
    return pairwise;
  }

  // Replaces one subtraction per node with a single subtraction of all prisms joined together. The
  // trial cuts made first give a limit on the removed volume and a box, and the joint result is
  // checked against them; when it cannot be obtained or trusted, the walk resumes node by node.
  std::expected<void, Error> cut_batch(Batch batch, BooleanClippingProcessor& processor) {
    csg::ClippingProcessor clipper(batch.unit_scale);
    clipper.set_epsilon(1e-6);
    // 1. The removal bound about the centre of the base's box.
    Box base_box;
    base_box.widen(batch.base);
    Vec3d centre{0.0, 0.0, 0.0};
    if (base_box.any) {
      // Volumes are measured about this centre to keep the numbers small for geometry far from the
      // origin. Bounds of 2 and 6 on an axis give 4.
      for (std::size_t a = 0; a < 3; ++a) centre[a] = (base_box.lo[a] + base_box.hi[a]) * 0.5;
    }
    processors::polygonal_removal::RemovalBound bound;
    bound.centre = centre;
    bound.base_volume = std::abs(mesh_check::volume::signed_volume_about(batch.base, centre));
    // Without a finite, positive base volume the removed amounts mean nothing, and the retry below
    // is then not attempted.
    bound.enabled = std::isfinite(bound.base_volume) && bound.base_volume > 0.0;
    bound.limit = 0.0;
    // 2. One trial cut per prism; the reference box grows by each result.
    Box reference;
    for (const Mesh& prism : batch.prisms) {
      // Failures from here on belong to this prism's trial alone.
      const std::size_t mark = clipper.failures().size();
      auto trial = BooleanClippingProcessor::subtract_checked(clipper, batch.base, prism);
      // If even one prism cannot be subtracted by itself, the batch is abandoned; the clipper's
      // records are discarded with it.
      if (!trial) {
        (void)clipper.take_failures();
        defer(std::move(batch), processor);
        return {};
      }
      // The trial gave a mesh but also recorded failures, so its removed volume is not counted.
      // The sum would then be incomplete, and the bound is switched off.
      if (clipper.failures().size() > mark) {
        clipper.truncate_failures(mark);
        bound.enabled = false;
      } else {
        const double removed =
            bound.base_volume - std::abs(mesh_check::volume::signed_volume_about(*trial, centre));
        if (!std::isfinite(removed)) bound.enabled = false;
        // Together the prisms cannot remove more than the sum of what each removes alone. Two cuts
        // that each take 3 from a base of 10 give a limit of 6, less in truth if they overlap.
        bound.limit += removed;
      }
      // The joint result lies inside every single trial result, so a correct one cannot reach
      // beyond the box grown from them.
      reference.widen(*trial);
    }
    if (!std::isfinite(bound.limit)) bound.enabled = false;
    (void)clipper.take_failures();
    // 3 and 4. The cutter union, or the node-by-node path.
    auto u = cutter_union(clipper, batch.prisms, batch.unit_scale, false, true);
    if (!u) {
      // Not the same as `defer`: old records are dropped first, then the clipper's failures and
      // the missing union are added, so these survive while the nodes are applied one by one.
      truncate_failures(processor, batch.saved);
      move_records(processor, clipper);
      record(processor, BoolOp::Union, BoolFailureReason::of(BoolFailureKind::CutterUnionUnavailable));
      push(Frame{ResumeWalk{std::move(batch.walk)}});
      return {};
    }
    // 5 and 6. The subtraction, retried with the exact union's retry option under the bound.
    auto r = BooleanClippingProcessor::subtract_checked(clipper, batch.base, *u);
    // Taken now so that the retry's failures can be told apart from the first attempt's.
    auto f = clipper.take_failures();
    // A second try is worth making if there was no result or a failure was recorded, but only with
    // a volume bound to judge it by.
    if ((!r || !f.empty()) && bound.enabled) {
      if (auto u2 = cutter_union(clipper, batch.prisms, batch.unit_scale, true, false)) {
        auto r2 = BooleanClippingProcessor::subtract_checked(clipper, batch.base, *u2);
        auto f2 = clipper.take_failures();
        // The retry wins only if it gives a mesh, stays within the bound and records nothing.
        // Otherwise the first result stands, along with its failures.
        if (r2 && bound.allows(*r2) && f2.empty()) {
          r = std::move(r2);
          f.clear();
        }
      }
    }
    // 7 and 8. Accepted only inside the reference box widened by the tolerance.
    if (!r) {
      defer(std::move(batch), processor);
      return {};
    }
    float diagonal = 0.0F;
    if (reference.any) {
      float sum = 0.0F;
      for (std::size_t a = 0; a < 3; ++a) {
        const float d = static_cast<float>(reference.hi[a]) - static_cast<float>(reference.lo[a]);
        sum += d * d;
      }
      diagonal = std::sqrt(sum);
    }
    // A thousandth of the reference diagonal, but at least 0.0001 model units. A diagonal of 5
    // gives 0.005; one of 0.05 would give 0.00005 and is raised to the floor.
    const float tolerance = std::max(0.001F * diagonal, 1e-4F);
    Box result_box;
    result_box.widen(*r);
    bool inside = true;
    // A result without vertices has no box to test and is accepted: the prisms together may remove
    // the whole base.
    if (result_box.any) {
      for (std::size_t a = 0; a < 3; ++a) {
        const float lo = static_cast<float>(reference.lo[a]) - tolerance;
        const float hi = static_cast<float>(reference.hi[a]) + tolerance;
        // Written as negated comparisons so that a NaN bound fails the test. An untouched
        // reference box has infinite inverted bounds and rejects any finite result too.
        if (!(static_cast<float>(result_box.lo[a]) >= lo) || !(static_cast<float>(result_box.hi[a]) <= hi)) {
          inside = false;
        }
      }
    }
    if (!inside) {
      defer(std::move(batch), processor);
      return {};
    }
    // 9. The run's nodes are applied; the chain above the run goes on.
    for (auto& failure : f) processor.failures().records().push_back(std::move(failure));
    Steps steps;
    steps.mesh = std::move(*r);
    // The run's own nodes are not in this chain, since the walk stopped at the first of them, so
    // none of them is applied twice.
    steps.remaining = std::move(batch.walk.chain);
    steps.depth = batch.walk.depth;
    push(Frame{ApplySteps{std::move(steps)}});
    return {};
  }
};

BooleanMachine::BooleanMachine(const core::DecodedEntity& item, TessellationQuality quality) : quality_(quality) {
  // The starting solid does not enter the path itself, while a boolean item does so as soon as its
  // frame is handled.
  if (item.ifc_type.kind() == Kind::IfcCsgSolid) {
    stack_.push_back(Frame{CsgSolidNode{item, 0, false}});
  } else {
    stack_.push_back(Frame{BooleanNode{item, 0}});
  }
}

// Frame is completed only in this file, so the members that move or destroy the stack are defined
// here.
BooleanMachine::BooleanMachine(BooleanMachine&&) noexcept = default;
BooleanMachine& BooleanMachine::operator=(BooleanMachine&&) noexcept = default;
BooleanMachine::~BooleanMachine() = default;

// Looks at the top frame only. A control frame on top counts as Source, and `source` accepts it.
BooleanMachine::Next BooleanMachine::next() const noexcept {
  if (stack_.empty()) return Next::Finish;
  return is_numerical(stack_.back()) ? Next::Numerical : Next::Source;
}

std::size_t BooleanMachine::depth_of_stack() const noexcept { return stack_.size(); }

std::optional<std::size_t> BooleanMachine::batch_failure_mark() const noexcept {
  // Goes from the bottom of the stack, so with nested batches the outermost one answers; its mark
  // was taken first and covers the records of those inside it.
  for (const Frame& frame : stack_) {
    if (is_batch(frame)) return batch_saved(frame);
  }
  return std::nullopt;
}

std::expected<void, Error> BooleanMachine::source(BooleanClippingProcessor& processor, core::EntityDecoder& decoder) {
  // Checked before popping, so a call in the wrong phase leaves the stack untouched.
  if (stack_.empty() || is_numerical(stack_.back())) return std::unexpected(out_of_order());
  MachineAccess access{*this};
  Frame frame = access.pop();
  auto done = is_control(frame) ? access.control(std::move(frame), processor)
                                : access.source_frame(std::move(frame), processor, decoder);
  if (!done) return done;
  return access.run_controls(processor);
}

// Takes no decoder, which is what allows this phase to run apart from reading the model.
std::expected<void, Error> BooleanMachine::numerical(BooleanClippingProcessor& processor) {
  if (stack_.empty() || !is_numerical(stack_.back())) return std::unexpected(out_of_order());
  MachineAccess access{*this};
  auto done = access.numerical_frame(access.pop(), processor);
  if (!done) return done;
  return access.run_controls(processor);
}

Result<Mesh> BooleanMachine::finish() {
  if (!stack_.empty()) return std::unexpected(out_of_order());
  if (shared_value_) value_ = std::exchange(shared_value_, nullptr)->clone();
  if (!value_) return std::unexpected(without_value());
  Mesh mesh = std::move(*value_);
  // Clears the slot, so a second call reports a missing value instead of returning a moved-from
  // mesh.
  value_.reset();
  value_failed_ = false;
  return mesh;
}

// Takes the machine by value and runs it to the end, switching between the two phases as `next`
// directs.
Result<Mesh> BooleanMachine::drain(BooleanMachine machine, BooleanClippingProcessor& processor,
                                   core::EntityDecoder& decoder) {
  while (!machine.stack_.empty()) {
    auto step = machine.next() == Next::Numerical ? machine.numerical(processor) : machine.source(processor, decoder);
    if (!step) {
      // A stop can arrive in the middle of a batch, whose records are still provisional, so they
      // are cut back to the mark. Other errors leave the records in place.
      if (step.error().is_stop()) {
        if (auto mark = machine.batch_failure_mark()) truncate_failures(processor, *mark);
      }
      return std::unexpected(std::move(step.error()));
    }
  }
  return machine.finish();
}

}  // namespace korvo::geometry::program
