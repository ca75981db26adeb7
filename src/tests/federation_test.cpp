// Federation files written into temporary folders, relative paths, and the start-up list.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eula/eula.hpp"
#include "fake_app.hpp"
#include "lib/env.hpp"
#include "panel_state/federation.hpp"
#include "renderer_settings/startup_paths.hpp"
#include "save_file/save_file.hpp"
#include "scan_native/scan_path.hpp"

namespace ostrel::panel_state {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Exercises the saving of federation setups, the path helpers under it and the start-up list of
// files to open, with real files in a folder of the test's own. Fixture tests build a setup with
// model and setup, pass it to write_federation directly or through a FakeApp command, then check
// the result, the written text and the folder listing. The current directory, IFC_AUTO_OPEN, the
// process arguments and the configuration directory belong to the whole process, so a test that
// changes one must reset it, by hand or through TearDown.
class FederationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart,
    // so exact folder listings see just what the test put there.
    root_ = fs::temp_directory_path() / ("ostrel-fed-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "models");
    // The lengths matter: 5, 1 and 3 bytes are the sizeBytes values expected later for these three
    // files.
    write(root_ / "models/a.ifc", "12345");
    write(root_ / "site/b.ifc", "1");
    write(root_ / "models/layer.ifcx", "abc");
    ::unsetenv("IFC_AUTO_OPEN");
  }
  void TearDown() override {
    // Reset before the folder goes, so that no later test finds the configuration directory set to
    // a deleted path; StartupPathsAreTakenOnce begins by relying on it being unset.
    eula::testing::reset_config_dir();
    fs::remove_all(root_);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // next line can read it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json model(const std::string& name, const fs::path& path) const {
    return {{"name", name}, {"path", path.string()}};
  }
  json setup(json models) const { return {{"kind", "ostrel.federation-setup"}, {"models", std::move(models)}}; }
  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare with a literal list,
    // which must itself be in byte order.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST(FederationTarget, NameRule) {
  // A .ostrelfed.json ending in any case is kept, a plain .json ending is replaced, and anything
  // else has the suffix appended, so a.ifc keeps its own extension.
  const std::pair<const char*, const char*> cases[] = {
      {"site/model", "site/model.ostrelfed.json"},
      {"plan.JSON", "plan.ostrelfed.json"},
      {"a.json", "a.ostrelfed.json"},
      {"X.OstrelFed.JSON", "X.OstrelFed.JSON"},
      {"", ".ostrelfed.json"},
      {"a.ifc", "a.ifc.ostrelfed.json"},
      {"json", "json.ostrelfed.json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(federation_target(in), out) << in;
}

TEST(RelativeTo, Components) {
  // Extra slashes and single dots vanish before components are compared, but ".." stays a
  // component: from /data, /data/../x.ifc gives ../x.ifc. There is no result when either path is
  // relative, when both are equal, or when the way up would cross a ".." in the folder, as from
  // /data/../site to /data/a.ifc. A byte that is not UTF-8 comes out as the replacement character.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"/data/site", "/data/models/a.ifc", "../models/a.ifc"},
      {"/data/site", "/data/site/sub/b.ifc", "sub/b.ifc"},
      {"/data/site/", "/data//site/./c.ifc", "c.ifc"},
      {"/data/site", "/data/site", std::nullopt},
      {"/data/../site", "/data/a.ifc", std::nullopt},
      {"/data", "/data/../x.ifc", "../x.ifc"},
      {"data", "/data/a.ifc", std::nullopt},
      {"/data", "a.ifc", std::nullopt},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/d", "/d/bad\xff.ifc", "bad\xef\xbf\xbd.ifc"},
  };
  for (const auto& [folder, path, expected] : cases) {
    EXPECT_EQ(relative_to(folder, path), expected) << folder << " " << path;
  }
}

TEST_F(FederationFiles, WriteAnnotatesAndSortsAndReplies) {
  json s = setup(json::array({model("A", root_ / "models/a.ifc"), model("B", root_ / "site/b.ifc")}));
  s["models"][0]["layers"] = json::array({json{{"path", (root_ / "models/layer.ifcx").string()}, {"name", "L"}}});
  // Wrong values on purpose: the save works both fields out again, so "stale" becomes
  // ../models/a.ifc and 999 becomes 5.
  s["models"][0]["relativePath"] = "stale";
  s["models"][0]["sizeBytes"] = 999;
  // Null counts as no transform and is accepted, whereas an empty object is refused in
  // RefusalsWriteNothing.
  s["models"][0]["transform"] = nullptr;
  s["models"][1]["transform"] = {{"tx", 1}, {"ty", 0}, {"tz", 0}, {"rx", 0}, {"ry", 0}, {"rz", 0}};
  s["models"][1]["tag"] = {{"z", 1}, {"a", true}};
  s["documents"] = json::array({"x"});
  FakeApp app;
  auto reply = app.call("federation_write", {{"path", (root_ / "site/fed.JSON").string()}, {"setup", s}});
  ASSERT_TRUE(reply && reply->ok()) << reply->text;
  const std::string target = (root_ / "site/fed.ostrelfed.json").string();
  // The reply names the completed target rather than the path asked for; dump quotes and escapes
  // it as JSON.
  EXPECT_EQ(reply->text, R"({"path":)" + json(target).dump() + R"(,"models":2})");
  EXPECT_EQ(app.spawned, 1);
  const std::string text = read(target);
  const json written = json::parse(text);
  EXPECT_EQ(written["models"][0]["sizeBytes"], 5);
  EXPECT_EQ(written["models"][0]["relativePath"], "../models/a.ifc");
  EXPECT_EQ(written["models"][0]["layers"][0]["sizeBytes"], 3);
  EXPECT_EQ(written["models"][0]["layers"][0]["relativePath"], "../models/layer.ifcx");
  EXPECT_EQ(written["models"][1]["relativePath"], "b.ifc");
  EXPECT_EQ(written["documents"], json::array({"x"}));
  // Indented by two spaces, keys sorted at every level, no newline at the end.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"documents\": [");
  // The eight spaces are four levels of two: root, models array, entry, tag. The closing comma is
  // there because transform sorts after tag.
  EXPECT_NE(text.find("\"tag\": {\n        \"a\": true,\n        \"z\": 1\n      },"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(files_in(root_ / "site"), (std::vector<std::string>{"b.ifc", "fed.ostrelfed.json"}));
}

TEST_F(FederationFiles, RelativeModelPathsAndDottedTargets) {
  const fs::path cwd = fs::current_path();
  // Both the model path b.ifc and the target fed are resolved against this folder.
  fs::current_path(root_ / "site");
  json s = setup(json::array({model("B", "b.ifc"), model("A", root_ / "models/a.ifc")}));
  s["models"][1]["relativePath"] = "kept";
  auto relative_model = write_federation("fed", s);
  auto dotted_target = write_federation("../site/fed2", s);
  // Restored before the first ASSERT, because a failing one returns from the test and would leave
  // the process in a folder that TearDown deletes.
  fs::current_path(cwd);
  ASSERT_TRUE(relative_model) << relative_model.error();
  json first = json::parse(read(root_ / "site/fed.ostrelfed.json"));
  EXPECT_EQ(first["models"][0]["sizeBytes"], 1);
  // The file was found and measured, but relative_to gives nothing for a relative model path, so
  // the key is not added.
  EXPECT_FALSE(first["models"][0].contains("relativePath"));
  EXPECT_EQ(first["models"][1]["relativePath"], "../models/a.ifc");
  // A target whose folder keeps a ".." component gives no entry a relative path.
  ASSERT_TRUE(dotted_target) << dotted_target.error();
  EXPECT_EQ(dotted_target->path, "../site/fed2.ostrelfed.json");
  json second = json::parse(read(root_ / "site/fed2.ostrelfed.json"));
  // With no path worked out, the value the entry came with is left alone instead of being erased.
  EXPECT_EQ(second["models"][1]["relativePath"], "kept");
}

TEST_F(FederationFiles, RefusalsWriteNothing) {
  const fs::path a = root_ / "models/a.ifc";
  // Starts from a setup that would be accepted and makes one change, so the expected message can
  // come from that change alone.
  auto with = [&](auto change) {
    json s = setup(json::array({model("A", a)}));
    change(s);
    return s;
  };
  // Messages about a model's own file begin with the model's name; those about its layers or
  // transform do not.
  const std::pair<json, std::string> cases[] = {
      {with([](json& s) { s["kind"] = "Ostrel.federation-setup"; }), "not a federation setup"},
      {with([](json& s) { s.erase("kind"); }), "not a federation setup"},
      {json::array(), "not a federation setup"},
      {with([](json& s) { s["models"] = json::array(); }), "the federation has no models to save"},
      {with([](json& s) { s["models"] = json::object(); }), "the federation has no models to save"},
      {with([](json& s) { s["models"][0]["name"] = ""; }), "a model without a name cannot be saved"},
      {with([](json& s) { s["models"] = json::array({"A"}); }), "a model without a name cannot be saved"},
      {with([](json& s) { s["models"][0]["path"] = ""; }),
       "A has no file path; only models opened from disk can be saved"},
      {with([&](json& s) { s["models"][0]["path"] = (root_ / "missing.ifc").string(); }),
       "A: " + (root_ / "missing.ifc").string() + " is not readable (No such file or directory)"},
      {with([](json& s) { s["models"][0]["layers"] = json::array({json{{"path", 3}}}); }),
       "Native IFCX layers must have disk paths"},
      {with([](json& s) { s["models"][0]["layers"] = json::array({"x"}); }), "Native IFCX layers must have disk paths"},
      {with([](json& s) { s["models"][0]["layers"] = json::array({json{{"path", ""}}}); }),
       "No such file or directory"},
      {with([](json& s) { s["models"][0]["transform"] = json::object(); }), "missing field `tx`"},
      {with([](json& s) {
         // All six numbers are present, so the zero scale is what gets refused, unlike the empty
         // object above, which stops at a missing field.
         s["models"][0]["transform"] = {{"tx", 0}, {"ty", 0}, {"tz", 0}, {"rx", 0}, {"ry", 0}, {"rz", 0},
                                        {"lengthUnitScale", 0}};
       }),
       "Invalid saved model transform"},
  };
  for (const auto& [s, message] : cases) {
    FakeApp app;
    auto reply = app.call("federation_write", {{"path", (root_ / "site/f").string()}, {"setup", s}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, Reply::Kind::Error) << s.dump();
    EXPECT_EQ(reply->text, message);
  }
  // One listing after the loop covers every case, since anything a case had left would still be
  // there.
  EXPECT_EQ(files_in(root_ / "site"), std::vector<std::string>{"b.ifc"});
  // Layers that are not a non-empty array are not examined.
  json s = setup(json::array({model("A", a)}));
  s["models"][0]["layers"] = "none";
  EXPECT_TRUE(write_federation((root_ / "site/ok").string(), s));
}

TEST_F(FederationFiles, FailedWritesLeaveNoTemporary) {
  const json s = setup(json::array({model("A", root_ / "models/a.ifc")}));
  auto no_folder = write_federation((root_ / "nowhere/f").string(), s);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(),
            "could not write " + (root_ / "nowhere/f.ostrelfed.json").string() + ": No such file or directory");
  // The target is a folder: the rename fails and the temporary goes.
  fs::create_directories(root_ / "site/dir.ostrelfed.json/inner");
  auto onto_folder = write_federation((root_ / "site/dir").string(), s);
  ASSERT_FALSE(onto_folder);
  // Only the beginning is compared, as the system's error for renaming onto a folder can differ.
  EXPECT_TRUE(onto_folder.error().starts_with("could not write " + (root_ / "site/dir.ostrelfed.json").string() + ": "));
  EXPECT_EQ(files_in(root_ / "site"), (std::vector<std::string>{"b.ifc", "dir.ostrelfed.json"}));
}

TEST_F(FederationFiles, SavesRemoveTemporariesThatKilledSavesLeftInTheirFolder) {
  const json s = setup(json::array({model("A", root_ / "models/a.ifc")}));
  // A save killed mid-write leaves its temporary unlocked; one still open holds its lock.
  write(root_ / "site/f.ostrelfed.ostrel-4242-0.part", std::string(4096, '{'));
  // Belongs to another target name, yet the save of f removes it too: the sweep goes by folder,
  // not by target.
  write(root_ / "site/other.ostrel-1-5.part", "");
  write(root_ / "models/a.ostrel-4242-1.part", "another folder");
  // Must stay in scope until the last listing, because its lock is what makes the sweep pass over
  // its temporary.
  auto open_save = save_file::PendingSave::create(root_ / "site/open.ifc");
  ASSERT_TRUE(open_save);
  // A refused save writes nothing and sweeps nothing.
  json refused = s;
  refused["kind"] = "other";
  EXPECT_FALSE(write_federation((root_ / "site/f").string(), refused));
  // The four are b.ifc, the two leftovers and the temporary of the open save.
  EXPECT_EQ(files_in(root_ / "site").size(), 4u);

  ASSERT_TRUE(write_federation((root_ / "site/f").string(), s));
  EXPECT_EQ(files_in(root_ / "site"),
            (std::vector<std::string>{"b.ifc", "f.ostrelfed.json", open_save->temp().filename().string()}));
  EXPECT_TRUE(fs::exists(root_ / "models/a.ostrel-4242-1.part"));
}

TEST_F(FederationFiles, ConcurrentWritesOfOneTargetNeverInterleave) {
  json small = setup(json::array({model("A", root_ / "models/a.ifc")}));
  json large = small;
  // One variant is over 1,048,576 bytes and the other short, so mixed writes would leave text that
  // does not parse.
  large["notes"] = std::string(1 << 20, 'n');
  const std::string target = (root_ / "site/same").string();
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // shared by reference and outlives them thanks to the joins.
    writers.emplace_back([&, i] { EXPECT_TRUE(write_federation(target, i % 2 ? small : large)); });
  }
  for (auto& t : writers) t.join();
  // Parsing without exceptions turns broken text into a discarded value. Which variant wins
  // depends on timing, so the content is not compared.
  const json result = json::parse(read(root_ / "site/same.ostrelfed.json"), nullptr, false);
  EXPECT_FALSE(result.is_discarded());
  EXPECT_EQ(files_in(root_ / "site"), (std::vector<std::string>{"b.ifc", "same.ostrelfed.json"}));
}

TEST(FederationRead, AlwaysRefusesAfterDecoding) {
  FakeApp app;
  EXPECT_EQ(app.call("federation_read", {{"path", "/x.ostrelfed.json"}})->text,
            "native federation is not available in this build");
  // The wrong type is reported from argument decoding, before the fixed refusal is reached.
  EXPECT_EQ(app.call("federation_read", {{"path", 1}})->text,
            "invalid args `path` for command `federation_read`: invalid type: integer `1`, expected a string");
}

TEST(ScanPath, Extensions) {
  // Only the last extension of the file name counts, in any case: scan.las.bak fails on bak, .las
  // is a name without extension, and the dot in dir.las/x belongs to the folder.
  const std::pair<const char*, bool> cases[] = {
      {"scan.LAZ", true}, {"a.b.asc", true}, {"/d/x.e57", true}, {"p.Ply", true}, {"scan", false},
      {"scan.las.bak", false}, {"scan.e5", false}, {".las", false}, {"dir.las/x", false}, {"x.\xff", false},
      {"x.pcd", true}, {"x.pts", true}, {"x.xyz", true}, {"x.ifc", false},
  };
  for (const auto& [path, scan] : cases) EXPECT_EQ(scan_native::is_scan_path(path), scan) << path;
}

TEST_F(FederationFiles, StartupPathsAreTakenOnce) {
  EXPECT_TRUE(renderer_settings::take_startup_paths().empty());  // no configuration directory yet
  eula::init_flag_store_with(root_);
  const fs::path resume = root_ / "native-renderer-resume.json";
  // The file is consumed only when it yields paths. One wrong element spoils the whole list: ["a",
  // 1] returns nothing, not "a", and stays on disk.
  const std::pair<const char*, bool> kept[] = {
      {"[]", true}, {"not json", true}, {R"(["a", 1])", true}, {R"({"a":1})", true}};
  for (const auto& [text, stays] : kept) {
    write(resume, text);
    EXPECT_TRUE(renderer_settings::take_startup_paths().empty()) << text;
    EXPECT_EQ(fs::exists(resume), stays) << text;
  }
  write(resume, R"(["/m/a.ifc","/m/b.laz"])");
  EXPECT_EQ(renderer_settings::take_startup_paths(), (std::vector<std::string>{"/m/a.ifc", "/m/b.laz"}));
  EXPECT_FALSE(fs::exists(resume));
  EXPECT_TRUE(renderer_settings::take_startup_paths().empty());
}

TEST_F(FederationFiles, LayoutAutoOpenSources) {
  eula::init_flag_store_with(root_);
  const std::vector<std::string> args = {"ostrel", "notes.txt", "bad\xff.ifc", "SCAN.LAZ", "model.ifc"};
  // Command line: whole lower-cased suffixes, scans included, arguments that are not text skipped.
  EXPECT_EQ(layout_auto_open(args), std::vector<std::string>{"SCAN.LAZ"});
  // Case is ignored for matching only; the path is returned as it was typed.
  EXPECT_EQ(layout_auto_open({"ostrel", "a.ifc.bak", "x.OSTRELFED.json"}), std::vector<std::string>{"x.OSTRELFED.json"});
  // The first argument is the program's name and is never taken as a file.
  EXPECT_TRUE(layout_auto_open({"a.ifc"}).empty());
  // The environment before the command line, an empty value included.
  ::setenv("IFC_AUTO_OPEN", "", 1);
  EXPECT_EQ(layout_auto_open(args), std::vector<std::string>{""});
  // A resume list before both, consumed by the first call.
  write(root_ / "native-renderer-resume.json", R"(["/r.ifc"])");
  EXPECT_EQ(layout_auto_open(args), std::vector<std::string>{"/r.ifc"});
  // The resume file is gone by now, so the variable, still set to empty, answers again ahead of
  // the command line.
  EXPECT_EQ(layout_auto_open(args), std::vector<std::string>{""});
  ::unsetenv("IFC_AUTO_OPEN");
  set_process_args({"ostrel", "b.glb"});
  FakeApp app;
  EXPECT_EQ(app.call("layout_auto_open")->text, R"(["b.glb"])");
  // Clears the process-wide arguments for later tests and shows that having nothing to open gives
  // an empty array, not null.
  set_process_args({});
  EXPECT_EQ(app.call("layout_auto_open")->text, "[]");
}

}  // namespace
}  // namespace ostrel::panel_state
