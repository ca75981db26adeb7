#pragma once
// One loaded model with its block of global element ids.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_util.hpp"

namespace ostrel::panel_state {

// One IFCX layer of a model.
struct IfcxLayer {
  std::string id;
  std::string path;
  std::string name;
  bool enabled = false;

  [[nodiscard]] ordered_json to_json() const;
  // From an object with the four keys (others ignored) or an array of the four values in order.
  [[nodiscard]] static std::expected<IfcxLayer, std::string> from_json(const json& v);
};

struct ModelRecord {
  std::string id;  // "m" and the model index
  std::string name;
  std::string path;
  std::int64_t offset = 0;
  std::int64_t max_express_id = 0;
  std::int64_t reserved_max_express_id = 0;
  std::uint32_t model_index = 0;
  double file_size_mb = 0;
  std::uint64_t scene = 0;
  bool hidden_on_load = false;
  std::string tag;
  std::vector<IfcxLayer> layers;
  std::uint64_t revision = 0;

  // Members in their declared order.
  [[nodiscard]] ordered_json to_json() const;

  friend bool operator==(const ModelRecord&, const ModelRecord&) = default;
};

inline bool operator==(const IfcxLayer& a, const IfcxLayer& b) {
  return a.id == b.id && a.path == b.path && a.name == b.name && a.enabled == b.enabled;
}

// Ids above a model's largest express id kept for entities the web application creates.
inline constexpr std::int64_t kCreatedIdRoom = 1'000'000;
inline constexpr std::int64_t kIdSpaceLimit = 2'000'000'000;

}  // namespace ostrel::panel_state
