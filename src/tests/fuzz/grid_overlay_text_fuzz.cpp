// Fuzz target for the text reader of grid overlays: whatever it takes must parse and decode the
// general way to the same model, path, scene and revision, and keep the same limits; it never
// crashes on any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/ipc.hpp"
#include "lib/json_util.hpp"
#include "native_grids/native_grids.hpp"
#include "native_grids/overlay_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ng = ostrel::native_grids;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = ng::read_overlay_text(text);
  if (!read) return 0;
  auto parsed = ostrel::parse_noting_repeats(text);
  if (!parsed) __builtin_trap();
  ostrel::Invocation inv;
  inv.command = "native_grids_set";
  inv.payload = std::move(parsed->value);
  inv.repeated_keys = std::move(parsed->repeated);
  const ostrel::Args args(inv);
  const auto model = args.required<std::uint32_t>("model");
  const auto path = args.required<std::string>("path");
  const auto scene = args.required<std::uint64_t>("scene");
  const auto revision = args.required<std::uint64_t>("revision");
  const auto buckets = args.required<std::vector<ng::Bucket>>("buckets");
  if (!model || !path || !scene || !revision || !buckets) __builtin_trap();
  if (*model != read->model || *path != read->path || *scene != read->scene || *revision != read->revision) __builtin_trap();
  if (ng::check_limits(*buckets).has_value() != read->within_limits) __builtin_trap();
  return 0;
}
