// The hand-over callback: what a second start's command line does in the running program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eula/eula.hpp"
#include "fake_app.hpp"
#include "lib/handover.hpp"

namespace ostrel::lib {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// The configuration directory is process-wide state, so it is reset both before and after each
// test; a directory left resolved by one test would defeat BeforeSetupNothingHappens.
class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests out of each other's directories.
    root_ = fs::temp_directory_path() / ("ostrel-handover-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    eula::testing::reset_config_dir();
  }
  void TearDown() override {
    eula::testing::reset_config_dir();
    fs::remove_all(root_);
  }
  // The flag file is written after the store is initialised, so the tests rely on acceptance being
  // looked up at hand-over time. With false, the directory is resolved but holds no flag.
  void resolve(bool accepted) {
    eula::init_flag_store_with(root_);
    if (accepted) std::ofstream(root_ / "eula-accepted") << "1";
  }
  // Scripts without an open call are skipped, so an empty result means no file was opened. Each
  // script must target the main window.
  static std::vector<std::string> opened(const FakeApp& app) {
    std::vector<std::string> out;
    for (const auto& [label, script] : app.scripts) {
      EXPECT_EQ(label, "main");
      const auto at = script.find("__devOpen(\"");
      // The marker is 11 characters long. For __devOpen("/abs/site.ifczip") at position 0 the
      // closing quote is at 27, and 27 - 0 - 11 gives the 16 characters of the path.
      if (at != std::string::npos) out.push_back(script.substr(at + 11, script.find("\")", at) - at - 11));
    }
    return out;
  }
  fs::path root_;
};

using Requests = std::vector<std::pair<std::string, WindowRequest>>;
// Compared as a vector, so the order of the three requests matters as well as their presence.
const Requests kForward = {
    {"main", WindowRequest::Unminimize}, {"main", WindowRequest::Show}, {"main", WindowRequest::Focus}};

TEST_F(Handover, AfterAcceptanceTheMainWindowComesForwardAndOpensTheFile) {
  resolve(true);
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> opened;
  };
  // The first element stands for the program name. Only the first model file is opened, the
  // extension matches in either case, and relative paths are joined to the working directory and
  // normalised: /home/u/x with ../m/./a.IFC gives /home/u/m/a.IFC.
  const Case cases[] = {
      {{"ostrel"}, "/home/u", {}},
      {{"ostrel", "notes.txt"}, "/home/u", {}},
      {{"ostrel", "notes.txt", "a.ifc", "b.ifc"}, "/home/u", {"/home/u/a.ifc"}},
      {{"ostrel", "../m/./a.IFC"}, "/home/u/x", {"/home/u/m/a.IFC"}},
      {{"ostrel", "/abs/site.ifczip"}, "/home/u", {"/abs/site.ifczip"}},
      {{"ostrel", "a.ifc"}, "", {"a.ifc"}},  // a working directory that could not travel
      {{"ostrel", ""}, "/home/u", {}},       // an argument that could not travel
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.windows.push_back("main");
    handover(app, c.args, c.cwd);
    EXPECT_EQ(app.requests, kForward);
    EXPECT_EQ(opened(app), c.opened) << c.args.back();
  }
  // Acceptance still holds here, so the missing main window alone accounts for the silence.
  FakeApp no_main;
  handover(no_main, {"ostrel", "a.ifc"}, "/");
  EXPECT_TRUE(no_main.requests.empty() && no_main.scripts.empty());
}

TEST_F(Handover, BeforeAcceptanceOnlyTheNoticeIsFocused) {
  resolve(false);
  FakeApp app;
  app.windows = {"main", "eula"};
  handover(app, {"ostrel", "a.ifc"}, "/home/u");
  EXPECT_EQ(app.requests, (Requests{{"eula", WindowRequest::Focus}}));
  EXPECT_TRUE(app.scripts.empty());
  // Accepting afterwards does not bring the dropped file back.
  std::ofstream(root_ / "eula-accepted") << "1";
  EXPECT_TRUE(app.scripts.empty());
  FakeApp without_notice;
  without_notice.windows = {"main"};
  // The flag written above lies in root_, so the store must move to a directory without one to
  // count as not accepted again.
  eula::testing::reset_config_dir();
  eula::init_flag_store_with(root_ / "elsewhere");
  handover(without_notice, {"ostrel", "a.ifc"}, "/");
  EXPECT_TRUE(without_notice.requests.empty());
}

TEST_F(Handover, BeforeSetupNothingHappens) {
  // The configuration directory is not resolved yet and no notice window exists.
  FakeApp app;
  // The main window exists, so its absence cannot be why nothing is requested.
  app.windows = {"main"};
  handover(app, {"ostrel", "a.ifc"}, "/");
  EXPECT_TRUE(app.requests.empty());
  EXPECT_TRUE(app.scripts.empty());
}

}  // namespace
}  // namespace ostrel::lib
