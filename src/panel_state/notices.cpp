/*
 * Posts information notices into the shared state and decodes the text labels that a web view
 * sends. A notice is stored by the hub under its lock and the resulting changes are then
 * broadcast. Labels pass through the decoder at the end, which accepts an object or an array and
 * reports the first problem it meets.
 */
#include "panel_state/notices.hpp"

namespace ostrel::panel_state {

void post_notice_text(AppHandle& app, const std::string& text) {
  auto changes = app.shared_state().with([&](StateHub& hub) { return hub.post_notice(text); });
  broadcast(app, std::move(changes));
}

Reply cmd_notice_post(Call& call) {
  OSTREL_ARG(text, call.args.required<std::string>("text"));
  post_notice_text(call.app, text);
  return Reply::null();
}

Reply cmd_native_labels_set(Call& call) {
  // Checked in this order and dropped: no renderer here draws them.
  OSTREL_ARG(items, call.args.required<std::vector<LabelItem>>("items"));
  OSTREL_ARG(text_color, call.args.required<std::string>("textColor"));
  OSTREL_ARG(background_color, call.args.required<std::string>("backgroundColor"));
  OSTREL_ARG(background_enabled, call.args.required<bool>("backgroundEnabled"));
  (void)items, (void)text_color, (void)background_color, (void)background_enabled;
  return Reply::null();
}

}  // namespace ostrel::panel_state

namespace ostrel::detail {

// In the object form "id" is fetched and decoded before "lines" is looked up, so a label with a
// wrong id and no lines reports the id. Both values are decoded before either goes into the item.
std::expected<panel_state::LabelItem, std::string> ArgType<panel_state::LabelItem>::from(const ArgValue& v) {
  const json& value = v.json_value();
  panel_state::LabelItem item;
  if (value.is_object()) {
    auto id = record_field(v, "id");
    if (!id) return std::unexpected(id.error());
    auto id_value = decode<std::int64_t>(*id);
    if (!id_value) return std::unexpected(id_value.error());
    auto lines = record_field(v, "lines");
    if (!lines) return std::unexpected(lines.error());
    auto lines_value = decode<std::vector<std::string>>(*lines);
    if (!lines_value) return std::unexpected(lines_value.error());
    item.id = *id_value;
    item.lines = std::move(*lines_value);
    return item;
  }
  if (value.is_array()) {
    // Too few elements are refused before any decoding: [7] gives "invalid length 1".
    if (value.size() < 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct LabelItem with 2 elements");
    }
    auto id_value = decode<std::int64_t>(v.element(0));
    if (!id_value) return std::unexpected(id_value.error());
    auto lines_value = decode<std::vector<std::string>>(v.element(1));
    if (!lines_value) return std::unexpected(lines_value.error());
    // Surplus elements are refused only after the first two have decoded, so ["x", [], 3] reports
    // the id's type, while [7, [], 3] reports the length 3.
    if (value.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    item.id = *id_value;
    item.lines = std::move(*lines_value);
    return item;
  }
  return std::unexpected("invalid type: " + json_kind(value) + ", expected struct LabelItem");
}

}  // namespace ostrel::detail
