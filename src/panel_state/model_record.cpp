/*
 * Turns layers and model records into JSON with a fixed member order, and reads a layer back from
 * either of two JSON shapes. The reader first finds the four values by key or by position, then
 * runs one shared series of type checks, so both shapes give the same type errors. Writing a
 * record writes its layers through the layer's own writer.
 */
#include "panel_state/model_record.hpp"

namespace ostrel::panel_state {

ordered_json IfcxLayer::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["path"] = path;
  out["name"] = name;
  out["enabled"] = enabled;
  return out;
}

// Stops at the first failure and returns its text, so a half-filled layer never reaches the
// caller. The four pointers aim into `v` and copy nothing until the type checks.
std::expected<IfcxLayer, std::string> IfcxLayer::from_json(const json& v) {
  IfcxLayer layer;
  auto text = [](const json& x, std::string& out, const char* what) -> std::expected<void, std::string> {
    if (!x.is_string()) return std::unexpected(std::string("invalid type for ") + what + ", expected a string");
    out = x.get<std::string>();
    return {};
  };
  const json *id = nullptr, *path = nullptr, *name = nullptr, *enabled = nullptr;
  if (v.is_object()) {
    // Presence of all four keys is settled before any type, so a missing "enabled" is reported
    // ahead of a numeric "id". The lookups below also need it: operator[] on a const object must
    // not be given an absent key.
    for (const char* key : {"id", "path", "name", "enabled"}) {
      if (!v.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
    }
    id = &v["id"];
    path = &v["path"];
    name = &v["name"];
    enabled = &v["enabled"];
  } else if (v.is_array()) {
    // The length must match exactly: five elements are refused, while extra keys of an object
    // pass.
    if (v.size() != 4) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected 4 elements");
    id = &v[0];
    path = &v[1];
    name = &v[2];
    enabled = &v[3];
  } else {
    return std::unexpected("invalid type, expected an IFCX layer");
  }
  if (auto r = text(*id, layer.id, "id"); !r) return std::unexpected(r.error());
  if (auto r = text(*path, layer.path, "path"); !r) return std::unexpected(r.error());
  if (auto r = text(*name, layer.name, "name"); !r) return std::unexpected(r.error());
  if (!enabled->is_boolean()) return std::unexpected("invalid type for enabled, expected a boolean");
  layer.enabled = enabled->get<bool>();
  return layer;
}

ordered_json ModelRecord::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["path"] = path;
  out["offset"] = offset;
  out["maxExpressId"] = max_express_id;
  out["reservedMaxExpressId"] = reserved_max_express_id;
  out["modelIndex"] = model_index;
  out["fileSizeMb"] = file_size_mb;
  out["scene"] = scene;
  out["hiddenOnLoad"] = hidden_on_load;
  out["tag"] = tag;
  // "layers" is written even for a model without layers, as an empty array.
  ordered_json layer_list = ordered_json::array();
  for (const auto& layer : layers) layer_list.push_back(layer.to_json());
  out["layers"] = std::move(layer_list);
  out["revision"] = revision;
  return out;
}

}  // namespace ostrel::panel_state
