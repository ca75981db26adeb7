#pragma once
// Information notices that every web view shows, and the 3D text labels a web view would have a
// native renderer draw (this program has none: they are checked and dropped).

#include <cstdint>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::panel_state {

struct LabelItem {
  std::int64_t id = 0;
  std::vector<std::string> lines;
};

// Posts `text` as an information notice into the hub's "notice" key and emits the change after
// the lock is released.
void post_notice_text(AppHandle& app, const std::string& text);

Reply cmd_notice_post(Call& call);
Reply cmd_native_labels_set(Call& call);

}  // namespace ostrel::panel_state

namespace ostrel::detail {

// A label as {"id", "lines"} (each key at most once, others ignored) or as [id, lines].
template <>
struct ArgType<panel_state::LabelItem> {
  static std::expected<panel_state::LabelItem, std::string> from(const ArgValue& v);
};

}  // namespace ostrel::detail
