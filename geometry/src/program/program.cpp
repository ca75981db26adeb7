// The geometry program interpreter: the protocol checks around the root control's stage, execute
// and accept, the run loop, and the finishing operations.
#include "korvo/geometry/program/program.hpp"

#include <fmt/format.h>

#include "korvo/geometry/shared_arrays.hpp"
#include "program/router_link.hpp"

namespace korvo::geometry::program {

namespace {

// Used for a request still open, a control that has not finished and a result already taken, so
// all three read the same to the caller.
Error finished_early() { return Error::geometry("geometry program finished before completion"); }

}  // namespace

// The id goes into each request this program issues, next to the sequence number, so that requests
// can be matched to the program and step they belong to.
GeometryProgram::GeometryProgram(Root root) : root_(std::move(root)), id_(next_program_id()) {}

GeometryProgram GeometryProgram::type_map_for_product(core::DecodedEntity representation_map,
                                                      const texture::TextureIndex* textures,
                                                      core::DecodedEntity product) {
  return GeometryProgram(MappingControl::type_map(std::move(representation_map), std::move(product), textures));
}

// Asks the root control for its next step and records it as the one pending request. The answer
// has three forms: an error, an empty optional when the control has finished, or a request to pass
// to execute().
std::expected<std::optional<ProgramRequest>, ProgramError> GeometryProgram::request() {
  // pending_ holds a single request, so a second one before accept() would overwrite what
  // execute() and accept() compare against.
  if (state_ != State::Idle) return std::unexpected(ProgramError::Outstanding);
  // stage() is called through a const reference, and both early returns below come before
  // sequence_, pending_ or state_ change, so the call can be repeated.
  const StageAnswer answer = std::visit([](const auto& control) { return control.stage(); }, root_);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->has_value()) return std::optional<ProgramRequest>{};
  // Counted up before use: a sequence_ of zero keeps meaning that no request was ever issued,
  // which run() tests.
  ++sequence_;
  pending_ = ProgramRequest{id_, sequence_, **answer};
  state_ = State::Requested;
  return std::optional<ProgramRequest>(pending_);
}

// Runs the pending request on the root control. Each refusal before the state change leaves the
// request open for another try. A failure after it does not: the state stays Executed with
// expected_ empty, so request() answers Outstanding, a repeated execute() answers AlreadyExecuted
// and accept() refuses a reply to this request with WrongPayload.
std::expected<ProgramReply, ProgramError> GeometryProgram::execute(const ProgramRequest& request,
                                                                   GeometryRouter& router,
                                                                   core::EntityDecoder& decoder) {
  if (state_ == State::Idle) return std::unexpected(ProgramError::StaleRequest);
  // Repeating the request that has just run is told apart from presenting an older or foreign one.
  if (state_ == State::Executed) {
    return std::unexpected(request == pending_ ? ProgramError::AlreadyExecuted : ProgramError::StaleRequest);
  }
  if (request != pending_) return std::unexpected(ProgramError::StaleRequest);
  const OwnerPair owner = link::decoder_owner(decoder);
  const OwnerPair context = link::router_owner(router);
  // The bound pairs are those recorded by the last execute(). Id and generation must both match,
  // so a decoder or router that was exchanged, or whose generation moved between steps, is
  // refused. The first execute() finds nothing bound and accepts either.
  if (bound_owner_ && *bound_owner_ != owner) return std::unexpected(ProgramError::WrongOwner);
  if (bound_context_ && *bound_context_ != context) return std::unexpected(ProgramError::WrongOwner);
  bound_context_ = context;
  bound_owner_ = owner;
  pending_ = request;
  // Set before the control runs, so that a step which fails halfway cannot be executed a second
  // time.
  state_ = State::Executed;

  std::expected<ReplyValue, ProgramError> reply = std::visit(
      [&](auto& control) -> std::expected<ReplyValue, ProgramError> {
        using T = std::decay_t<decltype(control)>;
        auto r = control.execute(router, decoder);
        if constexpr (std::is_same_v<T, MappingControl>) {
          if (!r) {
            // A mapping refusal is an ordinary answer that accept() must bring back to the
            // control, so it becomes a reply value. Only a protocol error stops here. The null
            // product means nothing is attached to the refusal.
            auto recovered = MappingFailure::recover(std::move(r.error()), nullptr);
            if (!recovered) return std::unexpected(recovered.error());
            return ReplyValue{std::move(*recovered)};
          }
        } else {
          if (!r) return std::unexpected(r.error());
        }
        return ReplyValue{std::move(*r)};
      },
      root_);
  if (!reply) return std::unexpected(reply.error());
  // Only the id has to survive the step. A generation that changed while the control ran is
  // tolerated and bound below, so the next call must present the new one.
  if (link::decoder_owner(decoder).id != owner.id) return std::unexpected(ProgramError::WrongOwner);
  bound_context_ = link::router_owner(router);
  bound_owner_ = link::decoder_owner(decoder);
  // Read before the reply is moved out. accept() compares this tag with the payload it receives.
  expected_ = reply->tag();
  return ProgramReply{std::move(*reply), request};
}

// Feeds an executed reply back to the root control. Null means accepted. Otherwise the reply
// returns to the caller inside the rejection and the program's state is unchanged, so the right
// reply can still follow.
std::unique_ptr<RejectedProgramReply> GeometryProgram::accept(ProgramReply reply, GeometryRouter& router) {
  // Moves the reply out, so a check may call it only as its return value.
  const auto refuse = [&reply](ProgramError e) {
    return std::make_unique<RejectedProgramReply>(RejectedProgramReply{std::move(reply), e});
  };
  // The router must still be in the generation that execute() left it in, since the control goes
  // on working with it below.
  if (bound_context_ && *bound_context_ != link::router_owner(router)) return refuse(ProgramError::WrongOwner);
  if (state_ == State::Idle) return refuse(ProgramError::StaleRequest);
  if (state_ == State::Requested) {
    // A reply to the pending request is too early here, while a reply to another request is stale.
    return refuse(reply.request == pending_ ? ProgramError::NotExecuted : ProgramError::StaleRequest);
  }
  if (reply.request != pending_) return refuse(ProgramError::StaleRequest);
  // expected_ is empty after a failed execute(), which makes this refuse whatever payload comes
  // with the right request.
  if (!expected_ || !(reply.value.tag() == *expected_)) return refuse(ProgramError::WrongPayload);
  // The reply's alternative must sit at the same position as the root's control, otherwise
  // std::get below would throw.
  if (reply.value.value.index() != root_.index()) return refuse(ProgramError::WrongPayload);
  std::visit(
      [&](auto& control) {
        using T = std::decay_t<decltype(control)>;
        // Position of the control's reply among the ReplyValue alternatives, from 0 for
        // ItemControl to 6 for StyledControl. The index check above ties it to the order of Root,
        // so the three orders have to change together.
        constexpr std::size_t kIndex = [] {
          if constexpr (std::is_same_v<T, ItemControl>) return 0;
          else if constexpr (std::is_same_v<T, CacheControl>) return 1;
          else if constexpr (std::is_same_v<T, MappingControl>) return 2;
          else if constexpr (std::is_same_v<T, ProductControl>) return 3;
          else if constexpr (std::is_same_v<T, VoidControl>) return 4;
          else if constexpr (std::is_same_v<T, LayerControl>) return 5;
          else return 6;
        }();
        control.accept(std::get<kIndex>(std::move(reply.value.value)), router);
      },
      root_);
  state_ = State::Idle;
  // Without the reset, a failing next execute() would leave this step's tag behind as if it were
  // its own.
  expected_.reset();
  return nullptr;
}

// Drives the program to completion by one of two routes. A product, void, layer or styled root
// that was never stepped runs directly; other roots, and programs already stepped by hand, go
// through request, execute and accept. The direct route leaves state_ Idle, as finish_output()
// requires.
std::expected<void, Error> GeometryProgram::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  const bool fresh = state_ == State::Idle && sequence_ == 0;
  const bool direct = std::holds_alternative<ProductControl>(root_) || std::holds_alternative<VoidControl>(root_) ||
                      std::holds_alternative<LayerControl>(root_) || std::holds_alternative<StyledControl>(root_);
  if (fresh && direct) {
    const std::uint64_t owner = link::decoder_owner(decoder).id;
    const RunAnswer answer = std::visit(
        [&](auto& control) -> RunAnswer {
          using T = std::decay_t<decltype(control)>;
          if constexpr (std::is_same_v<T, ProductControl> || std::is_same_v<T, VoidControl> ||
                        std::is_same_v<T, LayerControl> || std::is_same_v<T, StyledControl>) {
            return control.run(router, decoder);
          } else {
            // Not reached, because direct excludes these controls; the branch gives the visitor a
            // return for each alternative.
            return std::unexpected(ProgramError::StaleRequest);
          }
        },
        root_);
    if (!answer) return std::unexpected(protocol_error(answer.error()));
    // As in execute(), only the decoder's id must be the same after the run.
    if (link::decoder_owner(decoder).id != owner) return std::unexpected(protocol_error(ProgramError::WrongOwner));
    return {};
  }
  // A program entered with a request still open fails in the first request() with Outstanding, so
  // a step begun by hand must be accepted before calling run().
  for (;;) {
    auto next = request();
    if (!next) return std::unexpected(protocol_error(next.error()));
    if (!next->has_value()) return {};
    auto reply = execute(**next, router, decoder);
    if (!reply) return std::unexpected(protocol_error(reply.error()));
    if (auto rejected = accept(std::move(*reply), router)) return std::unexpected(protocol_error(rejected->error));
  }
}

// Takes the finished control's result and wraps it as an Output. The outer optional of a result
// tells whether there is anything left to take, the inner Result carries the control's own error;
// a second call therefore reports an early finish.
Result<Output> GeometryProgram::finish_output() && {
  if (state_ != State::Idle) return std::unexpected(finished_early());
  return std::visit(
      [](auto& control) -> Result<Output> {
        using T = std::decay_t<decltype(control)>;
        if (!control.finished()) return std::unexpected(finished_early());
        if constexpr (std::is_same_v<T, ItemControl> || std::is_same_v<T, CacheControl>) {
          auto result = control.take_result();
          if (!result) return std::unexpected(finished_early());
          if (!*result) return std::unexpected(std::move(result->error()));
          return Output{std::move(**result)};
        } else if constexpr (std::is_same_v<T, MappingControl>) {
          auto result = control.take_result();
          if (!result) return std::unexpected(finished_early());
          if (!*result) return std::unexpected(std::move(result->error()));
          return Output{std::move(**result)};
        } else if constexpr (std::is_same_v<T, ProductControl> || std::is_same_v<T, VoidControl>) {
          auto result = control.take_result();
          if (!result) return std::unexpected(finished_early());
          if (!*result) return std::unexpected(std::move(result->error()));
          return Output{std::move(**result)};
        } else if constexpr (std::is_same_v<T, StyledControl>) {
          auto result = control.take_result();
          if (!result) return std::unexpected(finished_early());
          if (!*result) return std::unexpected(std::move(result->error()));
          // Styled sub-meshes travel as a product output, which is where drain_styled() looks for
          // them.
          return Output{ProductOutput{ProductOutput::SubMeshes{std::move(**result)}}};
        } else {
          auto outcome = control.take_outcome();
          if (!outcome) return std::unexpected(finished_early());
          if (auto* error = std::get_if<Error>(&outcome->value)) return std::unexpected(std::move(*error));
          if (auto* subs = std::get_if<std::vector<SubMesh>>(&outcome->value)) {
            return Output{Output::Layers{std::move(*subs)}};
          }
          // An outcome that is neither an error nor sub-meshes, such as Declined, counts as
          // success with a default Layers value.
          return Output{Output::Layers{}};
        }
      },
      root_);
}

// The output is taken before its kind is checked, so asking for the wrong kind uses up the result.
Result<Mesh> GeometryProgram::finish() && {
  auto output = std::move(*this).finish_output();
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto* mesh = std::get_if<Mesh>(&output->value)) return std::move(*mesh);
  return std::unexpected(Error::geometry("this program does not complete as one mesh"));
}

Result<std::vector<Mesh>> GeometryProgram::finish_parts() && {
  auto output = std::move(*this).finish_output();
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto* mapping = std::get_if<MappingOutput>(&output->value)) {
    if (auto* parts = std::get_if<MappingOutput::Parts>(&mapping->value)) return std::move(parts->meshes);
  }
  if (auto* product = std::get_if<ProductOutput>(&output->value)) {
    if (auto* parts = std::get_if<ProductOutput::Parts>(&product->value)) return std::move(parts->meshes);
  }
  return std::unexpected(Error::geometry("this program does not complete as frame parts"));
}

// Runs the program and takes its sub-meshes, which can arrive in a mapping output or in a product
// output. A styled root uses the second form.
Result<std::vector<SubMesh>> GeometryProgram::drain_styled(GeometryRouter& router, core::EntityDecoder& decoder) && {
  if (auto ran = run(router, decoder); !ran) return std::unexpected(std::move(ran.error()));
  auto output = std::move(*this).finish_output();
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto* mapping = std::get_if<MappingOutput>(&output->value)) {
    if (auto* subs = std::get_if<MappingOutput::SubMeshes>(&mapping->value)) {
      // Only sub-meshes of a mapping output go through materialize; those of a product output are
      // returned as they are.
      for (SubMesh& sub : subs->sub_meshes) SharedArrays::materialize(sub);
      return std::move(subs->sub_meshes);
    }
  }
  if (auto* product = std::get_if<ProductOutput>(&output->value)) {
    if (auto* subs = std::get_if<ProductOutput::SubMeshes>(&product->value)) return std::move(subs->sub_meshes);
  }
  return std::unexpected(Error::geometry("this program does not complete as sub-meshes"));
}

// Type parts exist only inside a mapping output. A mapping root is not among the direct controls
// of run(), so it is stepped through the request loop here.
Result<std::vector<TypePart>> GeometryProgram::drain_type_parts(GeometryRouter& router,
                                                               core::EntityDecoder& decoder) && {
  if (auto ran = run(router, decoder); !ran) return std::unexpected(std::move(ran.error()));
  auto output = std::move(*this).finish_output();
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto* mapping = std::get_if<MappingOutput>(&output->value)) {
    if (auto* parts = std::get_if<MappingOutput::TypeParts>(&mapping->value)) return std::move(parts->parts);
  }
  return std::unexpected(Error::geometry("this program does not complete as type parts"));
}

}  // namespace korvo::geometry::program
