// The run's production context: the read-only lookup data every product job uses, captured in
// numbered snapshots of the run's production model. A snapshot taken under an older generation of
// the model is stale, and a product planned against it is not published.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/geometry/texture_map.hpp"
#include "element/element_color.hpp"
#include "prepass.hpp"
#include "style/colours.hpp"
#include "style/indexed_colour.hpp"

namespace korvo::processing::element {

// The six shared handles of the run's lookup data; only the site-local frame may be absent.
struct OwnedMeshProductionData {
  std::shared_ptr<const geometry::VoidIndex> voids;
  std::shared_ptr<const prepass::GeometryStyles> styles;
  std::shared_ptr<const style::FullIndexedColours> indexed_colours;
  std::shared_ptr<const style::ElementMaterialColours> material_colours;
  std::shared_ptr<const geometry::texture::TextureIndex> textures;
  std::shared_ptr<const std::vector<double>> site_local_frame;
  // Answers of the indexed-colour reach test, shared by the run's jobs.
  std::shared_ptr<element_color::ReachMemo> reach_memo;
};

struct ModelState {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> snapshots{0};
};

struct OwnedMeshProductionContext {
  OwnedMeshProductionData data;
  std::shared_ptr<ModelState> model;
  std::uint64_t model_value = 0;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;

  [[nodiscard]] bool stale() const noexcept { return model->generation.load() != generation; }
};

class ProductionModel {
 public:
  // A new model, numbered by a process-wide counter; generation and snapshot counter at 0.
  [[nodiscard]] static ProductionModel create();
  // A context over the data, numbered with the model's next snapshot number.
  [[nodiscard]] std::shared_ptr<const OwnedMeshProductionContext> snapshot(OwnedMeshProductionData data) const;
  [[nodiscard]] const std::shared_ptr<ModelState>& state() const noexcept { return state_; }
  [[nodiscard]] std::uint64_t value() const noexcept { return value_; }

 private:
  std::shared_ptr<ModelState> state_;
  std::uint64_t value_ = 0;
};

}  // namespace korvo::processing::element
