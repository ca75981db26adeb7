#include "processors/boolean/operand_machine.hpp"

#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::processors {

Result<Mesh> drain_boolean_machine(const core::DecodedEntity&, BooleanClippingProcessor&, core::EntityDecoder&,
                                   TessellationQuality) {
  return std::unexpected(Error::geometry("not supported yet: boolean operand machine"));
}

}  // namespace korvo::geometry::processors
