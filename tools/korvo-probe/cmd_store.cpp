// korvo-probe store FILE: the entity store payload, the property catalogue and the rows of every
// property of one model (an .ifczip archive is extracted first), as get_native_store and the
// property commands give them to the web application.
#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "mapped_file.hpp"
#include "native_model/native_model.hpp"
#include "native_query/query_index.hpp"
#include "native_store/native_store.hpp"
#include "probe.hpp"

namespace probe {

namespace {

// Copies four bytes in host byte order; memcpy allows an unaligned offset. Where fewer than four
// bytes are left the result is 0, so a short buffer is not read past its end.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Counts of the payload's sections, read back from its bytes.
struct Sections {
  std::uint32_t records = 0;
  std::uint32_t edge_groups = 0;
  std::uint32_t keyword_groups = 0;
  std::uint32_t project_id = 0;
  double unit_scale = 0;
};

// The edge and keyword counts sit behind entries of varying length, so the offset has to walk over
// every record and edge group to reach them. The unit scale is taken from the last eight bytes
// instead.
Sections read_sections(const std::vector<std::uint8_t>& p) {
  Sections s;
  s.records = u32_at(p, 8);
  s.project_id = u32_at(p, 12);
  std::size_t at = 16;
  // A record is 17 fixed bytes, then five fields of a 4-byte length and that many bytes. With all
  // five empty it takes 17 + 20 = 37 bytes.
  for (std::uint32_t i = 0; i < s.records; ++i) {
    at += 4 + 1 + 8 + 4;
    for (int t = 0; t < 5; ++t) at += 4 + u32_at(p, at);
  }
  s.edge_groups = u32_at(p, at);
  at += 4;
  // The count is the last four of a group's 13 leading bytes, at offset 9, and 4 bytes follow per
  // entry: a count of 3 moves the offset by 25. The size_t keeps the product from wrapping at 32
  // bits.
  for (std::uint32_t i = 0; i < s.edge_groups; ++i) at += 4 + 1 + 4 + 4 + 4 * std::size_t{u32_at(p, at + 9)};
  s.keyword_groups = u32_at(p, at);
  if (p.size() >= 8) std::memcpy(&s.unit_scale, p.data() + p.size() - 8, 8);
  return s;
}

}  // namespace

int cmd_store(std::span<const std::string_view> args) {
  using Clock = std::chrono::steady_clock;
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe store FILE\n", stderr);
    return 2;
  }
  const auto input = open_input("store", args[0]);
  if (!input) {
    std::puts(nlohmann::json{{"error", "cannot read " + std::string(args[0])}}.dump().c_str());
    return 1;
  }
  auto opened = ostrel::native_model::NativeModel::open(input->path());
  if (!opened) {
    std::puts(nlohmann::json{{"error", opened.error()}}.dump().c_str());
    return 1;
  }
  const auto& model = **opened;

  auto t0 = Clock::now();
  const auto payload = ostrel::native_store::store_payload(model);
  const double store_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const auto cap = ostrel::native_query::max_reply_bytes(model.bytes().size());
  const auto catalog = ostrel::native_query::property_catalog(model, cap);
  // Restarted after the catalogue, whose time is therefore in neither figure; rows_ms covers
  // getting the index and building the rows.
  t0 = Clock::now();
  const auto index = ostrel::native_query::index_for(model);
  const auto rows = ostrel::native_query::property_rows(*index, "", std::nullopt, cap);
  const double rows_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // This comes after everything built from the model and before any output, so a model reported as
  // damaged gives an error and no figures.
  if (auto damaged = ostrel::native_model::damage_error(model)) {
    std::puts(nlohmann::json{{"error", *damaged}}.dump().c_str());
    return 1;
  }

  const Sections s = read_sections(payload);
  nlohmann::ordered_json out;
  out["records"] = s.records;
  out["edge_groups"] = s.edge_groups;
  out["keyword_groups"] = s.keyword_groups;
  out["project_id"] = s.project_id;
  out["unit_scale"] = s.unit_scale;
  out["payload_bytes"] = payload.size();
  // The catalogue and the rows each carry their count in their first four bytes.
  out["catalog"] = u32_at(catalog, 0);
  out["rows"] = u32_at(rows, 0);
  out["store_ms"] = store_ms;
  out["rows_ms"] = rows_ms;
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
