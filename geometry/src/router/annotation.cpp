#include "router/annotation.hpp"

namespace korvo::geometry::program::detail {
void opaque_delete(AnnotationRings* p) noexcept { delete p; }
}  // namespace korvo::geometry::program::detail

namespace korvo::geometry::router::annotation {

Result<program::Opaque<program::detail::AnnotationRings>> admit_fill(const core::DecodedEntity&,
                                                                     core::EntityDecoder&) {
  return std::unexpected(Error::geometry("not supported yet: annotation fills"));
}

Result<Mesh> evaluate(const program::detail::AnnotationRings&, double) {
  return std::unexpected(Error::geometry("not supported yet: annotation fills"));
}

}  // namespace korvo::geometry::router::annotation
