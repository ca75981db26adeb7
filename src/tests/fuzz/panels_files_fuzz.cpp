// Fuzz target for the files of the viewer settings and the BCF document: any text is read into a
// record or refused, never a crash; a record that was read, once normalised, writes a text that
// reads back to itself; a document that passes the shape check passes it again after a round trip;
// a stored document's text reads as its tree does (the same compact text, or the same error).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/env.hpp"
#include "native_bcf/native_bcf.hpp"
#include "renderer_settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rs = ostrel::renderer_settings;
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    const auto got = ostrel::native_bcf::read_text(text);
    try {
      const ostrel::json tree = ostrel::json::parse(text);
      if (auto valid = ostrel::native_bcf::validate(tree); !valid) {
        if (got || got.error() != valid.error()) __builtin_trap();
      } else {
        std::string out;
        ostrel::append_compact(out, tree);
        if (!got || got->text != out) __builtin_trap();
      }
    } catch (const ostrel::json::exception& e) {
      if (got || !std::string_view(e.what()).ends_with(got.error())) __builtin_trap();
    }
  }
  if (!ostrel::valid_utf8(text)) return 0;
  if (auto parsed = ostrel::parse_noting_repeats(text)) {
    if (auto record = rs::settings_from_json(ostrel::ArgValue(parsed->value, &parsed->repeated))) {
      rs::normalize_record(*record);
      const std::string written = rs::settings_text(*record);
      auto again = ostrel::parse_noting_repeats(written);
      if (!again) __builtin_trap();
      auto back = rs::settings_from_json(ostrel::ArgValue(again->value, &again->repeated));
      if (!back || !(*back == *record)) __builtin_trap();
    }
    (void)rs::sun_from_json(ostrel::ArgValue(parsed->value, &parsed->repeated));
  }
  const ostrel::json document = ostrel::json::parse(text, nullptr, false);
  if (!document.is_discarded() && ostrel::native_bcf::validate(document)) {
    std::string out;
    ostrel::append_compact(out, document);
    const ostrel::json back = ostrel::json::parse(out, nullptr, false);
    if (back.is_discarded() || !ostrel::native_bcf::validate(back)) __builtin_trap();
  }
  return 0;
}
