// The product mesh session: one product job turned into the meshes the pipeline publishes for it,
// or into nothing. The work runs under the run's control (the source's stop and account, leases on
// the router's and the decoder's execution owners, a product CSG scope, the kernel's budget scope, a
// dropped-triangle counter and a pending-diagnostics scope, entered in that order and left in
// reverse), drives the product through a short ladder of router requests, and assembles the replies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "element/model_context.hpp"
#include "element/types.hpp"
#include "korvo/core/decoder.hpp"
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

struct SessionOptions {
  bool product_geometry_audit = false;
  bool appearance_details = false;
};

struct SessionJob {
  std::shared_ptr<const OwnedMeshProductionContext> context;
  const ElementMeshJob* element = nullptr;
  SessionOptions options;
  geometry::GeometryRouter* router = nullptr;
};

// The session's entry. A stop pending before the product starts gives an empty product.
[[nodiscard]] std::expected<ProducedElementMeshes, ProductionContextError> with_source_resources(
    core::EntityDecoder& decoder, const SessionJob& job);

// One product to a published record or a work error (no source scopes).
[[nodiscard]] std::expected<ProducedElementMeshes, WorkError> drive(const SessionJob& job,
                                                                    core::EntityDecoder& decoder);

}  // namespace korvo::processing::element
