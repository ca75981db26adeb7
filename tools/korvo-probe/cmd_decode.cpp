// korvo-probe decode FILE: decodes every record by id (uncached, so memory stays flat) and counts
// failures.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_index.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

int cmd_decode(std::span<const std::string_view> args) {
  using Clock = std::chrono::steady_clock;
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe decode FILE\n", stderr);
    return 2;
  }
  const auto file = open_input("decode", args[0]);
  if (!file) return 1;
  const std::string_view bytes = file->bytes();
  // The clock starts once the file is open, so seconds covers building the index, sorting the ids
  // and decoding.
  const auto t0 = Clock::now();
  korvo::core::EntityDecoder decoder(bytes);
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  std::visit(
      [&](const auto& index) {
        using T = std::decay_t<decltype(*index)>;
        // Ids are gathered only when the index is the hash form; for any other form the list stays
        // empty and the report shows zero records.
        if constexpr (std::is_same_v<T, korvo::core::HashEntityIndex>) {
          index->for_each([&](std::uint32_t id, const korvo::core::ByteSpan&) { ids.push_back(id); });
        }
      },
      decoder.index()->variant());
  // A hash index promises no useful order. Sorting makes the walk repeatable and makes first_error
  // belong to the lowest failing id.
  std::sort(ids.begin(), ids.end());
  std::size_t decoded = 0;
  std::size_t errors = 0;
  std::size_t out_of_range = 0;
  std::string first_error;
  std::size_t attributes = 0;
  for (const std::uint32_t id : ids) {
    // Used below without a test, because each id was taken from this same index.
    const auto span = decoder.index()->lookup(id);
    auto entity = decoder.decode_at_uncached(span->start, span->end);
    if (entity) {
      ++decoded;
      attributes += entity->size();
    } else {
      if (entity.error().is<korvo::core::Error::UnrepresentableReal>()) ++out_of_range;
      // The old count is compared, so only the first failure stores its message, while each one is
      // counted.
      if (errors++ == 0) first_error = entity.error().message();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  nlohmann::json out{
      {"records", ids.size()},   {"decoded", decoded},
      {"errors", errors},        {"first_error", errors ? nlohmann::json(first_error) : nlohmann::json(nullptr)},
      {"attributes", attributes}, {"seconds", seconds},
      {"schema", decoder.schema_version() ? nlohmann::json(std::string(decoder.schema_version()->base_label()))
                                          : nlohmann::json(nullptr)},
  };
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
