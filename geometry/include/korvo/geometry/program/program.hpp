// GeometryProgram: the request/reply interpreter of one product (or one representation map, or one
// opening's child geometry) around one root control.
//
// Stepwise use:
//   1. request: a request, finished (take the output), or a refusal (stop);
//   2. optionally other work between steps (budgets, cancellation): the program borrows nothing;
//   3. execute with that request and the job's router and decoder;
//   4. accept with that reply and the same router; back to 1.
// Skipping, repeating or swapping steps is refused with a ProgramError, as is a change of the
// router's or the decoder's execution owner between steps. `run` does all of it in one call (and
// drives a fresh product, void, layer or styled root directly, without the bookkeeping).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/program/outputs.hpp"
#include "korvo/geometry/program/protocol.hpp"
#include "korvo/geometry/program/replies.hpp"
#include "korvo/geometry/texture_map.hpp"

namespace korvo::geometry::program {

// A reply with the request it answers.
struct ProgramReply {
  ReplyValue value;
  ProgramRequest request;
};

// A reply the program refused, with the reason; whoever receives it owns it.
struct RejectedProgramReply {
  ProgramReply reply;
  ProgramError error;
};

// What a finished program yields: one mesh (item or cache root), a mapping output, a product output
// (product, void or styled root) or layers.
struct Output {
  struct Layers {
    std::vector<SubMesh> sub_meshes;
  };
  std::variant<Mesh, MappingOutput, ProductOutput, Layers> value;
};

class GeometryProgram {
 public:
  using Root = std::variant<ItemControl, CacheControl, MappingControl, ProductControl, VoidControl, LayerControl,
                            StyledControl>;
  enum class State : std::uint8_t { Requested = 0, Executed = 1, Idle = 2 };

  // An idle program with a fresh id around the root.
  explicit GeometryProgram(Root root);
  GeometryProgram(GeometryProgram&&) noexcept = default;
  GeometryProgram& operator=(GeometryProgram&&) noexcept = default;

  // The mapping root over one representation map of the product's type.
  [[nodiscard]] static GeometryProgram type_map_for_product(core::DecodedEntity representation_map,
                                                            const texture::TextureIndex* textures, core::DecodedEntity product);

  // The next request, nothing when finished, or a refusal.
  [[nodiscard]] std::expected<std::optional<ProgramRequest>, ProgramError> request();
  [[nodiscard]] std::expected<ProgramReply, ProgramError> execute(const ProgramRequest& request, GeometryRouter& router,
                                                                  core::EntityDecoder& decoder);
  // Nothing when applied; the refused reply otherwise (the program unchanged).
  [[nodiscard]] std::unique_ptr<RejectedProgramReply> accept(ProgramReply reply, GeometryRouter& router);
  // Drives the program to its end; a refusal becomes "geometry program protocol: {error}".
  [[nodiscard]] std::expected<void, Error> run(GeometryRouter& router, core::EntityDecoder& decoder);

  // Finishing (each consumes the program).
  [[nodiscard]] Result<Output> finish_output() &&;
  [[nodiscard]] Result<Mesh> finish() &&;
  [[nodiscard]] Result<std::vector<Mesh>> finish_parts() &&;
  [[nodiscard]] Result<std::vector<SubMesh>> drain_styled(GeometryRouter& router, core::EntityDecoder& decoder) &&;
  [[nodiscard]] Result<std::vector<TypePart>> drain_type_parts(GeometryRouter& router,
                                                              core::EntityDecoder& decoder) &&;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] std::uint64_t sequence() const noexcept { return sequence_; }
  [[nodiscard]] const Root& root() const noexcept { return root_; }
  [[nodiscard]] Root& root() noexcept { return root_; }

 private:
  Root root_;
  ProgramRequest pending_;
  State state_ = State::Idle;
  std::optional<OwnerPair> bound_context_;  // the router's owner at the last execute
  std::optional<OwnerPair> bound_owner_;    // the decoder's owner at the last execute
  std::uint64_t id_ = 0;
  std::uint64_t sequence_ = 0;
  std::optional<Payload> expected_;
};

}  // namespace korvo::geometry::program
