#pragma once
// Removal of one model of a federation: its record, its edits and its element ids in every shared
// key that refers to elements.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::panel_state {

using Rgb = std::array<std::uint8_t, 3>;

// A colour map ([[0xRRGGBB, [ids...]], ...]) as element id to colour; malformed entries are
// skipped, a later entry wins for an id, anything but an array gives an empty map.
[[nodiscard]] std::map<std::int64_t, Rgb> colors_from(const json& value);

// Removes the model record `id` and everything that refers to it, under the lock, then
// broadcasts. An unknown id changes nothing.
void remove_federation_model(AppHandle& app, const std::string& id);

// The removal under the hub's lock; the changes to broadcast, in order.
[[nodiscard]] std::vector<Change> remove_model(StateHub& hub, const std::string& id);

Reply cmd_models_remove(Call& call);

}  // namespace ostrel::panel_state
