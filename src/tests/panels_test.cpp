// Panel surfaces on a native main window hosted by the fake application, tool panels and popups,
// the export and tables windows, and localized window titles.

#include <cmath>

#include "export_window/export_window.hpp"
#include "native_panels/native_panels.hpp"
#include "panels_support.hpp"
#include "renderer_settings/window_titles.hpp"
#include "tool_window/tool_window.hpp"

namespace ostrel::native_panels {
namespace {

using ostrel::testing::FakeApp;

// A fake application with the native main window (1000 x 800 logical pixels at scale 2) and one
// toolbar web view inside it at physical (0, 100).
class Surfaces : public ostrel::testing::PanelsCase {
 protected:
  void SetUp() override {
    PanelsCase::SetUp();
    app.windows.push_back("native-renderer");
    app.windows.push_back("main");
    // View bounds are physical while panel sizes and anchors are logical. A scale of 2 rather than
    // 1 makes a missed conversion show up as a wrong number.
    app.scales["native-renderer"] = 2.0;
    app.sizes["native-renderer"] = {2000, 1600};
    ChildViewOptions bar;
    bar.host = "native-renderer";
    bar.label = "toolbar";
    bar.bounds = {0, 100, 2000, 100};
    ASSERT_TRUE(app.create_child_view(bar));
  }
  // The surface's bounds in logical pixels.
  std::array<double, 4> logical(const std::string& label) {
    // The division uses the fixture's fixed scale of 2, and at() throws for a label whose view was
    // never created, so a case must open the surface first.
    const PhysicalRect r = app.children.at(label).bounds;
    return {r.x / 2.0, r.y / 2.0, r.width / 2.0, r.height / 2.0};
  }
  Result open_page(const std::string& label, double w, double h, bool transient) {
    return native_panels::open(app, label, "index.html?panel=x", w, h, transient);
  }
  FakeApp app;
};

TEST_F(Surfaces, WithoutTheNativeMainWindowNothingOpensAndTheCommandsStillAnswer) {
  // This application has no native-renderer window, unlike the one SetUp prepared. Note that
  // surface() takes no application: the entries are shared by the whole process, which is why the
  // reset in SetUp matters for the lookup below.
  FakeApp bare;
  bare.windows.push_back("main");
  EXPECT_EQ(native_panels::open(bare, "native-tables", "index.html?panel=tables", 1200, 800, false).error(),
            "Native main window is unavailable");
  // A refused open leaves no entry behind. That differs from a failed view creation, which keeps
  // its entry (see the end of TopSurfaceFocusAndDispose).
  EXPECT_FALSE(surface("native-tables"));
  EXPECT_EQ(bare.call("native_surface_show")->text, "Unknown in-app surface");
  EXPECT_EQ(bare.call("native_surface_fit", {{"height", 100}})->text, "null");
  EXPECT_EQ(bare.call("native_surface_outside", {{"x", 1}, {"y", 2}})->text, "null");
  EXPECT_EQ(bare.call("native_surface_close_top")->text, "null");
  // The main page asking to close "its" surface neither hides nor destroys its window.
  EXPECT_EQ(bare.call("native_surface_close")->text, "null");
  EXPECT_TRUE(bare.has_window("main"));
  // The surface list is published as an empty array, whereas the tool record checked below stays
  // null, because a refused tool open writes no flag.
  EXPECT_EQ(shared(bare, "native.surfaces"), json::array());
  EXPECT_EQ(bare.call("native_tool_window_open", {{"tool", "clip"}})->text, "Native main window is unavailable");
  EXPECT_EQ(bare.call("native_tool_popup_toggle", {{"tool", "clip"}})->text, "Native main window is unavailable");
  EXPECT_EQ(shared(bare, "native.toolWindows"), json());
}

TEST_F(Surfaces, OpeningCreatesTheViewHiddenWithItsScriptAndShowsItOnceReady) {
  ASSERT_TRUE(native_panels::open_impl(app, "native-tables", "index.html?panel=tables", 1200, 800, false, "extra();", true));
  const auto& view = app.children.at("native-tables");
  // The address already has a query, so the marker is joined with "&"; the page without one,
  // further down, gets "?" instead.
  EXPECT_EQ(view.options.url, "index.html?panel=tables&embedded=1");
  EXPECT_EQ(view.options.host, "native-renderer");
  // Order matters here: the surface script is expected ahead of the caller's extra script.
  EXPECT_EQ(view.options.init_scripts, (std::vector<std::string>{std::string(kSurfaceScript), "extra();"}));
  // Pins the exact length of the script in bytes, so any edit to it, even of whitespace, has to be
  // matched here.
  EXPECT_EQ(kSurfaceScript.size(), 306u);
  EXPECT_EQ(view.options.browser_args, kBrowserArgs);
  EXPECT_FALSE(view.visible);
  // The backdrop came first and stays hidden until a non-transient surface is ready.
  EXPECT_EQ(app.children.at("native-surface-backdrop").options.url, "index.html?panel=backdrop");
  EXPECT_FALSE(app.children.at("native-surface-backdrop").visible);
  EXPECT_EQ(shared(app, "native.surfaces"), json::parse(R"([{"label":"native-tables","open":true,"transient":false}])"));
  // The first fit shows and focuses it, and brings the backdrop over the host.
  EXPECT_EQ(app.call("native_surface_fit", {{"height", 20}}, "native-tables")->text, "null");
  EXPECT_TRUE(app.children.at("native-tables").visible);
  EXPECT_EQ(app.focused.back(), "native-tables");
  EXPECT_TRUE(app.children.at("native-surface-backdrop").visible);
  EXPECT_EQ(app.children.at("native-surface-backdrop").bounds, (PhysicalRect{0, 0, 2000, 1600}));
  // The page asked for 20 and got the lower limit of 48. The upper limit is 1600, so 5000 below
  // becomes 1600 even though the host is only 800 logical pixels high: the entry keeps the fitted
  // height, not the height that was laid out.
  EXPECT_EQ(surface("native-tables")->height, 48);
  ASSERT_TRUE(fit_content(app, "native-tables", 5000));
  EXPECT_EQ(surface("native-tables")->height, 1600);
  // NaN fails ordinary comparisons, so it could slip through a clamp; it must be refused with an
  // error instead.
  EXPECT_EQ(fit_content(app, "native-tables", NAN).error(), "Invalid panel height");
  // A page without "?".
  ASSERT_TRUE(native_panels::open(app, "native-plain", "page.html", 300, 200, true));
  EXPECT_EQ(app.children.at("native-plain").options.url, "page.html?embedded=1");
}

TEST_F(Surfaces, LayoutCentresClampsAndHangsFromAnchors) {
  // Centred: a width of 20.2 stays, a height of 20.2 (not yet fitted) is laid out as 21.
  ASSERT_TRUE(open_page("native-a", 20.2, 20.2, false));
  auto b = logical("native-a");
  // Rounding happens in physical pixels: 20.2 * 2 = 40.4 becomes 40. The x position follows the
  // same rule: (1000 - 20.2) / 2 = 489.9 logical is 979.8 physical, rounded to 980, which is 490
  // logical.
  EXPECT_EQ(app.children.at("native-a").bounds.width, static_cast<std::uint32_t>(std::round(20.2 * 2)));
  EXPECT_EQ(b[3], 21);
  EXPECT_DOUBLE_EQ(b[0], std::round((1000 - 20.2) / 2 * 2) / 2);
  // Reopened with a new size: the width changes, the fitted height stays.
  ASSERT_TRUE(fit_content(app, "native-a", 300));
  ASSERT_TRUE(open_page("native-a", 400, 900, false));
  EXPECT_EQ(surface("native-a")->width, 400);
  EXPECT_EQ(surface("native-a")->height, 300);
  // Narrower host than the surface: width W - 16, x at 8.
  ASSERT_TRUE(open_page("native-wide", 5000, 100, false));
  b = logical("native-wide");
  EXPECT_EQ(b[0], 8);
  EXPECT_EQ(b[2], 1000 - 16);

  // Anchored below a rectangle of the toolbar view (at logical y 50): right edges aligned.
  ASSERT_TRUE(remember(app, "native-pop", "toolbar", {900, 10, 40, 20}));
  EXPECT_EQ(surface("native-pop")->order, 0u);  // only remembered
  EXPECT_EQ(surface("native-pop")->width, 340);
  ASSERT_TRUE(open_page("native-pop", 300, 200, true));
  b = logical("native-pop");
  EXPECT_EQ(b[0] + b[2], 940);
  EXPECT_EQ(b[1], 60 + 20 + 6);
  // Near the bottom it goes above the rectangle; when above would start less than 8 from the top
  // it stays below, clamped. (The entry made by remembering the anchor keeps its height of 180:
  // opening changes only the width.)
  EXPECT_EQ(b[3], 180);
  // In the host the rectangle now spans y 650 to 670. Below it the panel would run from 676 to
  // 856, past the host's 800, so it goes above, at 650 - 180 - 6 = 464. The view moves at once,
  // without another open.
  ASSERT_TRUE(remember(app, "native-pop", "toolbar", {900, 600, 40, 20}));
  b = logical("native-pop");
  EXPECT_EQ(b[1], 650 - 180 - 6);
  // With this height the space above is too small as well, since 650 - 790 - 6 is negative. The
  // clamp then decides, and the panel starts at the margin of 8.
  ASSERT_TRUE(fit_content(app, "native-pop", 790));
  b = logical("native-pop");
  EXPECT_EQ(b[1], 8);
  // Anchors that cannot be used.
  EXPECT_EQ(remember(app, "toolbar", "toolbar", {0, 0, 1, 1}).error(), "A panel cannot anchor to itself");
  // Width and height must be positive and the numbers finite, but a negative position is accepted,
  // as the call with -5 shows: a rectangle may start outside its view.
  EXPECT_EQ(remember(app, "native-pop", "toolbar", {0, 0, 0, 1}).error(), "Invalid panel anchor");
  EXPECT_EQ(remember(app, "native-pop", "toolbar", {NAN, 0, 1, 1}).error(), "Invalid panel anchor");
  EXPECT_TRUE(remember(app, "native-pop", "toolbar", {-5, -5, 1, 1}));
  EXPECT_EQ(remember(app, "native-pop", "main", {0, 0, 1, 1}).error(), "Panel anchor must belong to the native main window");
  // Anchors in both forms, and their decoding errors.
  EXPECT_EQ(app.call("native_tool_popup_anchor", {{"tool", "clip"}, {"anchor", {1, 2, 3, 4}}}, "toolbar")->text, "null");
  EXPECT_EQ(surface("native-clip")->anchor->height, 4);
  EXPECT_EQ(app.call("native_grids_popup_anchor", {{"anchor", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 5}}}}, "toolbar")->text,
            "null");
  EXPECT_EQ(surface("native-grids")->anchor->height, 5);
  EXPECT_EQ(app.call("native_tool_popup_anchor", {{"tool", "lamp"}, {"anchor", {1, 2, 3, 4}}}, "toolbar")->text,
            "Unknown native tool");
  // Pages receive these decoding errors as plain text, so the wording is part of the contract and
  // is compared in full, command name included.
  EXPECT_EQ(app.call("native_grids_popup_anchor", {{"anchor", {1, 2, 3}}}, "toolbar")->text,
            "invalid args `anchor` for command `native_grids_popup_anchor`: invalid length 3, expected struct Anchor with 4 elements");
  // Sent as raw text because a json object cannot hold the same key twice. The repeat is refused
  // even though both values are equal.
  EXPECT_EQ(app.call_text("native_grids_popup_anchor", R"({"anchor":{"x":1,"x":1,"y":2,"width":3,"height":4}})")->text,
            "invalid args `anchor` for command `native_grids_popup_anchor`: duplicate field `x`");
  EXPECT_EQ(app.call("native_grids_popup_anchor", {{"anchor", {{"x", 1}, {"y", 2}, {"width", 3}}}}, "toolbar")->text,
            "invalid args `anchor` for command `native_grids_popup_anchor`: missing field `height`");
  // The grids toggle insists on an anchor, while native_tool_popup_toggle works without one, as
  // the toggle in ToolPanelsOpenToggleAndPublish shows.
  EXPECT_EQ(app.call("native_grids_popup_toggle", json::object(), "toolbar")->text,
            "invalid args `anchor` for command `native_grids_popup_toggle`: command native_grids_popup_toggle missing required key anchor");
}

TEST_F(Surfaces, TransientsMakeRoomBackdropFollowsOpenReadyPanels) {
  ASSERT_TRUE(remember(app, "native-first", "toolbar", {10, 10, 10, 10}));
  ASSERT_TRUE(open_page("native-first", 200, 100, true));
  ASSERT_TRUE(remember(app, "native-second", "native-first", {10, 10, 10, 10}));
  ASSERT_TRUE(open_page("native-second", 200, 100, true));
  EXPECT_TRUE(is_open("native-first"));  // the new one's anchor owner stays
  // The third panel has no anchor and so no owner to spare: both the first and the second close.
  // With the second open, the first had been kept only as the view its anchor was measured in.
  ASSERT_TRUE(open_page("native-third", 200, 100, true));
  EXPECT_FALSE(is_open("native-first"));
  EXPECT_FALSE(is_open("native-second"));
  // A non-transient panel closes every open transient one; the backdrop shows once it is ready.
  ASSERT_TRUE(open_page("native-modal", 300, 300, false));
  EXPECT_FALSE(is_open("native-third"));
  // The modal panel is open but its page has not reported yet. Showing the backdrop now would dim
  // the window with nothing on top of it.
  EXPECT_FALSE(app.children.at("native-surface-backdrop").visible);
  // An explicit show makes a surface ready just as a first fit does, and either one brings up the
  // backdrop.
  EXPECT_EQ(app.call("native_surface_show", json::object(), "native-modal")->text, "null");
  EXPECT_TRUE(app.children.at("native-surface-backdrop").visible);
  ASSERT_TRUE(close(app, "native-modal"));
  EXPECT_FALSE(app.children.at("native-surface-backdrop").visible);
  // Closing hides the view but keeps it, so at() still finds it here; dispose is what removes a
  // view.
  EXPECT_FALSE(app.children.at("native-modal").visible);
  // Order keys start at 1 and grow with every open and show.
  EXPECT_EQ(surface("native-first")->order, 1u);
  EXPECT_GT(surface("native-modal")->order, surface("native-third")->order);
}

TEST_F(Surfaces, OutsideClicksCloseTransientsExceptInsideTheirAnchor) {
  // The anchor rectangle as seen in the toolbar view: x 100..140, y 10..30.
  ASSERT_TRUE(remember(app, "native-popup-p", "toolbar", {100, 10, 40, 20}));
  ASSERT_TRUE(open_page("native-popup-p", 200, 100, true));
  // Two opposite corners and the middle. The edges count as inside, so 140 and 30 keep the popup
  // open while 141 further down closes it. Click coordinates, like the anchor, are relative to the
  // calling view.
  const std::pair<double, double> inside[] = {{100, 10}, {140, 30}, {120, 20}};
  for (auto [x, y] : inside) {
    EXPECT_EQ(app.call("native_surface_outside", {{"x", x}, {"y", y}}, "toolbar")->text, "null");
    EXPECT_TRUE(is_open("native-popup-p")) << x << "," << y;
  }
  // Its own click never closes it.
  EXPECT_EQ(app.call("native_surface_outside", {{"x", 0}, {"y", 0}}, "native-popup-p")->text, "null");
  EXPECT_TRUE(is_open("native-popup-p"));
  app.call("native_surface_outside", {{"x", 141}, {"y", 20}}, "toolbar");
  EXPECT_FALSE(is_open("native-popup-p"));
  // Closing a popup sets its document to null. No document was stored in this case, yet the write
  // still counts as one change event, so a listening page hears about the close.
  EXPECT_EQ(shared(app, "popup.p.doc"), json());
  EXPECT_EQ(changes_of(app, "popup.p.doc"), 1);
}

TEST_F(Surfaces, ClosingCascadesRecordsToolsAndPopupsAndSurvivesAnchorCycles) {
  // Opened directly rather than through native_tool_window_open. The tool record checked below
  // still says clip is closed, so the record does not depend on the tool commands.
  ASSERT_TRUE(open_page("native-clip", 200, 100, true));
  ASSERT_TRUE(remember(app, "native-popup-sub", "native-clip", {1, 1, 10, 10}));
  ASSERT_TRUE(open_page("native-popup-sub", 100, 100, true));
  ASSERT_TRUE(close(app, "native-clip"));
  EXPECT_FALSE(is_open("native-popup-sub"));
  EXPECT_EQ(shared(app, "native.toolWindows"), (json{{"clip", false}}));
  EXPECT_EQ(shared(app, "popup.sub.doc"), json());
  // Two surfaces anchored to each other close once each.
  ASSERT_TRUE(native_panels::open_impl(app, "native-x", "x", 100, 100, false, std::nullopt, true));
  // The anchor's owner is closed at this point. Its view still exists as a child of the native
  // main window, and that is enough.
  ASSERT_TRUE(remember(app, "native-x", "native-popup-sub", {1, 1, 10, 10}));
  ASSERT_TRUE(remember(app, "native-popup-sub", "native-x", {1, 1, 10, 10}));
  ASSERT_TRUE(native_panels::open_impl(app, "native-popup-sub", "x", 100, 100, false, std::nullopt, true));
  ASSERT_TRUE(is_open("native-x"));
  // A cascade that followed anchors without noticing what is already closing would go from
  // native-x to native-popup-sub and back to native-x without end.
  ASSERT_TRUE(close(app, "native-x"));
  EXPECT_FALSE(is_open("native-x"));
  EXPECT_FALSE(is_open("native-popup-sub"));
  // A failing hide ends the close with the shell's text.
  ASSERT_TRUE(open_page("native-y", 100, 100, false));
  app.failing["hide"] = "hide failed";
  EXPECT_EQ(close(app, "native-y").error(), "hide failed");
}

TEST_F(Surfaces, BusyPanelsStayOpenWithANotice) {
  ASSERT_TRUE(open_page("native-export", 480, 700, false));
  ASSERT_TRUE(native_panels::open_impl(app, "native-update", "index.html?panel=update", 480, 380, false, std::nullopt, false));
  ASSERT_TRUE(native_surface_show(app, "native-update"));
  struct Case {
    std::string key;
    json value;
    std::string label;
    bool stays;
  };
  // Only a real boolean true holds a panel open; the string "true" does not. The update panel
  // reads the value under its key directly, while the export panel looks for a "busy" field inside
  // an object, so a bare true does not hold it.
  const Case cases[] = {
      {"update.surface.busy", true, "native-update", true},
      {"update.surface.busy", "true", "native-update", false},
      {"export.window.status", {{"busy", true}}, "native-export", true},
      {"export.window.status", {{"busy", "true"}}, "native-export", false},
      {"export.window.status", true, "native-export", false},
      {"export.window.status", {{"running", true}}, "native-export", false},
  };
  for (const auto& c : cases) {
    // Opens the panel again in each round, since the case before may have closed it.
    ASSERT_TRUE(native_panels::open_impl(app, c.label, "p", 480, 380, false, std::nullopt, true));
    panel_state::set_shared(app, c.key, c.value, "test");
    // Sampled after the status is stored and right before the close, so the difference below
    // counts just the notice that the close itself raises.
    const int notices = changes_of(app, "notice");
    // The reply is null whether or not the panel closes. A caller learns of the refusal from the
    // notice, not from the answer.
    EXPECT_EQ(app.call("native_surface_close", json::object(), c.label)->text, "null");
    EXPECT_EQ(is_open(c.label), c.stays) << c.key << " " << c.value;
    EXPECT_EQ(changes_of(app, "notice") - notices, c.stays ? 1 : 0);
    if (c.stays) {
      EXPECT_EQ(shared(app, "notice")["text"], "This operation is still in progress.");
    }
    // Clears the flag so that one case's status cannot keep a panel open in a later one.
    panel_state::set_shared(app, c.key, nullptr, "test");
  }
  // The deletion confirmation's close cancels the (absent) deletion and closes nothing else.
  EXPECT_EQ(request_close(app, "native-edit-confirm").has_value(), true);
}

TEST_F(Surfaces, TopSurfaceFocusAndDispose) {
  ASSERT_TRUE(open_page("native-a", 100, 100, false));
  ASSERT_TRUE(open_page("native-b", 100, 100, false));
  EXPECT_FALSE(focus_active(app));  // none ready yet
  ASSERT_TRUE(native_surface_show(app, "native-a"));
  ASSERT_TRUE(native_surface_show(app, "native-b"));
  ASSERT_TRUE(native_surface_show(app, "native-a"));  // on top again
  // Both surfaces are open and ready, and the repeated show gave native-a the highest order key,
  // so it is the one to go. Focus then passes to the surface left on top.
  EXPECT_EQ(app.call("native_surface_close_top")->text, "null");
  EXPECT_FALSE(is_open("native-a"));
  EXPECT_EQ(app.focused.back(), "native-b");
  dispose(app, "native-b");
  EXPECT_FALSE(surface("native-b"));
  EXPECT_FALSE(app.children.contains("native-b"));
  // Still listed, closed, until the next publication.
  EXPECT_EQ(shared(app, "native.surfaces"),
            json::parse(R"([{"label":"native-a","open":false,"transient":false},{"label":"native-b","open":false,"transient":false}])"));
  publish(app);
  EXPECT_EQ(shared(app, "native.surfaces"), json::parse(R"([{"label":"native-a","open":false,"transient":false}])"));
  // A page without an entry asking to be shown.
  EXPECT_EQ(app.call("native_surface_show", json::object(), "main")->text, "Unknown in-app surface");
  // Shell failures reach the caller; what was done stays done.
  app.failing["create_child"] = "no more views";
  EXPECT_EQ(open_page("native-c", 100, 100, true).error(), "no more views");
  EXPECT_TRUE(surface("native-c"));
}

// --- tool panels and popups ------------------------------------------------------------------

TEST_F(Surfaces, ToolPanelsOpenToggleAndPublish) {
  EXPECT_EQ(tool_window::label("section").value(), "native-section");
  // Tool names must match exactly: capitals, a label that already has its prefix, the empty string
  // and unknown names are refused alike, by the helper and by the command.
  for (const char* bad : {"Section", "native-section", "", "lamp"}) {
    EXPECT_EQ(tool_window::label(bad).error(), "Unknown native tool") << bad;
    EXPECT_EQ(app.call("native_tool_window_open", {{"tool", bad}})->text, "Unknown native tool");
  }
  ASSERT_EQ(app.call("native_tool_window_open", {{"tool", "sun"}})->text, "null");
  EXPECT_EQ(shared(app, "native.toolWindows"), (json{{"sun", true}}));
  EXPECT_EQ(app.children.at("native-sun").options.url, "index.html?panel=tool&tool=sun&embedded=1");
  ASSERT_EQ(app.call("native_tool_window_open", {{"tool", "markup"}})->text, "null");
  ASSERT_EQ(app.call("native_tool_window_open", {{"tool", "grids"}})->text, "null");
  // Width depends on the tool: markup is wider than the sun panel's 340 and grids narrower. A
  // change to one must not move the others.
  EXPECT_EQ(surface("native-markup")->width, 540);
  EXPECT_EQ(surface("native-grids")->width, 280);
  EXPECT_EQ(surface("native-sun")->width, 340);
  // Each transient panel closed the one before, which recorded it as closed.
  EXPECT_EQ(shared(app, "native.toolWindows"), (json{{"sun", false}, {"markup", false}, {"grids", true}}));
  // Publishing a flag a tool already has broadcasts nothing.
  const int before = changes_of(app, "native.toolWindows");
  // Closing left sun recorded as false, so the first call changes the record and the second finds
  // it already true: one event for two calls. This touches the record only; the panel itself stays
  // closed.
  tool_window::publish_open(app, "sun", true);
  tool_window::publish_open(app, "sun", true);
  EXPECT_EQ(changes_of(app, "native.toolWindows") - before, 1);
  // A page that wrote something else under the key gets a record again.
  panel_state::set_shared(app, "native.toolWindows", "junk", "page");
  tool_window::publish_open(app, "walk", true);
  EXPECT_EQ(shared(app, "native.toolWindows"), (json{{"walk", true}}));

  // A toggle of a panel open but not ready opens it again; open and ready, it closes.
  EXPECT_EQ(app.call("native_tool_popup_toggle", {{"tool", "grids"}})->text, "null");
  EXPECT_TRUE(is_open("native-grids"));
  ASSERT_TRUE(fit_content(app, "native-grids", 200));
  EXPECT_EQ(app.call("native_grids_popup_toggle", {{"anchor", {5, 5, 20, 20}}}, "toolbar")->text, "null");
  EXPECT_FALSE(is_open("native-grids"));
  // Fitting works on a closed panel too: the height is stored in its entry, although the toggle
  // above has just closed it.
  EXPECT_EQ(app.call("native_tool_window_fit", {{"tool", "grids"}, {"height", 300}})->text, "null");
  EXPECT_EQ(surface("native-grids")->height, 300);
  // The sun panel has been closed since markup opened, so this also covers closing a panel that is
  // already closed: the answer is still null.
  EXPECT_EQ(app.call("native_tool_window_close", {{"tool", "sun"}})->text, "null");
  EXPECT_FALSE(is_open("native-sun"));
  // An anchor measured outside the native main window is refused and nothing opens.
  EXPECT_EQ(app.call("native_tool_popup_toggle", {{"tool", "walk"}, {"anchor", {1, 1, 1, 1}}}, "main")->text,
            "Panel anchor must belong to the native main window");
  EXPECT_FALSE(is_open("native-walk"));
}

TEST_F(Surfaces, PopupIdsSizesAndTitles) {
  EXPECT_TRUE(tool_window::valid_popup_id(std::string(64, 'a')));
  EXPECT_TRUE(tool_window::valid_popup_id("Ab-09"));
  // One character over the limit of 64, nothing at all, an underscore, and a letter outside ASCII.
  // Ids become part of window labels, page addresses and hub keys, so all three popup commands
  // refuse such an id.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("é")}) {
    EXPECT_FALSE(tool_window::valid_popup_id(bad)) << bad;
    for (const char* command : {"native_popup_open", "native_popup_close", "native_popup_dispose"}) {
      EXPECT_EQ(app.call(command, {{"id", bad}})->text, "Invalid popup id");
    }
  }
  // A missing, non-string or unlisted kind falls back to 480 x 560. For "select" the height
  // follows the number of options: none gives 120, five give 250 and thirteen give 520. Options
  // that are not an array count as none.
  const std::pair<json, std::pair<double, double>> sizes[] = {
      {json(), {480, 560}},
      {{{"kind", 3}}, {480, 560}},
      {{{"kind", "sort"}}, {340, 320}},
      {{{"kind", "multi"}}, {380, 520}},
      {{{"kind", "inspection"}}, {600, 560}},
      {{{"kind", "select"}, {"options", json::array()}}, {320, 120}},
      {{{"kind", "select"}, {"options", json(std::vector<int>(5, 0))}}, {320, 250}},
      {{{"kind", "select"}, {"options", json(std::vector<int>(13, 0))}}, {320, 520}},
      {{{"kind", "select"}, {"options", "x"}}, {320, 120}},
  };
  for (const auto& [doc, size] : sizes) {
    const auto got = tool_window::popup_size(doc);
    EXPECT_EQ(std::pair(got.width, got.height), size) << doc;
  }
  EXPECT_EQ(tool_window::popup_title(json::object()), "Ostrel");
  EXPECT_EQ(tool_window::popup_title({{"title", "Filter"}}), "Ostrel \u2014 Filter");
  // The panel form sizes by the document.
  panel_state::set_shared(app, "popup.s.doc", {{"kind", "select"}, {"options", {1, 2, 3, 4, 5}}}, "page");
  ASSERT_EQ(app.call("native_popup_open", {{"id", "s"}, {"anchor", {1, 1, 5, 5}}}, "toolbar")->text, "null");
  EXPECT_EQ(surface("native-popup-s")->width, 320);
  EXPECT_EQ(surface("native-popup-s")->height, 180);  // the remembered entry's, until the page fits it
  ASSERT_TRUE(fit_content(app, "native-popup-s", 250));
  ASSERT_EQ(app.call("native_popup_open", {{"id", "s"}}, "toolbar")->text, "null");  // open and ready: closes
  EXPECT_FALSE(is_open("native-popup-s"));
  EXPECT_EQ(shared(app, "popup.s.doc"), json());
}

// Without a native main window in the fake application, popups, export and tables open as windows
// of their own instead of as views inside a host.
class Popups : public ostrel::testing::PanelsCase {
 protected:
  FakeApp app;
};

TEST_F(Popups, SeparateWindowsLiveAndDie) {
  panel_state::set_shared(app, "popup.i.doc", {{"kind", "inspection"}, {"title", "Wall"}}, "page");
  panel_state::set_shared(app, "popup.i.action", {{"pick", 1}}, "page");
  panel_state::set_shared(app, "popup.i.extra", 1, "page");
  // The anchor is accepted here but there is no host to place the popup against, so the window is
  // centred instead.
  ASSERT_EQ(app.call("native_popup_open", {{"id", "i"}, {"anchor", {1, 1, 1, 1}}})->text, "null");
  ASSERT_EQ(app.opened.size(), 1u);
  const WindowOptions& options = app.opened[0];
  EXPECT_EQ(options.label, "native-popup-i");
  EXPECT_EQ(options.url, "index.html?panel=popup&id=i");
  EXPECT_EQ(options.title, "Ostrel \u2014 Wall");
  EXPECT_FALSE(options.visible);
  // The separate window does not follow the document: popup_size would give 600 x 560 for this
  // "inspection" kind, yet the window opens at 480 x 560 and can be resized down to 340 x 260.
  EXPECT_EQ(std::tuple(options.width, options.height, options.min_width, options.min_height), std::tuple(480, 560, 340, 260));
  EXPECT_TRUE(options.keep_above && options.centered && options.resizable);
  // A second open shows the hidden window and focuses it.
  ASSERT_EQ(app.call("native_popup_open", {{"id", "i"}})->text, "null");
  EXPECT_EQ(app.opened.size(), 1u);
  // All three requests come from the second open, as the first one only created the window. Show
  // has to come first and focus last; the one between is not pinned here.
  ASSERT_EQ(app.requests.size(), 3u);
  EXPECT_EQ(app.requests[0], (std::pair<std::string, WindowRequest>{"native-popup-i", WindowRequest::Show}));
  EXPECT_EQ(app.requests[2].second, WindowRequest::Focus);
  // Closed by the window manager: the document becomes null, the action stays.
  EXPECT_TRUE(app.user_closes("native-popup-i"));
  EXPECT_EQ(shared(app, "popup.i.doc"), json());
  EXPECT_EQ(shared(app, "popup.i.action"), (json{{"pick", 1}}));

  // Dispose: the window destroyed, then every key of the popup forgotten.
  ASSERT_EQ(app.call("native_popup_open", {{"id", "i"}})->text, "null");
  // With the destroy failing, dispose must stop before it touches the keys. Otherwise a window
  // still on screen would lose its document.
  app.failing["destroy"] = "cannot destroy";
  panel_state::set_shared(app, "popup.i.doc", {{"kind", "sort"}}, "page");
  EXPECT_EQ(app.call("native_popup_dispose", {{"id", "i"}})->text, "cannot destroy");
  EXPECT_EQ(shared(app, "popup.i.doc"), (json{{"kind", "sort"}}));
  EXPECT_EQ(shared(app, "popup.i.extra"), 1);
  app.failing.clear();
  EXPECT_EQ(app.call("native_popup_dispose", {{"id", "i"}})->text, "null");
  EXPECT_FALSE(app.has_window("native-popup-i"));
  // Goes through the raw entries because shared() returns null both for a missing key and for a
  // stored null, and dispose must erase the keys. The dot ending the prefix keeps other ids that
  // merely start with "i" out of the check.
  app.state.with([](panel_state::StateHub& hub) {
    for (const auto& [key, entry] : hub.entries()) EXPECT_FALSE(key.starts_with("popup.i.")) << key;
  });
  // Close destroys a window (no veto) and leaves the keys to its handler.
  ASSERT_EQ(app.call("native_popup_open", {{"id", "j"}})->text, "null");
  EXPECT_EQ(app.call("native_popup_close", {{"id", "j"}})->text, "null");
  EXPECT_FALSE(app.has_window("native-popup-j"));
  // Closing a popup that has no window is not an error.
  EXPECT_EQ(app.call("native_popup_close", {{"id", "j"}})->text, "null");
  app.failing["open_window"] = "no display";
  EXPECT_EQ(app.call("native_popup_open", {{"id", "k"}})->text, "no display");
}

// --- export and tables windows ----------------------------------------------------------------

TEST_F(Popups, ExportRequestCounter) {
  // A whole number is raised by one (41 gives 42, 0 gives 1), while a negative, fractional or
  // non-numeric value restarts the count at 1. The null case must come first: it stores nothing
  // and relies on the key still being absent.
  const std::pair<json, json> cases[] = {{json(), 1}, {41, 42}, {-3, 1}, {2.5, 1}, {"x", 1}, {0, 1}};
  for (const auto& [before, after] : cases) {
    if (!before.is_null()) panel_state::set_shared(app, "export.window.request", before, "page");
    export_window::request_options(app);
    EXPECT_EQ(shared(app, "export.window.request"), after) << before;
  }
}

TEST_F(Popups, ExportWindowIsRaisedGuardedAndReset) {
  ASSERT_EQ(app.call("export_window_open")->text, "null");
  ASSERT_EQ(app.opened.size(), 1u);
  const WindowOptions& options = app.opened[0];
  EXPECT_EQ(options.label, "native-export");
  EXPECT_EQ(options.url, "index.html?panel=export");
  EXPECT_EQ(options.title, "Ostrel \u2014 Export");
  EXPECT_EQ(std::tuple(options.width, options.height, options.min_width, options.min_height), std::tuple(480, 700, 360, 280));
  // Unlike a popup window, which starts hidden until it is shown, the export window is visible at
  // once.
  EXPECT_TRUE(options.visible && options.keep_above && options.centered);
  EXPECT_EQ(shared(app, "export.window.request"), 1);
  ASSERT_EQ(app.call("export_window_open")->text, "null");
  EXPECT_EQ(app.opened.size(), 1u);
  EXPECT_EQ(shared(app, "export.window.request"), 2);
  EXPECT_EQ(app.requests.size(), 3u);
  // The counter moves only after the window has been raised. When a step of that fails, the error
  // is returned and the count stays at 2, so the page sees no request for an open that failed.
  app.failing["keep_above"] = "gone";
  EXPECT_EQ(app.call("export_window_open")->text, "gone");
  EXPECT_EQ(shared(app, "export.window.request"), 2);
  app.failing.clear();

  const std::pair<json, bool> guards[] = {
      {{{"busy", true}, {"file", "a.glb"}}, true}, {{{"busy", "true"}}, false}, {{{"busy", 1}}, false},
      {json::object(), false}, {json(), false},
  };
  for (const auto& [status, vetoed] : guards) {
    // A case whose close went through leaves no window, so the next one opens it again; after a
    // veto the window is closed at the end of the case.
    if (!app.has_window("native-export")) {
      ASSERT_EQ(app.call("export_window_open")->text, "null");
    }
    panel_state::set_shared(app, "export.window.status", status, "page");
    const int notices = changes_of(app, "notice");
    EXPECT_EQ(app.user_closes("native-export"), !vetoed) << status;
    EXPECT_EQ(app.has_window("native-export"), vetoed);
    EXPECT_EQ(changes_of(app, "notice") - notices, vetoed ? 1 : 0);
    if (vetoed) {
      EXPECT_EQ(shared(app, "notice")["text"], "Export is in progress. Wait for it to finish before closing this window.");
      // A web process that ended cannot finish its export: the guard lets go.
      app.window_events.at("native-export").web_process_terminated();
      EXPECT_EQ(shared(app, "export.window.status"), (json{{"busy", false}}));
      EXPECT_TRUE(app.user_closes("native-export"));
    } else {
      // A close that goes through resets the status whatever it held before, including null, so
      // stale contents cannot hold back the next export window.
      EXPECT_EQ(shared(app, "export.window.status"), (json{{"busy", false}}));
    }
  }
  // The last guard case closed the window, so this open has to create one and fails. As with the
  // failed raise, the counter must not move.
  app.failing["open_window"] = "no display";
  const json request = shared(app, "export.window.request");
  EXPECT_EQ(app.call("export_window_open")->text, "no display");
  EXPECT_EQ(shared(app, "export.window.request"), request);
}

TEST_F(Popups, TablesWindowOnceAndRaised) {
  ASSERT_EQ(app.call("tables_window_open")->text, "null");
  ASSERT_EQ(app.call("tables_window_open")->text, "null");
  ASSERT_EQ(app.opened.size(), 1u);
  const WindowOptions& options = app.opened[0];
  EXPECT_EQ(options.url, "index.html?panel=tables");
  EXPECT_EQ(options.title, "Ostrel \u2014 Tables");
  EXPECT_EQ(std::tuple(options.width, options.height, options.min_width, options.min_height), std::tuple(1200, 800, 720, 480));
  EXPECT_TRUE(options.init_scripts.empty());
  // Tables has no close handler, hence no veto: it can be closed at any time, in contrast to the
  // export window.
  EXPECT_FALSE(options.events.close_requested);
  EXPECT_EQ(app.requests.size(), 3u);
  EXPECT_EQ(app.requests.back().second, WindowRequest::Focus);
}

// --- titles ------------------------------------------------------------------------------------

TEST_F(Popups, TitlesFollowTheLocale) {
  using renderer_settings::title_for;
  // Label and locale are both matched exactly. "zh" is translated but "zh-CN" and "DE" fall back
  // to English, and "Native-Settings" is not a known label, so it gets the general German title
  // rather than the one for settings.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"native-settings", "de", "Einstellungen"}, {"native-clip", "de", "Zuschneidebox"}, {"native-grids", "ru", "Оси"},
      {"native-other", "ru", "Нативный"},        {"native-sun", "zh-CN", "Sun & Sky"},   {"native-sun", "DE", "Sun & Sky"},
      {"native-other", "es", "Nativo"},          {"native-other", "pt", "Nativo"},       {"native-section", "es", "Corte"},
      {"native-section", "pt", "Corte"},         {"Native-Settings", "de", "Nativ"},     {"native-renderer", "", "Native"},
      {"native-markup", "fr", "Mesures / Annotations"}, {"native-points", "zh", "点云"},
  };
  for (const auto& [label, locale, role] : cases) EXPECT_EQ(title_for(label, locale), "Ostrel \u2014 " + role) << label << locale;
  // A locale that is not a string is ignored, and the title comes out in English.
  panel_state::set_shared(app, "locale", 7, "page");
  EXPECT_EQ(renderer_settings::window_title(app, "native-sun"), "Ostrel \u2014 Sun & Sky");

  // Open windows are retitled when the locale changes, not when it is stored again.
  ASSERT_EQ(app.call("tables_window_open")->text, "null");
  // The names are added to the window list directly, since the retitling goes by the labels of
  // open windows. "main" is there to show that a window of another kind is left alone.
  app.windows.push_back("native-sun");
  app.windows.push_back("main");
  panel_state::set_shared(app, "locale", "de", "page");
  EXPECT_EQ(app.titles["native-tables"], "Ostrel \u2014 Tabellen");
  EXPECT_EQ(app.titles["native-sun"], "Ostrel \u2014 Sonne & Himmel");
  EXPECT_FALSE(app.titles.contains("main"));
  // A marker: storing "de" a second time would overwrite it if every write to the key caused a
  // retitle.
  app.titles["native-tables"] = "kept";
  panel_state::set_shared(app, "locale", "de", "page");
  EXPECT_EQ(app.titles["native-tables"], "kept");
  // A failing retitle is ignored and the others go on.
  app.failing["title"] = "x";
  EXPECT_NO_THROW(panel_state::set_shared(app, "locale", "fr", "page"));
}

}  // namespace
}  // namespace ostrel::native_panels
