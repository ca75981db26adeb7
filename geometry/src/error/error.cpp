/*
 * Turns an Error into text by visiting the variant it holds: each alternative gets its own prefix,
 * except ResourceStop, whose stop supplies the whole message, and the stream operator prints the
 * same text.
 */
#include "korvo/geometry/error.hpp"

#include <ostream>

namespace korvo::geometry {

namespace {
// Merges several lambdas into one callable whose overload is chosen by argument type; message()
// has no catch-all, so a new alternative needs its own lambda to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string Error::message() const {
  return std::visit(Overloaded{
                        [](const ResourceStop& v) { return v.stop.message(); },
                        [](const TriangulationFailed& v) { return "Triangulation failed: " + v.message; },
                        [](const InvalidProfile& v) { return "Invalid profile: " + v.message; },
                        [](const InvalidExtrusion& v) { return "Invalid extrusion parameters: " + v.message; },
                        [](const EmptyMesh& v) { return "Empty mesh: " + v.message; },
                        [](const Geometry& v) { return "Geometry processing error: " + v.message; },
                        [](const Core& v) { return "Core parser error: " + v.error.message(); },
                    },
                    v_);
}

std::ostream& operator<<(std::ostream& os, const Error& error) { return os << error.message(); }

}  // namespace korvo::geometry
