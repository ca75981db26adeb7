// The boolean operand machine: evaluates the operand tree of an IFCBOOLEANRESULT,
// IFCBOOLEANCLIPPINGRESULT or IFCCSGSOLID into one mesh without recursion on the call stack.
//
// Every pending piece of work is a frame on an explicit stack; a finished operand leaves its mesh in
// one value register, from which the frame below takes it. The walk is bounded by the path length
// (64 ids), the node visits (1024 boolean nodes entered), the nesting depth (10) and the number of
// FirstOperand chain nodes applied (1,048,576), and refuses cycles, so no input can exhaust the
// thread's stack or run without end. A machine is stepped until its stack is empty and finished once;
// dropping it at any point releases everything it holds without recursion.
//
// Steps are of two kinds a driver can tell apart: sourcing steps (decoding operands, walking chains,
// meshing leaf operands through their item processors) and numerical steps (mesh booleans, plane
// clips, prism cuts). Control bookkeeping runs at the end of each step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry::processors {
class BooleanClippingProcessor;
}

namespace korvo::geometry::program {

namespace machine {
struct Frame;
}  // namespace machine

class BooleanMachine {
 public:
  static constexpr std::uint32_t kPathLimit = 64;
  static constexpr std::uint32_t kVisitLimit = 1024;
  static constexpr std::uint32_t kDepthLimit = 10;
  // Chain nodes applied in all (a shared chain re-walked from many visits costs each time).
  static constexpr std::uint64_t kChainNodeLimit = std::uint64_t{1} << 20;
  // Half-spaces gathered by all batch-run searches; past it nodes are applied one by one.
  static constexpr std::uint64_t kBatchHalfSpaceLimit = 1024;
  // Bytes of leaf operand meshes kept for the nodes that name the same operand again.
  static constexpr std::size_t kOperandCacheBytes = std::size_t{64} << 20;

  // A machine with one frame: a CSG solid node for an IFCCSGSOLID, else a boolean node.
  BooleanMachine(const core::DecodedEntity& item, TessellationQuality quality);
  BooleanMachine(BooleanMachine&& other) noexcept;
  BooleanMachine& operator=(BooleanMachine&& other) noexcept;
  BooleanMachine(const BooleanMachine&) = delete;
  BooleanMachine& operator=(const BooleanMachine&) = delete;
  ~BooleanMachine();

  enum class Next : std::uint8_t { Finish, Source, Numerical };
  // Finish with an empty stack, Numerical when the top frame is a numerical kind, else Source.
  [[nodiscard]] Next next() const noexcept;
  // The request kind a stepwise driver announces: 2 for a numerical step, 0 otherwise.
  [[nodiscard]] std::uint8_t request_kind() const noexcept { return next() == Next::Numerical ? 2 : 0; }

  // Runs the machine to its end; failures recorded along the way stay in the processor's list
  // (except those of a batch abandoned by a resource stop).
  [[nodiscard]] static Result<Mesh> drain(BooleanMachine machine, processors::BooleanClippingProcessor& processor,
                                          core::EntityDecoder& decoder);

  // One sourcing step, then the pending control steps.
  [[nodiscard]] std::expected<void, Error> source(processors::BooleanClippingProcessor& processor,
                                                  core::EntityDecoder& decoder);
  // One numerical step, then the pending control steps.
  [[nodiscard]] std::expected<void, Error> numerical(processors::BooleanClippingProcessor& processor);
  // The value register's mesh once the stack is empty.
  [[nodiscard]] Result<Mesh> finish();

  // The failure count saved by the lowest pending batch frame, which a resource stop rolls back to.
  [[nodiscard]] std::optional<std::size_t> batch_failure_mark() const noexcept;

  [[nodiscard]] std::size_t depth_of_stack() const noexcept;
  [[nodiscard]] std::uint32_t visits() const noexcept { return visits_; }

 private:
  friend struct MachineAccess;
  std::vector<machine::Frame> stack_;
  std::optional<Mesh> value_;
  std::shared_ptr<const Mesh> shared_value_;  // a kept leaf operand in the value register
  bool value_failed_ = false;
  // Second operands that are leaf items, meshed once for every node of the tree that names them:
  // a chain of n nodes subtracting one large operand must not mesh it n times.
  core::IdHashMap<std::shared_ptr<const Mesh>> operands_;
  std::size_t operand_bytes_ = 0;
  core::IdHashSet path_;  // ids of the nodes from the root to the current frame
  std::uint32_t visits_ = 0;
  std::uint64_t chain_nodes_ = 0;
  std::uint64_t batch_half_spaces_ = 0;
  TessellationQuality quality_;
};

}  // namespace korvo::geometry::program
