#pragma once
// IPC command of the entity store payload.

#include "lib/dispatcher.hpp"

namespace ostrel::native_store {

Reply cmd_get_native_store(Call& call);

}  // namespace ostrel::native_store
