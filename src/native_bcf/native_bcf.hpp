#pragma once
// The document of BCF saved views: "native-bcf.json" in the configuration directory, checked for
// its shape on every load and save, at most 64 MiB, replaced whole through a temporary file, and
// shared with every web view under "bcf.document". The views themselves are the pages' business.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::native_bcf {

inline constexpr std::string_view kFileName = "native-bcf.json";
inline constexpr std::string_view kDocumentKey = "bcf.document";
inline constexpr std::string_view kOrigin = "native-bcf-storage";
inline constexpr std::uint64_t kMaxBytes = 64ull * 1024 * 1024;

// The file: beside OSTREL_NATIVE_TEST_SETTINGS_FILE when that is set, else in the configuration
// directory; "App data directory unavailable" without one.
[[nodiscard]] std::expected<std::filesystem::path, std::string> path();

// "Invalid BCF saved document" or "Invalid BCF saved view" for a value of the wrong shape.
[[nodiscard]] std::expected<void, std::string> validate(const json& document);

// A stored document's text read as a load reads it: its compact text (see panel_state::JsonText),
// or the JSON reader's or the shape check's error text. A text already in the compact form is
// checked and kept as it is, without being built as a tree.
[[nodiscard]] std::expected<panel_state::JsonText, std::string> read_text(std::string text);

// The stored document (nothing when there is no file), published; or the error text. The reply
// text is written from the published copy.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> native_bcf_document_get(AppHandle& app);
[[nodiscard]] std::expected<void, std::string> native_bcf_document_set(AppHandle& app, json document);

Reply cmd_native_bcf_document_get(Call& call);
Reply cmd_native_bcf_document_set(Call& call);
Reply cmd_native_bcf_test_enabled(Call& call);

}  // namespace ostrel::native_bcf
