// The error type of the geometry engine. Item processors, repair and triangulation steps, the
// representation walk and the product program return either their value or this Error.
//
// It carries a kind with a text, a wrapped core error, or the ProgramStop of an execution that was
// stopped by its budgets or cancelled. A stop travels upward unchanged (ResourceStop) and is never
// turned into a partial result. The variant order and the printed texts are observable behaviour.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "korvo/core/error.hpp"
#include "korvo/core/resource_stop.hpp"

namespace korvo::geometry {

class PlacementError;  // korvo/geometry/placement.hpp

// The kinds of Error, in declaration order.
enum class ErrorKind : std::uint8_t {
  ResourceStop,         // work was stopped (cancelled or refused by a budget)
  TriangulationFailed,  // a polygon could not be triangulated
  InvalidProfile,       // a profile definition is unusable
  InvalidExtrusion,     // extrusion parameters are unusable
  EmptyMesh,            // an operation produced or received no geometry
  Geometry,             // any other geometry processing failure
  Core,                 // an error of the STEP core (decoding, references)
};

class Error {
 public:
  struct ResourceStop {
    core::ProgramStop stop;
    friend bool operator==(const ResourceStop&, const ResourceStop&) = default;
  };
  struct TriangulationFailed {
    std::string message;
    friend bool operator==(const TriangulationFailed&, const TriangulationFailed&) = default;
  };
  struct InvalidProfile {
    std::string message;
    friend bool operator==(const InvalidProfile&, const InvalidProfile&) = default;
  };
  struct InvalidExtrusion {
    std::string message;
    friend bool operator==(const InvalidExtrusion&, const InvalidExtrusion&) = default;
  };
  struct EmptyMesh {
    std::string message;
    friend bool operator==(const EmptyMesh&, const EmptyMesh&) = default;
  };
  struct Geometry {
    std::string message;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  struct Core {
    core::Error error;
    friend bool operator==(const Core&, const Core&) = default;
  };

  // Alternatives in the order of ErrorKind.
  using Variant =
      std::variant<ResourceStop, TriangulationFailed, InvalidProfile, InvalidExtrusion, EmptyMesh, Geometry, Core>;

  Error(ResourceStop v) : v_(std::move(v)) {}         // NOLINT: implicit by design
  Error(TriangulationFailed v) : v_(std::move(v)) {}  // NOLINT
  Error(InvalidProfile v) : v_(std::move(v)) {}       // NOLINT
  Error(InvalidExtrusion v) : v_(std::move(v)) {}     // NOLINT
  Error(EmptyMesh v) : v_(std::move(v)) {}            // NOLINT
  Error(Geometry v) : v_(std::move(v)) {}             // NOLINT
  Error(Core v) : v_(std::move(v)) {}                 // NOLINT
  // A stop becomes ResourceStop, a core error becomes Core, both carried unchanged.
  Error(core::ProgramStop stop) : v_(ResourceStop{std::move(stop)}) {}  // NOLINT
  Error(core::Error error) : v_(Core{std::move(error)}) {}              // NOLINT
  // A placement error: its stop becomes ResourceStop, its core error Core, and every other kind
  // Geometry with the placement error's own text. Defined with the placement readers.
  Error(PlacementError error);  // NOLINT

  // The Geometry variant with an owned copy of the text (an empty text is allowed).
  [[nodiscard]] static Error geometry(std::string text) { return Geometry{std::move(text)}; }
  [[nodiscard]] static Error triangulation_failed(std::string text) { return TriangulationFailed{std::move(text)}; }
  [[nodiscard]] static Error invalid_profile(std::string text) { return InvalidProfile{std::move(text)}; }
  [[nodiscard]] static Error invalid_extrusion(std::string text) { return InvalidExtrusion{std::move(text)}; }
  [[nodiscard]] static Error empty_mesh(std::string text) { return EmptyMesh{std::move(text)}; }

  [[nodiscard]] ErrorKind kind() const noexcept { return static_cast<ErrorKind>(v_.index()); }
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] Variant& variant() noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  [[nodiscard]] bool is_stop() const noexcept { return is<ResourceStop>(); }
  // The stop of a ResourceStop error; null for any other kind.
  [[nodiscard]] const core::ProgramStop* stop() const noexcept {
    const auto* s = get_if<ResourceStop>();
    return s ? &s->stop : nullptr;
  }

  // The printed text:
  //   ResourceStop         exactly what the stop prints
  //   TriangulationFailed  "Triangulation failed: " + text
  //   InvalidProfile       "Invalid profile: " + text
  //   InvalidExtrusion     "Invalid extrusion parameters: " + text
  //   EmptyMesh            "Empty mesh: " + text
  //   Geometry             "Geometry processing error: " + text
  //   Core                 "Core parser error: " + the core error's text
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace korvo::geometry
