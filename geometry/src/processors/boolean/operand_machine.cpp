/*
 * Forwards a boolean item to a temporary `program::BooleanMachine` that lives for one call; the
 * machine's type stays out of the header that callers include.
 */
#include "processors/boolean/operand_machine.hpp"

#include "korvo/geometry/program/boolean_machine.hpp"
#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::processors {

Result<Mesh> drain_boolean_machine(const core::DecodedEntity& item, BooleanClippingProcessor& recorder,
                                   core::EntityDecoder& decoder, TessellationQuality quality) {
  return program::BooleanMachine::drain(program::BooleanMachine(item, quality), recorder, decoder);
}

}  // namespace korvo::geometry::processors
