/*
 * Keeps the in-app panels of the host window: child webviews that are placed, shown, hidden and
 * stacked from one table of surfaces keyed by label. A surface is visible once it is both open and
 * ready; opening creates its view hidden, and the page's first height report makes it ready and
 * shows it. Closing hides the view but keeps the entry, so a later opening reuses its height and
 * anchor. Table access goes through a lock that is released before the application is called, and
 * changes to what is open are then published as shared state, which also updates the backdrop.
 */
#include "native_panels/native_panels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "lib/app_handle.hpp"
#include "lib/record.hpp"
#include "native_edits/delete_cancel.hpp"
#include "panel_state/notices.hpp"
#include "panel_state/state_hub.hpp"
#include "tool_window/tool_window.hpp"

namespace ostrel::native_panels {

namespace {

constexpr std::string_view kEditConfirm = "native-edit-confirm";
constexpr std::string_view kPopupPrefix = "native-popup-";
constexpr std::string_view kBusyNotice = "This operation is still in progress.";

std::mutex g_mutex;
// Guarded by `g_mutex`. An entry may exist before its view does, since `remember` can store an
// anchor ahead of the first opening.
std::map<std::string, Surface, std::less<>> g_surfaces;  // in label order
// Grows with each opening or show, so the largest `order` among the open surfaces marks the latest
// one.
std::atomic<std::uint64_t> g_next_order{1};

std::uint64_t next_order() { return g_next_order.fetch_add(1); }

// Runs `f` on the table under the lock. The mutex is not recursive, so `f` must not call anything
// that locks again; callers copy out what they need and act on it afterwards. The plain `auto`
// return type makes a returned reference a copy.
template <class F>
auto locked(F&& f) {
  std::lock_guard lock(g_mutex);
  return f(g_surfaces);
}

// `fresh` is used only for a new label; an existing entry comes back unchanged. The reference may
// be used only while the lock is held, as `dispose` can erase the entry.
Surface& entry(std::map<std::string, Surface, std::less<>>& all, std::string_view label, const Surface& fresh) {
  auto it = all.find(label);
  if (it == all.end()) it = all.emplace(std::string(label), fresh).first;
  return it->second;
}

// Converting a double outside the target range is undefined in C++, so the value is limited first:
// 3e9 becomes 2147483647 and NaN becomes 0.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// As `to_i32`, with negative values also going to 0.
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Only a child view of the host is ever hidden or destroyed here: a label of a whole window (the
// main page asking to close "its" surface) must not blank that window for good.
bool is_host_child(AppHandle& app, std::string_view label) {
  return label != kRendererWindowLabel && app.window_of_webview(label) == std::optional<std::string>(kRendererWindowLabel);
}

// Sizes are physical pixels; dividing by `scale` gives the logical units that anchors and surface
// sizes use.
struct WindowMetrics {
  double scale = 1;
  double width = 0;   // physical
  double height = 0;  // physical
};

std::expected<WindowMetrics, std::string> metrics(AppHandle& app, std::string_view window) {
  auto s = app.scale_factor(window);
  if (!s) return std::unexpected(s.error());
  auto size = app.inner_size(window);
  if (!size) return std::unexpected(size.error());
  return WindowMetrics{*s, static_cast<double>(size->first), static_cast<double>(size->second)};
}

// Labels whose closing is also reported to `tool_window`, under the name left after "native-".
constexpr std::string_view kToolLabels[] = {"native-section", "native-clip",   "native-walk", "native-sun",
                                             "native-points",  "native-markup", "native-grids"};

Result close_chain(AppHandle& app, std::string_view label, std::set<std::string, std::less<>>& closing);

}  // namespace

// With `open` false this only prepares the surface: the view is created hidden and the entry
// recorded, but nothing is closed, laid out or shown.
Result open_impl(AppHandle& app, std::string_view label, std::string_view url, double width, double height,
                 bool transient, std::optional<std::string> extra_script, bool open) {
  if (!app.has_window(kRendererWindowLabel)) return std::unexpected(std::string(kRendererUnavailable));

  if (transient) {
    // A new transient surface replaces the other open ones. Its own label and that of the surface
    // it is anchored to stay out of the list, so a popup can open from a popup. The anchor must
    // therefore be remembered before this call.
    const auto others = locked([&](auto& all) {
      std::optional<std::string> owner;
      if (auto it = all.find(label); it != all.end() && it->second.anchor) owner = it->second.anchor->owner;
      std::vector<std::string> out;
      for (const auto& [l, s] : all) {
        if (s.open && s.transient && l != label && l != owner) out.push_back(l);
      }
      return out;
    });
    for (const auto& l : others) {
      if (auto closed = close(app, l); !closed) return closed;
    }
  } else if (open) {
    // A lasting surface closes every open transient one. A failure here does not stop the opening,
    // unlike in the transient case above.
    const auto transients = locked([&](auto& all) {
      std::vector<std::string> out;
      for (const auto& [l, s] : all) {
        if (s.open && s.transient) out.push_back(l);
      }
      return out;
    });
    for (const auto& l : transients) (void)close(app, l);
  }

  // The backdrop is made once, tiny, off-screen and hidden; `sync_backdrop` gives it its real
  // size. Transient surfaces do not use it.
  if (!transient && !app.has_webview(kBackdropLabel)) {
    ChildViewOptions options;
    options.host = std::string(kRendererWindowLabel);
    options.label = std::string(kBackdropLabel);
    options.url = std::string(kBackdropPage);
    options.browser_args = std::string(kBrowserArgs);
    options.bounds = {-10000, -10000, 1, 1};
    if (auto made = app.create_child_view(options); !made) return made;
    if (auto hidden = app.view_request(kBackdropLabel, ViewRequest::Hide); !hidden) return hidden;
  }

  const bool existed = app.has_webview(label);
  // The entry is written before the view is created, because `fit_content` ignores a height
  // reported for an unknown label.
  locked([&](auto& all) {
    Surface fresh;
    fresh.label = std::string(label);
    fresh.width = width;
    fresh.height = height;
    Surface& s = entry(all, label, fresh);
    // The height of an existing entry is left alone, so the last height its page reported survives
    // a reopening; the `height` argument counts only for a new entry.
    s.width = width;
    s.open = open;
    s.transient = transient;
    s.order = next_order();
    return 0;
  });

  if (!existed) {
    ChildViewOptions options;
    options.host = std::string(kRendererWindowLabel);
    options.label = std::string(label);
    // "panel?id=1" becomes "panel?id=1&embedded=1", and "panel" becomes "panel?embedded=1".
    options.url = std::string(url) + (url.find('?') != std::string_view::npos ? "&" : "?") + "embedded=1";
    options.browser_args = std::string(kBrowserArgs);
    options.init_scripts.emplace_back(kSurfaceScript);
    if (extra_script) options.init_scripts.push_back(std::move(*extra_script));
    options.bounds = {-10000, -10000, 1, 1};
    if (auto made = app.create_child_view(options); !made) return made;
    if (auto hidden = app.view_request(label, ViewRequest::Hide); !hidden) return hidden;
  }

  if (auto laid = layout(app, label); !laid) return laid;

  // On a first opening `ready` is normally still false and `fit_content` shows the view later, at
  // its measured height. A surface that was ready before is shown at once.
  const bool show = locked([&](auto& all) {
    auto it = all.find(label);
    return it != all.end() && it->second.ready && it->second.open;
  });
  if (show && app.has_webview(label)) {
    if (auto shown = app.view_request(label, ViewRequest::Show); !shown) return shown;
    if (auto focused = app.view_request(label, ViewRequest::Focus); !focused) return focused;
  }
  publish(app);
  return {};
}

Result open(AppHandle& app, std::string_view label, std::string_view url, double width, double height, bool transient) {
  return open_impl(app, label, url, width, height, transient, std::nullopt, true);
}

// Records the rectangle in `webview` that a panel hangs from. The input is in that view's own
// logical units and is stored relative to the window. Non-finite or empty rectangles are refused,
// so `layout` can compute with them unchecked.
Result remember(AppHandle& app, std::string_view label, std::string_view webview, const Anchor& a) {
  if (label == webview) return std::unexpected("A panel cannot anchor to itself");
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.width) || !std::isfinite(a.height) ||
      a.width <= 0 || a.height <= 0) {
    return std::unexpected("Invalid panel anchor");
  }
  const auto window = app.window_of_webview(webview);
  if (window != std::optional<std::string>(kRendererWindowLabel)) {
    return std::unexpected("Panel anchor must belong to the native main window");
  }
  auto m = metrics(app, *window);
  if (!m) return std::unexpected(m.error());
  auto pos = app.view_position(webview);
  if (!pos) return std::unexpected(pos.error());
  const double s = m->scale;
  // A label not seen before gets a closed transient entry with default sizes; `open_impl` later
  // sets its width and flags but keeps the anchor.
  locked([&](auto& all) {
    Surface fresh;
    fresh.label = std::string(label);
    fresh.width = 340;
    fresh.height = 180;
    fresh.transient = true;
    Surface& e = entry(all, label, fresh);
    // The horizontal place is kept as the distance from the window's right edge, so the panel
    // follows that edge on a later layout. With a 2000 pixel window at scale 2, the view at 200
    // pixels, x 650 and width 80, it is 1000 - 100 - 650 - 80 = 170.
    e.anchor = AnchorPlacement{std::string(webview), m->width / s - pos->first / s - a.x - a.width, a.y + pos->second / s,
                               a.width, a.height};
    return 0;
  });
  return layout(app, label);
}

// Places an open surface from a copy of its entry. An unknown or closed label, or one without a
// view, is a success with nothing done, so callers need not check first.
Result layout(AppHandle& app, std::string_view label) {
  const auto copy = locked([&](auto& all) -> std::optional<Surface> {
    auto it = all.find(label);
    if (it == all.end()) return std::nullopt;
    return it->second;
  });
  if (!copy || !copy->open) return {};
  if (!app.has_webview(label)) return {};
  const auto window = app.window_of_webview(label);
  if (!window) return {};
  auto m = metrics(app, *window);
  if (!m) return std::unexpected(m.error());
  const double s = m->scale;
  const double W = m->width / s;
  const double H = m->height / s;
  // fmin and fmax take the other operand when one is NaN.
  const double w = std::fmax(std::fmin(copy->width, std::fmax(W - 16, 1.0)), 1.0);
  // The height is rounded up so that a fraction of a unit is not cut off. Taking 16 from the
  // window leaves a margin of 8 on both sides, and the floor of 1 holds even in a window smaller
  // than that.
  const double h = std::fmax(std::fmin(std::ceil(copy->height), std::fmax(H - 16, 1.0)), 1.0);
  double x = 0;
  double y = 0;
  if (copy->anchor) {
    const auto& a = *copy->anchor;
    // Lines up the right edges of panel and anchor: in a window 1000 wide, with `right` 170 and a
    // panel of 340, x is 490 and the panel ends at 830.
    x = (W - a.right) - w;
    const double below = a.top + a.height + 6;
    const double above = a.top - h - 6;
    // Below the anchor is preferred, above is the second choice, and below is taken again when
    // neither fits. With H 800, anchor top 700 and height 30, and a panel of 180, below is 736 and
    // would end at 916, past 792, so y becomes 514.
    y = below + h <= H - 8 ? below : (above < 8 ? below : above);
  } else {
    x = (W - w) / 2;
    y = (H - h) / 2;
  }
  // The inner maximum keeps the upper limit from falling under 8, so a panel too large for its
  // margins still starts at 8.
  x = std::fmin(std::fmax(x, 8.0), std::fmax(W - w - 8, 8.0));
  y = std::fmin(std::fmax(y, 8.0), std::fmax(H - h - 8, 8.0));
  // Back to physical pixels, rounded, with at least one pixel each way.
  PhysicalRect bounds{to_i32(std::round(x * s)), to_i32(std::round(y * s)),
                      std::max<std::uint32_t>(to_u32(std::round(w * s)), 1),
                      std::max<std::uint32_t>(to_u32(std::round(h * s)), 1)};
  return app.set_view_bounds(label, bounds);
}

// Takes the height the page measured. The finite check comes first because the clamp would let a
// NaN through.
Result fit_content(AppHandle& app, std::string_view label, double height) {
  if (!std::isfinite(height)) return std::unexpected("Invalid panel height");
  struct Seen {
    bool exists = false, was_ready = false, open = false;
  };
  // The old `ready` is read in the same locked step that sets it, so only one report can be the
  // first. Height and readiness are stored for a closed surface too, which lets its next opening
  // show it directly.
  const Seen seen = locked([&](auto& all) {
    auto it = all.find(label);
    if (it == all.end()) return Seen{};
    Seen out{true, it->second.ready, it->second.open};
    it->second.height = std::clamp(height, 48.0, 1600.0);
    it->second.ready = true;
    return out;
  });
  if (!seen.exists || !seen.open) return {};
  if (auto laid = layout(app, label); !laid) return laid;
  // Only the first report shows and focuses the view; later ones just resize it, so a page that
  // grows does not take the focus again. The published list has no ready flag, so updating the
  // backdrop is enough here.
  if (!seen.was_ready && app.has_webview(label)) {
    if (auto shown = app.view_request(label, ViewRequest::Show); !shown) return shown;
    sync_backdrop(app);
    if (auto focused = app.view_request(label, ViewRequest::Focus); !focused) return focused;
  }
  return {};
}

// Opens a known surface without waiting for a height report: it is marked ready and placed with
// the height already stored. A label that was never opened or remembered is an error.
Result native_surface_show(AppHandle& app, std::string_view webview) {
  const bool known = locked([&](auto& all) {
    auto it = all.find(webview);
    if (it == all.end()) return false;
    it->second.open = true;
    it->second.ready = true;
    it->second.order = next_order();
    return true;
  });
  if (!known) return std::unexpected("Unknown in-app surface");
  if (auto laid = layout(app, webview); !laid) return laid;
  if (auto shown = app.view_request(webview, ViewRequest::Show); !shown) return shown;
  publish(app);
  return app.view_request(webview, ViewRequest::Focus);
}

namespace {

// Closes `label` after the open surfaces anchored to it. `closing` holds the labels whose close is
// under way further up: two surfaces anchored to each other would otherwise close each other
// without end.
Result close_chain(AppHandle& app, std::string_view label, std::set<std::string, std::less<>>& closing) {
  closing.emplace(label);
  const auto anchored = locked([&](auto& all) {
    std::vector<std::string> out;
    for (const auto& [l, s] : all) {
      if (s.open && s.anchor && s.anchor->owner == label && !closing.contains(l)) out.push_back(l);
    }
    return out;
  });
  for (const auto& l : anchored) {
    // The lock was released after the list was made, so an anchor may have moved meanwhile and a
    // deeper call may already be closing this label.
    if (closing.contains(l)) continue;
    if (auto closed = close_chain(app, l, closing); !closed) return closed;
  }
  // Marked closed before the view is hidden, so a height report arriving in between no longer
  // shows it. Height, anchor and readiness stay in the entry.
  locked([&](auto& all) {
    if (auto it = all.find(label); it != all.end()) it->second.open = false;
    return 0;
  });
  if (app.has_webview(label) && is_host_child(app, label)) {
    if (auto hidden = app.view_request(label, ViewRequest::Hide); !hidden) return hidden;
  }
  if (std::find(std::begin(kToolLabels), std::end(kToolLabels), label) != std::end(kToolLabels)) {
    // "native-section" is reported as "section".
    tool_window::publish_open(app, label.substr(std::string_view("native-").size()), false);
  }
  if (label.starts_with(kPopupPrefix)) {
    // Clears the popup's content: closing "native-popup-menu" sets "popup.menu.doc" to null.
    panel_state::set_shared(app, "popup." + std::string(label.substr(kPopupPrefix.size())) + ".doc", nullptr, "hub");
  }
  publish(app);
  return {};
}

}  // namespace

Result close(AppHandle& app, std::string_view label) {
  std::set<std::string, std::less<>> closing;
  return close_chain(app, label, closing);
}

// The close a user asks for, which unlike `close` may be refused and moves the focus on. The edit
// confirmation is handled by cancelling the pending delete, without a call to `close` here.
Result request_close(AppHandle& app, std::string_view label) {
  if (label == kEditConfirm) {
    if (auto cancelled = native_edits::native_delete_cancel(app, std::nullopt); !cancelled) return cancelled;
    (void)focus_active(app);
    return {};
  }
  // Only a JSON true counts as busy; a missing value or another type lets the close go ahead.
  const bool busy = app.shared_state().with([&](panel_state::StateHub& hub) {
    if (label == "native-export") {
      const json* v = hub.value("export.window.status");
      return v != nullptr && v->is_object() && v->contains("busy") && (*v)["busy"] == json(true);
    }
    if (label == "native-update") {
      const json* v = hub.value("update.surface.busy");
      return v != nullptr && *v == json(true);
    }
    return false;
  });
  // A refused close posts a notice and still returns success, so callers cannot tell from the
  // result that the surface stayed open.
  if (busy) {
    panel_state::post_notice_text(app, std::string(kBusyNotice));
    return {};
  }
  const auto owner = locked([&](auto& all) -> std::optional<std::string> {
    auto it = all.find(label);
    if (it == all.end() || !it->second.anchor) return std::nullopt;
    return it->second.anchor->owner;
  });
  if (auto closed = close(app, label); !closed) return closed;
  // Focus goes to the latest surface still visible. Only when there is none does a closed popup
  // hand it back to the view it was anchored to.
  if (focus_active(app)) return {};
  if (label.starts_with(kPopupPrefix) && owner && app.has_webview(*owner)) {
    (void)app.view_request(*owner, ViewRequest::Focus);
  }
  return {};
}

// Unlike `close`, forgets the entry with its height, anchor and readiness, so the next opening
// waits for a height report again. Closing comes first, while the entry still exists, so that
// anchored surfaces close and the shared state is updated.
void dispose(AppHandle& app, std::string_view label) {
  (void)close(app, label);
  locked([&](auto& all) {
    if (auto it = all.find(label); it != all.end()) all.erase(it);
    return 0;
  });
  if (app.has_webview(label) && is_host_child(app, label)) (void)app.view_request(label, ViewRequest::Destroy);
}

// Picks the latest surface that is open and ready, since one that is not ready has not been shown
// yet. True means a focus was requested, not that it succeeded.
bool focus_active(AppHandle& app) {
  const auto top = locked([&](auto& all) -> std::optional<std::string> {
    const Surface* best = nullptr;
    for (const auto& [l, s] : all) {
      if (s.open && s.ready && (best == nullptr || s.order >= best->order)) best = &s;
    }
    return best ? std::optional<std::string>(best->label) : std::nullopt;
  });
  if (!top || !app.has_webview(*top)) return false;
  (void)app.view_request(*top, ViewRequest::Focus);
  return true;
}

void sync_backdrop(AppHandle& app) {
  // A surface still waiting for its first height does not count, so the backdrop does not appear
  // ahead of its panel.
  const bool covering = locked([&](auto& all) {
    return std::any_of(all.begin(), all.end(), [](const auto& kv) { return kv.second.open && kv.second.ready && !kv.second.transient; });
  });
  if (!app.has_webview(kBackdropLabel)) return;
  if (covering) {
    if (auto window = app.window_of_webview(kBackdropLabel)) {
      // The size is set again on each call and is already physical, so no scale is applied.
      if (auto size = app.inner_size(*window)) (void)app.set_view_bounds(kBackdropLabel, {0, 0, size->first, size->second});
    }
    (void)app.view_request(kBackdropLabel, ViewRequest::Show);
  } else {
    (void)app.view_request(kBackdropLabel, ViewRequest::Hide);
  }
}

// The list also holds closed surfaces that still have an entry, in label order. It is built under
// the lock and published after it, then the backdrop is matched to the same table.
void publish(AppHandle& app) {
  json doc = locked([](auto& all) {
    json out = json::array();
    for (const auto& [l, s] : all) out.push_back({{"label", l}, {"open", s.open}, {"transient", s.transient}});
    return out;
  });
  panel_state::set_shared(app, std::string(kSurfacesKey), std::move(doc), "hub");
  sync_backdrop(app);
}

bool is_open(std::string_view label) {
  return locked([&](auto& all) {
    auto it = all.find(label);
    return it != all.end() && it->second.open;
  });
}

bool is_ready(std::string_view label) {
  return locked([&](auto& all) {
    auto it = all.find(label);
    return it != all.end() && it->second.ready;
  });
}

std::optional<Surface> surface(std::string_view label) {
  return locked([&](auto& all) -> std::optional<Surface> {
    auto it = all.find(label);
    if (it == all.end()) return std::nullopt;
    return it->second;
  });
}

// Closes the open transient surfaces when a point in `webview` is pressed, except `webview` itself
// and a surface whose anchor rectangle holds the point. `x` and `y` are in that view's logical
// units.
void native_surface_outside(AppHandle& app, std::string_view webview, double x, double y) {
  const auto candidates = locked([&](auto& all) {
    std::vector<Surface> out;
    for (const auto& [l, s] : all) {
      if (s.open && s.transient && l != webview) out.push_back(s);
    }
    return out;
  });
  std::optional<WindowMetrics> m;
  std::optional<std::pair<std::int32_t, std::int32_t>> pos;
  if (auto window = app.window_of_webview(webview)) {
    if (auto got = metrics(app, *window)) m = *got;
    if (auto got = app.view_position(webview)) pos = *got;
  }
  for (const auto& s : candidates) {
    bool spare = false;
    if (s.anchor && s.anchor->owner == webview && m && pos) {
      const auto& a = *s.anchor;
      // Undoes the arithmetic of `remember` with the current window and view position: 1000 - 170
      // - 80 - 100 gives back x 650. The edges count as inside. Without metrics or a position
      // nothing is spared.
      const double left = m->width / m->scale - a.right - a.width - pos->first / m->scale;
      const double top = a.top - pos->second / m->scale;
      spare = left <= x && x <= left + a.width && top <= y && y <= top + a.height;
    }
    if (!spare) (void)close(app, s.label);
  }
}

// Surfaces that are not ready count here, unlike in `focus_active`, so one still loading can be
// closed. Going through `request_close` keeps the busy check; with nothing open it succeeds.
Result native_surface_close_top(AppHandle& app) {
  const auto top = locked([&](auto& all) -> std::optional<std::string> {
    const Surface* best = nullptr;
    for (const auto& [l, s] : all) {
      if (s.open && (best == nullptr || s.order >= best->order)) best = &s;
    }
    return best ? std::optional<std::string>(best->label) : std::nullopt;
  });
  if (!top) return {};
  return request_close(app, *top);
}

namespace {
Reply reply_of(const Result& r) { return r ? Reply::null() : Reply::fail(r.error()); }
}  // namespace

// The label comes from the calling webview and not from an argument, so a page shows, fits or
// closes only itself through these commands.
Reply cmd_native_surface_show(Call& call) { return reply_of(native_surface_show(call.app, call.inv.webview_label)); }

Reply cmd_native_surface_fit(Call& call) {
  OSTREL_ARG(height, call.args.required<double>("height"));
  return reply_of(fit_content(call.app, call.inv.webview_label, height));
}

Reply cmd_native_surface_close(Call& call) { return reply_of(request_close(call.app, call.inv.webview_label)); }

Reply cmd_native_surface_outside(Call& call) {
  OSTREL_ARG(x, call.args.required<double>("x"));
  OSTREL_ARG(y, call.args.required<double>("y"));
  native_surface_outside(call.app, call.inv.webview_label, x, y);
  return Reply::null();
}

Reply cmd_native_surface_close_top(Call& call) { return reply_of(native_surface_close_top(call.app)); }

namespace testing {
void reset() {
  std::lock_guard lock(g_mutex);
  g_surfaces.clear();
  g_next_order = 1;
}
}  // namespace testing

}  // namespace ostrel::native_panels

namespace ostrel::detail {

std::expected<native_panels::Anchor, std::string> ArgType<native_panels::Anchor>::from(const ArgValue& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"x", "y", "width", "height"};
  return decode_record<native_panels::Anchor>(v, "struct Anchor", kKeys,
                                              [](native_panels::Anchor& a, std::size_t i, const ArgValue& f) {
                                                // The slots follow the order of `kKeys`, as `i`
                                                // indexes both; a change to one needs the same
                                                // change to the other.
                                                double* slot[] = {&a.x, &a.y, &a.width, &a.height};
                                                return decode_into(f, *slot[i]);
                                              });
}

}  // namespace ostrel::detail
