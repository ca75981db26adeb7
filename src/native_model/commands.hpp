#pragma once
// IPC commands of the open-model registry and of entity text.

#include "lib/dispatcher.hpp"

namespace ostrel::native_model {

Reply cmd_native_model_close(Call& call);
Reply cmd_native_entity_text(Call& call);
Reply cmd_native_entity_closure(Call& call);

}  // namespace ostrel::native_model
