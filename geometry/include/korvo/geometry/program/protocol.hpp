// The request/reply protocol of the per-product geometry program: control kinds, protocol errors,
// requests, reply payload codes, stage answers and program ids.
//
// A program carries one root control through request (the control stages the next step), execute
// (the step is carried out with the router and the decoder) and accept (the control absorbs the
// reply). Misuse of the protocol is refused with a ProgramError and never applied.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "korvo/geometry/error.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::program {

// The kinds of control that can stand at a program's root, in this order everywhere (root, reply
// value, payload kind, output dispatch).
enum class ControlKind : std::uint8_t {
  Item = 0,     // ItemControl: one representation item
  Cache = 1,    // CacheControl: one item behind the router's item-mesh caches
  Mapping = 2,  // MappingControl: one mapped item or representation map
  Product = 3,  // ProductControl: one product
  Void = 4,     // VoidControl: a host and its openings
  Layer = 5,    // LayerControl: material-layer slicing
  Styled = 6,   // StyledControl: styled items and sub-meshes
};

// Protocol errors, in this order; the text of each is its name.
enum class ProgramError : std::uint8_t {
  WrongPayload,     // an accepted reply is not the one the last execute produced
  WrongOwner,       // the router's or the decoder's execution owner is not the bound one
  Outstanding,      // a request is asked for while another is out
  StaleRequest,     // a request or reply does not match the pending request
  AlreadyExecuted,  // the pending request is executed a second time
  NotExecuted,      // a reply is accepted for a request that was never executed
};

[[nodiscard]] std::string_view to_string(ProgramError error) noexcept;

// "geometry program protocol: {error}" as a geometry processing error.
[[nodiscard]] Error protocol_error(ProgramError error);

// One issued request. The kind is chosen by the root control's stage; the interpreter stores and
// compares it and never interprets it. Kinds 254 (refused) and 255 (finished) are reserved.
struct ProgramRequest {
  static constexpr std::uint8_t kRefused = 254;
  static constexpr std::uint8_t kFinished = 255;

  std::uint64_t program_id = 0;
  std::uint64_t sequence = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const ProgramRequest&, const ProgramRequest&) = default;
};

// What a control's stage answers: a request kind, finished (no value), or a protocol error.
using StageAnswer = std::expected<std::optional<std::uint8_t>, ProgramError>;

[[nodiscard]] inline StageAnswer stage_kind(std::uint8_t kind) { return std::optional<std::uint8_t>(kind); }
[[nodiscard]] inline StageAnswer stage_finished() { return std::optional<std::uint8_t>(); }
[[nodiscard]] inline StageAnswer stage_error(ProgramError e) { return std::unexpected(e); }

// The four-byte fingerprint of a reply: its control kind and the code of its variant. Two payloads
// are equal when their kinds are equal and, for kinds 1 to 5, their 8-bit codes, for kind 6 their
// 16-bit codes (kind 0 compares nothing more).
struct Payload {
  std::uint8_t kind = 0;
  std::uint8_t code8 = 0;
  std::uint16_t code16 = 0;

  friend bool operator==(const Payload& a, const Payload& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == 0) return true;
    if (a.kind == 6) return a.code16 == b.code16;
    return a.code8 == b.code8;
  }
};

// The identity of an execution owner as the program binds it.
struct OwnerPair {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const OwnerPair&, const OwnerPair&) = default;
};

// A process-wide unique program id, never 0. Ids come from a block held per thread; a thread that
// has used up its block reserves the next 1,048,576 ids with one atomic add.
[[nodiscard]] std::uint64_t next_program_id() noexcept;
inline constexpr std::uint64_t kProgramIdBlock = std::uint64_t{1} << 20;

// Owned boxes of types that only the program's own sources define: the header names them, the
// sources define them and their deleters (`opaque_delete`, found by argument-dependent lookup).
template <class T>
struct OpaqueDelete {
  void operator()(T* p) const noexcept { opaque_delete(p); }
};
template <class T>
using Opaque = std::unique_ptr<T, OpaqueDelete<T>>;

}  // namespace korvo::geometry::program
