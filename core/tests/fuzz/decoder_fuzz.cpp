// Fuzz target: the entity decoder over an arbitrary file: every indexed id decoded, strict and
// lenient, cached and uncached, plus a few spans that do not fit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korvo::core::report_sink::set_receiver([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvo::core::EntityDecoder decoder(text);
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const korvo::core::ByteSpan&) {
    if (ids.size() < 256) ids.push_back(id);
  });
  for (const std::uint32_t id : ids) {
    auto a = decoder.decode_by_id(id);
    auto b = decoder.decode_by_id(id);
    if (a.has_value() != b.has_value()) std::abort();
  }
  korvo::core::EntityDecoder strict = korvo::core::EntityDecoder(text).with_strict_reals();
  for (const std::uint32_t id : ids) (void)strict.decode_by_id(id);
  (void)decoder.decode_at(size, size + 1);
  (void)decoder.decode_at_uncached(size / 2, size);
  (void)decoder.schema_version();
  return 0;
}
