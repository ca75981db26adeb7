// Golden payloads: the replies of the model data services for the fixture model, kept as files so
// that the web application's decoders are tested against bytes the native side wrote. A change of
// any byte fails here; OSTREL_UPDATE_FIXTURES=1 writes the files anew (review the difference).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model_data_util.hpp"
#include "native_model/native_model.hpp"
#include "native_query/query_index.hpp"
#include "native_store/native_store.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(OSTREL_FIXTURES_DIR) / "model_data";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void check(const std::string& name, const std::vector<std::uint8_t>& payload) {
  const fs::path path = kDir / name;
  const std::string bytes(payload.begin(), payload.end());
  const char* update = std::getenv("OSTREL_UPDATE_FIXTURES");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(read(path) == bytes) << name << " differs from the committed fixture";
}

TEST(GoldenPayloads, FixtureModel) {
  const auto model = native_model::NativeModel::from_bytes(read(kDir / "model.ifc"));
  ASSERT_EQ(model->entity_count(), 48u);
  // What each file holds is described in manifest.json beside them.
  check("store.bin", native_store::store_payload(*model));
  check("entity_text.bin", native_model::entity_text_payload(*model, {24, 999, 40, 24}));
  check("closure.bin", native_model::entity_text_payload(*model, native_model::closure_ids(*model, {24}, false)));
  check("closure_geometry.bin",
        native_model::entity_text_payload(*model, native_model::closure_ids(*model, {24}, true)));
  const auto index = native_query::index_for(*model);
  check("rows_all.bin", native_query::property_rows(*index, "", std::nullopt));
  check("rows_firerating.bin", native_query::property_rows(*index, "firerating", std::nullopt));
  check("rows_set_filter.bin", native_query::property_rows(*index, "", std::string(" PSET_WALLCOMMON ")));
  check("catalog.bin", native_query::property_catalog(*model));
  check("attribute_strings.bin",
        native_query::attribute_strings(*model, {{"IFCWALL", 2, false}, {"IFCWALL", 8, false}, {"IFCSITE", 2, false}}));

  // The store decodes as expected, so the files are right and not just stable.
  const auto store = testing::parse_store(native_store::store_payload(*model));
  EXPECT_EQ(store.project_id, 1u);
  EXPECT_DOUBLE_EQ(store.scale, 0.001);
  EXPECT_EQ(store.record(24)->name, "Wall \xC3\x84");
  EXPECT_TRUE(store.record(24)->has_representation);
}

}  // namespace
}  // namespace ostrel
