#pragma once
// Commands of the shared state hub and of the model records.

#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::panel_state {

Reply cmd_shared_state_set(Call& call);
Reply cmd_shared_state_patch_ids(Call& call);
Reply cmd_shared_state_snapshot(Call& call);
Reply cmd_models_register(Call& call);
Reply cmd_models_clear(Call& call);

inline constexpr std::string_view kIdSpaceExhausted = "model id space exhausted: unload some models first";

// The registration of one model under the hub's lock; the error text when the id space is full.
std::expected<ModelRecord, std::string> register_model(StateHub& hub, std::string path, std::string name,
                                                       std::int64_t max_express_id, double file_size_mb,
                                                       bool hidden, std::vector<Change>& changes);

// Forgets every model and the view state that refers to them; the changes in step order.
std::vector<Change> clear_models(StateHub& hub);

// The "models" key's value: the records in registration order.
json models_json(const std::vector<ModelRecord>& models);

}  // namespace ostrel::panel_state
