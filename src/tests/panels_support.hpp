/*
 * Gives each panel test case a clean start: SetUp builds an empty directory tree, unsets the
 * environment switches, and points the flag store at the new config directory before resetting the
 * panel state. TearDown resets both modules and deletes the tree, also after a failed assertion.
 * The static helpers read the fake application's hub and its change log, which is how cases see
 * what was stored and broadcast.
 */
#pragma once
// A fresh configuration directory per case, and the switches of the settings and panels cleared.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "eula/eula.hpp"
#include "fake_app.hpp"
#include "native_panels/native_panels.hpp"

namespace ostrel::testing {

class PanelsCase : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("ostrel-panels-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id keeps parallel runs apart, but ids are reused, so a tree left by a killed run
    // is dropped first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(config());
    for (const char* name : {"OSTREL_NATIVE_TEST_SETTINGS_FILE", "OSTREL_NATIVE_RENDERER", "OSTREL_NATIVE_SUN_PANEL_TEST",
                             "OSTREL_NATIVE_RENDERER_CAPTURE", "OSTREL_NATIVE_VISUAL_PROFILE", "OSTREL_NATIVE_BACKEND",
                             "OSTREL_NATIVE_BCF_PANEL_TEST"}) {
      ::unsetenv(name);
    }
    eula::testing::reset_config_dir();
    eula::init_flag_store_with(config());
    native_panels::testing::reset();
  }
  void TearDown() override {
    eula::testing::reset_config_dir();
    native_panels::testing::reset();
    std::filesystem::remove_all(root_);
  }

  [[nodiscard]] std::filesystem::path config() const { return root_ / "config"; }
  static void write(const std::filesystem::path& p, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a following read.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The last value the hub holds under a key (null when absent).
  static json shared(FakeApp& app, const std::string& key) {
    return app.state.with([&](panel_state::StateHub& hub) {
      const auto text = hub.value_text(key);
      return text ? json::parse(*text) : json();
    });
  }
  // How many change events a key has had.
  static int changes_of(const FakeApp& app, const std::string& key) {
    int n = 0;
    for (const auto& c : app.changes()) n += c["key"] == key ? 1 : 0;
    return n;
  }

  std::filesystem::path root_;
};

}  // namespace ostrel::testing
