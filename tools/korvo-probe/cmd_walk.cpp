/*
 * Streams the records of a mapped model file through a scanner and handles them one at a time, so
 * the output follows file order. The scanner gives each record's keyword and byte range; product
 * records are decoded from that range and passed to the walk, which fills a ProductItems that the
 * loop turns into JSON. A record that fails to decode still gets its line, with an error, and
 * neither ends the run nor changes the exit code.
 */
#include <cstdio>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

// Walks every product's meshed representations as the product program does (Meshed, Expand,
// nesting 32, budget 65536) and prints one JSON line per product: the representations chosen with
// their top-level items, the refusals met, and the budget refusal or shape error, if any.
int cmd_walk(std::span<const std::string_view> args) {
  using namespace korvo;
  using geometry::representation::DecodedEntity;
  using geometry::representation::ProductItems;
  using geometry::representation::RepresentationWalk;
  using geometry::representation::WalkContext;
  using geometry::representation::WalkRefusal;

  if (args.size() != 1) {
    std::fputs("usage: korvo-probe walk FILE\n", stderr);
    return 2;
  }
  const auto file = open_input("walk", args[0]);
  if (!file) return 1;
  const std::string_view content = file->bytes();
  core::EntityDecoder decoder(content);
  const RepresentationWalk walk{geometry::representation::Select::Meshed, geometry::representation::WalkMode::Expand,
                                32, 65536};

  core::EntityScanner scanner(content);
  while (auto record = scanner.next_entity()) {
    const auto type = core::IfcType::from_canonical_name(record->keyword);
    // The test on the keyword comes before decoding, so records of unknown or other types cost no
    // decode and print nothing.
    if (!type || !type->is_subtype_of(core::IfcType::IfcProduct)) continue;
    nlohmann::json line{{"id", record->id}, {"type", std::string(type->name())}};
    auto product = decoder.decode_at_with_id(record->id, record->start, record->end);
    if (!product) {
      line["error"] = product.error().message();
      std::puts(line.dump().c_str());
      continue;
    }
    ProductItems items;
    nlohmann::json refusals = nlohmann::json::array();
    // Must be set before product_admission is handed items. The kind printed is the position in
    // the refusal's variant, so reordering its alternatives changes the output.
    items.on_refused = [&](const DecodedEntity& e, const WalkRefusal& r, const WalkContext& c) {
      refusals.push_back({{"entity", e.id}, {"depth", c.levels.size()}, {"kind", r.variant().index()}});
    };
    const auto admitted = walk.product_admission(*product, decoder, items);
    // An error does not skip the rest: the groups and refusals gathered so far are still printed.
    if (!admitted) line["error"] = admitted.error().message();
    nlohmann::json reps = nlohmann::json::array();
    for (const auto& [rep, list] : items.groups) {
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& item : list) ids.push_back(item.id);
      const auto kind = geometry::representation::effective_element_rep_type(*product, rep);
      reps.push_back({{"id", rep.id}, {"type", kind ? std::string(*kind) : std::string()}, {"items", ids}});
    }
    line["representations"] = reps;
    line["refusals"] = refusals;
    if (items.budget_refusal) {
      auto copy = items.budget_refusal->first.id;
      const auto* budget = items.budget_refusal->second.get_if<WalkRefusal::WorkBudget>();
      // The budget text is empty when the refusal is another alternative or carries no record.
      line["budget_refusal"] = {{"entity", copy}, {"budget", budget && budget->record ? budget->record->budget : ""}};
    }
    std::puts(line.dump().c_str());
  }
  return 0;
}

}  // namespace probe
