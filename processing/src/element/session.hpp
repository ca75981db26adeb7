// The product mesh session: one product job turned into the meshes the pipeline publishes for it,
// or into nothing. The work runs under the run's control (the source's stop and account, leases on
// the router's and the decoder's execution owners, a product CSG scope, the kernel's budget scope, a
// dropped-triangle counter and a pending-diagnostics scope, entered in that order and left in
// reverse), drives the product through a short ladder of router requests, and assembles the replies.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "element/model_context.hpp"
#include "element/types.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::processing::element {

enum class ProductionContextError : std::uint8_t { StaleSource, Refused };

// Why the work on a product ended without a result.
enum class WorkError : std::uint8_t {
  Unpublished = 0,
  Unfinished = 1,
  Outstanding = 2,
  Unexpected = 3,
  AlreadyExecuted = 4,
  NotExecuted = 5,
  WrongReplyClass = 6,
  WrongPayload = 7,
  LeaseInvalid = 8,
  LeaseBusy = 9,
  WrongSource = 10,
  StaleSource = 11,
};

[[nodiscard]] ProductionContextError public_error(WorkError error) noexcept;

namespace session_work {

// Request kinds: styled sub-meshes, one representation map of a type, the element with its
// openings, the plain element.
enum RequestKind : std::uint8_t { kSubMeshes = 0, kTypeMap = 1, kWithOpenings = 2, kPlain = 3 };

struct RequestKey {
  std::uint8_t kind = kPlain;
  std::uint8_t mode = 0;  // kind 0: layer mode; kind 1: map flag
  bool plain = false;     // kind 0 only
  std::uint32_t map_id = 0;  // kind 1 only

  // Byte 0 the kind, byte 1 the mode, byte 2 the plain flag, bytes 4-7 the map id.
  [[nodiscard]] std::uint64_t encode() const noexcept {
    return std::uint64_t{kind} | (std::uint64_t{mode} << 8) | (std::uint64_t{plain} << 16) |
           (std::uint64_t{map_id} << 32);
  }
};

struct SubMeshesPayload {
  enum Form : std::uint8_t { List, None, NoneTextured };
  Form form = None;
  geometry::SubMeshCollection list;
};
struct StoppedPayload {
  core::ProgramStop stop;
};
struct MapPartsPayload {
  std::optional<std::vector<geometry::TypePart>> parts;
};
struct VoidPartsPayload {
  enum Form : std::uint8_t { List, HostConsumed, None };
  Form form = None;
  std::vector<geometry::Mesh> parts;
};
struct PartsPayload {
  std::vector<geometry::Mesh> parts;
};
using WorkPayload = std::variant<SubMeshesPayload, StoppedPayload, MapPartsPayload, VoidPartsPayload, PartsPayload>;

// Executes one request on the router.
[[nodiscard]] WorkPayload execute(const RequestKey& key, const ElementMeshJob& element,
                                  const OwnedMeshProductionData& extras, core::EntityDecoder& decoder,
                                  geometry::GeometryRouter& router);

using Executor = std::function<WorkPayload(const RequestKey&, const ElementMeshJob&, const OwnedMeshProductionData&,
                                           core::EntityDecoder&, geometry::GeometryRouter&)>;

}  // namespace session_work

struct SessionOptions {
  bool product_geometry_audit = false;
  bool appearance_details = false;
};

struct SessionJob {
  std::shared_ptr<const OwnedMeshProductionContext> context;
  const ElementMeshJob* element = nullptr;
  SessionOptions options;
  geometry::GeometryRouter* router = nullptr;
  // Executes the requests; the router's entry points when none is given.
  const session_work::Executor* executor = nullptr;
};

// The session's entry. A stop pending before the product starts gives an empty product.
[[nodiscard]] std::expected<ProducedElementMeshes, ProductionContextError> with_source_resources(
    core::EntityDecoder& decoder, const SessionJob& job);

// One product to a published record or a work error (no source scopes).
[[nodiscard]] std::expected<ProducedElementMeshes, WorkError> drive(const SessionJob& job,
                                                                    core::EntityDecoder& decoder);

}  // namespace korvo::processing::element
