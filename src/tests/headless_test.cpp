// The command surface without windows that drivers and benchmarks use.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "eula/eula.hpp"
#include "lib/headless_app.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessApp, RepliesEveryKindOnTheCallingThreadAndReportsChangedKeys) {
  const fs::path home = fs::temp_directory_path() / ("ostrel-headless-" + std::to_string(::getpid()));
  fs::remove_all(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  eula::testing::reset_config_dir();
  lib::HeadlessApp app;
  EXPECT_EQ(eula::config_dir(), home / "org.ostrel.desktop");

  EXPECT_EQ(app.call("ping").text, "\"Ostrel native side OK\"");
  // Repeated keys are noted as the shell notes them.
  EXPECT_TRUE(app.call_text("shared_state_set", R"({"key":"a","value":{"x":1}})").ok());
  EXPECT_TRUE(app.call_text("shared_state_set", R"({"key":"b","value":1})").ok());
  EXPECT_TRUE(app.call_text("shared_state_set", R"({"key":"b","value":2})").ok());
  EXPECT_TRUE(app.call("shared_state_patch_ids", {{"key", "ids"}, {"add", {3, 1}}, {"remove", json::array()}}).ok());
  EXPECT_EQ(dump_compact(app.changed_shared()), R"({"a":{"x":1},"b":2,"ids":[1,3]})");

  const Reply missing = app.call("no_such_command");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.text, "Command no_such_command not found");
  EXPECT_FALSE(app.call_text("ping", "{").ok());
  // An asynchronous command (it needs the file) replied before the call returned.
  const Reply async = app.call("read_ifc_bytes", {{"path", (home / "none.ifc").string()}});
  EXPECT_FALSE(async.ok());
  EXPECT_FALSE(app.open_window(WindowOptions{}).has_value());
  fs::remove_all(home);
}

}  // namespace
}  // namespace ostrel
