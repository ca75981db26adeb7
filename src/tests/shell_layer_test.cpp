// Rules of the shell's plug-ins that need no display: permissions by label, the HTTP scope and
// the window-geometry exemptions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "loopback_server.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace ostrel::shell::plugins {
using ostrel::shell::bus_text;
namespace {

// The answer depends on the label and the command together, so neither list can be read alone. The
// dialog command granted to main is refused to the unknown label second, and window|close is
// granted to native-clip but refused to native-update.
TEST(PluginPermissions, GrantedByLabel) {
  struct Case {
    const char* label;
    const char* command;
    bool granted;
  };
  const Case cases[] = {
      {"main", "plugin:dialog|open", true},
      {"eula", "plugin:dialog|save", true},
      {"main", "plugin:opener|open_path", true},
      {"main", "plugin:http|fetch", true},
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|show", false},
      {"native-settings", "plugin:dialog|message", true},
      {"native-settings", "plugin:opener|open_url", true},
      {"native-settings", "plugin:opener|open_path", false},
      {"native-settings", "plugin:http|fetch", false},
      {"native-update", "plugin:window|show", true},
      {"native-update", "plugin:window|set_focus", true},
      {"native-update", "plugin:window|close", false},
      {"native-clip", "plugin:window|close", true},
      {"native-popup-7", "plugin:window|set_title", true},
      {"native-popup-7", "plugin:window|close", false},
      {"native-popup-7", "plugin:dialog|open", true},
      {"second", "plugin:dialog|open", false},
      {"main", "plugin:fs|read", false},
  };
  // The label and command are streamed into the failure text, because a loop over a table would
  // otherwise not say which row broke.
  for (const auto& c : cases) EXPECT_EQ(permitted(c.label, c.command), c.granted) << c.label << " " << c.command;
}

TEST(HttpScope, OnlyTheDataDictionaryOverHttps) {
  // Each refused address differs from an allowed one in a single respect: scheme, host suffix,
  // user part, port, or an allowed address that merely appears in the query. Port 443 passes
  // because it is the https default, while 8443 does not. Text that does not parse as a URL is
  // refused too.
  const std::pair<const char*, bool> cases[] = {
      {"https://api.bsdd.buildingsmart.org/api/Class/v1?uri=x", true},
      {"https://identifier.buildingsmart.org/uri/a/b", true},
      {"https://api.bsdd.buildingsmart.org:443/x", true},
      {"http://api.bsdd.buildingsmart.org/x", false},
      {"https://api.bsdd.buildingsmart.org.example.com/x", false},
      {"https://user@api.bsdd.buildingsmart.org/x", false},
      {"https://api.bsdd.buildingsmart.org:8443/x", false},
      {"https://example.com/?https://api.bsdd.buildingsmart.org/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(http_allowed(url), allowed) << url;
}

TEST(HttpPlugin, RequestsAnswerOrEndInTime) {
  ostrel::testing::LoopbackServer server;
  server.answer("/ok", ostrel::testing::Answer::with(200, "hello"));
  server.answer("/never", ostrel::testing::Answer::silent());
  // Called without limits, so the defaults checked at the end of this test apply.
  Reply ok = http_request(json{{"url", server.base() + "/ok"}});
  // Stops here on failure, since the text parsed next is a JSON reply only when the request
  // succeeded.
  ASSERT_TRUE(ok.ok()) << ok.text;
  const json v = json::parse(ok.text);
  EXPECT_EQ(v["status"], 200);
  EXPECT_EQ(v["body"], "hello");
  // The whole request ends at its total time even while the connection stays open...
  Reply total = http_request(json{{"url", server.base() + "/never"}}, {30, std::chrono::milliseconds(300)});
  // With 30 seconds for the first limit and 300 ms in total, the total is by far the smaller and
  // runs out first.
  EXPECT_FALSE(total.ok());
  // ...and a server that never answers ends the wait on its own.
  Reply waiting = http_request(json{{"url", server.base() + "/never"}}, {1, std::chrono::milliseconds(60000)});
  // The sizes are now reversed: one second for the first limit against a total of 60 seconds.
  EXPECT_FALSE(waiting.ok());
  // These two lines pin the defaults of 10 and 60 seconds, so changing them in HttpLimits means
  // changing them here.
  EXPECT_EQ(HttpLimits{}.connect_seconds, 10u);
  EXPECT_EQ(HttpLimits{}.total, std::chrono::milliseconds(60000));
}

TEST(SingleInstanceText, OnlyUtf8Travels) {
  EXPECT_EQ(bus_text("/m/a.ifc"), "/m/a.ifc");
  // The byte 0xff never occurs in valid UTF-8. The whole text is dropped rather than repaired, so
  // a path naming some other file is never passed on.
  EXPECT_EQ(bus_text("/m/\xff.ifc"), "");
  // An empty result therefore means either empty input or refused input, and a caller cannot tell
  // them apart.
  EXPECT_EQ(bus_text(""), "");
}

// An exempt label is one whose geometry the shared save and restore leaves alone. The second list
// holds labels that must stay outside the exemption, among them a numbered popup.
TEST(WindowGeometry, EightWindowsManageThemselves) {
  for (const char* label : {"eula", "native-section", "native-clip", "native-walk", "native-sun", "native-points",
                            "native-markup", "native-grids"}) {
    EXPECT_TRUE(geometry_exempt(label)) << label;
  }
  for (const char* label : {"main", "native-settings", "native-update", "native-popup-1"}) {
    EXPECT_FALSE(geometry_exempt(label)) << label;
  }
}

TEST(WindowGeometry, SavedAtomicallyNeverThroughALink) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory; removing it
  // first clears what an aborted run with the same id left behind.
  const fs::path home = fs::temp_directory_path() / ("ostrel-winstate-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  // Asked for only after XDG_CONFIG_HOME points into the temporary directory, so that the real
  // settings of whoever runs the test are not touched.
  const auto file = window_state_file();
  ASSERT_TRUE(file);
  fs::create_directories(file->parent_path());
  // Links where a writer with a fixed temporary name would write.
  { std::ofstream(home / "victim") << "untouched"; }
  // Opening this name for writing would follow the link and overwrite victim, which the check on
  // its text further down would show.
  fs::create_symlink(home / "victim", file->string() + ".tmp");
  save_state("main", {10, 20, 800, 600, false});
  // The second save has to keep the entry of the first: both labels are expected in the one file.
  save_state("native-settings", {1, 2, 3, 4, true});
  std::ifstream in(*file);
  // With exceptions switched off, a missing or broken file gives a discarded value, and the
  // comparison below fails instead of the test throwing.
  const json saved = json::parse(in, nullptr, false);
  // The JSON library sorts object keys, so the text is stable. The values {10, 20, 800, 600,
  // false} are read as x, y, width, height and maximized.
  EXPECT_EQ(saved.dump(), R"({"main":{"height":600,"maximized":false,"width":800,"x":10,"y":20},)"
                          R"("native-settings":{"height":4,"maximized":true,"width":3,"x":1,"y":2}})");
  std::ifstream victim(home / "victim");
  std::string text;
  std::getline(victim, text);
  EXPECT_EQ(text, "untouched");
  std::vector<std::string> names;
  // Directory iteration has no fixed order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(file->parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the state file and the planted link may remain; any further name would be a temporary
  // file left behind by a save.
  EXPECT_EQ(names, (std::vector<std::string>{".window-state.json", ".window-state.json.tmp"}));
  fs::remove_all(home);
}

TEST(PageRule, OnlyOurPagesAtTheTop) {
  struct Case {
    const char* label;
    const char* uri;
    bool app;
    bool top;
  };
  const Case cases[] = {
      {"main", "ostrel://localhost/index.html", true, true},
      {"native-settings", "ostrel://localhost/", true, true},
      {"main", "ostrel://localhost.evil.example/", false, false},
      {"main", "ostrel://localhost", false, false},
      {"main", "http://127.0.0.1:8080/", false, false},
      {"main", "https://example.com/ostrel://localhost/", false, false},
      {"main", "about:blank", false, false},
      {"main", "eula://localhost/", false, false},
      {"eula", "eula://localhost/", false, true},
      {"eula", "eula://localhost.evil/", false, false},
      {"eula", "ostrel://localhost/index.html", true, true},
      {"main", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::shell::app_page(c.uri), c.app) << c.uri;
    EXPECT_EQ(ostrel::shell::top_level_allowed(c.label, c.uri), c.top) << c.label << " " << c.uri;
  }
  // Only a person's click is handed to the desktop; none of these launch anything.
  EXPECT_FALSE(divert_leaving_link("https://example.com/", true, false));
  // A web address is kept back when either flag is false; the file and javascript addresses below
  // are refused even with both flags true.
  EXPECT_FALSE(divert_leaving_link("https://example.com/", false, true));
  EXPECT_FALSE(divert_leaving_link("file:///etc/passwd", true, true));
  EXPECT_FALSE(divert_leaving_link("javascript:alert(1)", true, true));
}

// The first call has no modifier held. The others hold Control and fail for another reason: an
// address of the application itself, a 2 as third argument, a second modifier next to Control, or
// false as second argument.
TEST(LinkRule, PlainClicksStayInTheView) {
  // Only diverted clicks reach the desktop; these must not, so nothing is launched here.
  EXPECT_FALSE(divert_link("https://example.com/", true, 1, 0, false));
  EXPECT_FALSE(divert_link("ostrel://localhost/x", true, 1, GDK_CONTROL_MASK, true));
  EXPECT_FALSE(divert_link("https://example.com/", true, 2, GDK_CONTROL_MASK, false));
  EXPECT_FALSE(divert_link("https://example.com/", true, 1, GDK_CONTROL_MASK | GDK_MOD1_MASK, false));
  EXPECT_FALSE(divert_link("https://example.com/", false, 1, GDK_CONTROL_MASK, false));
}

}  // namespace
}  // namespace ostrel::shell::plugins
