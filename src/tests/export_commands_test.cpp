// The save and export commands through the dispatcher: target choice (test folder and dialog),
// one-shot and chunked saves, and the three native exports with their refusals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "export_native/export_native.hpp"
#include "fake_app.hpp"
#include "save_file/commands.hpp"
#include "save_file/dialog.hpp"
#include "walls_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// A file that cannot be opened reads as an empty string instead of failing, so a missing save
// shows up as a mismatch in the caller's comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pointers or iterators do not convert to bytes, so the braces select the range constructor. The
// view carries its length, so zero bytes are copied too.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A folder of its own per case, with the save test mode pointing into it (or switched off).
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the case name keep parallel runs and neighbouring cases out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("ostrel-export-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an aborted run are cleared before the
    // folder is made.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Neither of these two levels is created here. Choosing a path has to make them, which the
    // first case checks.
    saves_ = root_ / "saves" / "here";
    test_mode(true);
  }
  // Environment variables belong to the whole process, so anything left set would switch the mode
  // for later cases.
  void TearDown() override {
    ::unsetenv("OSTREL_NATIVE_RENDERER_SMOKE");
    ::unsetenv("OSTREL_NATIVE_BCF_PANEL_TEST");
    ::unsetenv("OSTREL_SAVE_TEST_DIR");
    fs::remove_all(root_);
  }
  // Switching off leaves OSTREL_SAVE_TEST_DIR set. The folder alone does not enable the mode, so
  // the cases that switch it off do get the dialog.
  void test_mode(bool on) {
    if (on) {
      ::setenv("OSTREL_NATIVE_RENDERER_SMOKE", "1", 1);
      ::setenv("OSTREL_SAVE_TEST_DIR", saves_.c_str(), 1);
    } else {
      ::unsetenv("OSTREL_NATIVE_RENDERER_SMOKE");
      ::unsetenv("OSTREL_NATIVE_BCF_PANEL_TEST");
    }
  }
  fs::path model(const std::string& name, const std::string& text) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Dereferences without a check, so the command must be known to the dispatcher and must have
  // replied by the time dispatch returns.
  Reply call(FakeApp& app, const std::string& command, json payload) { return *app.call(command, std::move(payload)); }

  fs::path root_;
  fs::path saves_;
};

// An empty included list means the whole model, and ids in it ask for a filtered export. Without a
// modelId no loaded model is looked up, so these arguments work on a plain file.
json ifc_args(const fs::path& path, const std::string& filename) {
  return {{"path", path.string()}, {"filename", filename}, {"included", json::array()}, {"description", ""},
          {"author", ""},          {"organization", ""},   {"application", ""}};
}

// The isolated key is left out on purpose: absent means no isolation, while an empty list isolates
// nothing and leaves no geometry to write.
json glb_args(const fs::path& path, const std::string& filename) {
  return {{"path", path.string()}, {"filename", filename}, {"hidden", json::array()}, {"lit", true}, {"emissive", false}};
}

// Ids follow the position in the list, so the same path given twice still makes two distinct
// models. Edits are switched off because the fake app has no loaded models to take them from.
json merged_args(const std::vector<fs::path>& paths) {
  json models = json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    models.push_back({{"path", paths[i].string()}, {"id", "m" + std::to_string(i)}, {"included", json::array()}});
  }
  return {{"models", models},           {"applyNativeEdits", false}, {"filename", "merged.ifc"}, {"description", "d"},
          {"application", "a"},         {"unitReconciliation", ""}, {"mergeSites", ""},
          {"mergeBuildings", ""},       {"mergeStoreys", ""},       {"dropEmptyContainers", false}};
}

// ---- choosing the target

TEST_F(ExportCommands, TestFolderTakesTheLastComponentOnly) {
  FakeApp app;
  // None of these ends in a usable name: "a/" has an empty last component and "x/.." ends in a
  // parent reference.
  for (const std::string_view bad : {"", ".", "..", "a/", "x/.."}) {
    const auto r = save_file::choose_path(app, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid filename");
  }
  // The length is given explicitly because a view made from the bare literal would stop at the
  // zero byte and pass as "a".
  const auto nul = save_file::choose_path(app, std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Invalid filename");
  const auto up = save_file::choose_path(app, "../x.ifc");
  // Two levels are checked: the outer one is empty on an error, the inner one when the user
  // cancels.
  ASSERT_TRUE(up && *up);
  EXPECT_EQ(**up, saves_ / "x.ifc");
  EXPECT_TRUE(fs::is_directory(saves_));
  EXPECT_TRUE(app.dialogs.empty());
  // "true" is not the test switch: the dialog opens (and the fake cancels it).
  ::setenv("OSTREL_NATIVE_RENDERER_SMOKE", "true", 1);
  const auto dialog = save_file::choose_path(app, "a.ifc");
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(*dialog);
  ASSERT_EQ(app.dialogs.size(), 1u);
  ::setenv("OSTREL_NATIVE_BCF_PANEL_TEST", "1", 1);
  // The first variable still holds "true", so this shows that the second switch is enough by
  // itself.
  EXPECT_TRUE(*save_file::choose_path(app, "b.ifc"));
}

TEST_F(ExportCommands, DialogTitleNameAndFilter) {
  test_mode(false);
  FakeApp app;
  // The locale must match exactly: "de" is translated, while "de-DE" does not fall back to its
  // language and gets the default title, as does the unknown "xx".
  const struct {
    std::optional<std::string> locale;
    std::string title;
  } cases[] = {{std::nullopt, "Save as"},          {"de-DE", "Save as"},       {"de", "Speichern unter"},
               {"es", "Guardar como"},             {"zh", "\xE5\x8F\xA6\xE5\xAD\x98\xE4\xB8\xBA"}, {"xx", "Save as"}};
  for (const auto& c : cases) {
    // The hub keeps its value between rounds, so the case without a locale has to come first.
    if (c.locale) app.state.with([&](panel_state::StateHub& hub) { hub.set("locale", *c.locale, "test"); });
    app.dialog_answers.push_back(std::optional<std::string>("/chosen/file.ifc"));
    const auto r = save_file::choose_path(app, "dir/a/b/model.ifc");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "/chosen/file.ifc");
    EXPECT_EQ(app.dialogs.back().title, c.title) << c.locale.value_or("none");
  }
  EXPECT_EQ(app.dialogs.back().proposed_name, "model.ifc");
  EXPECT_EQ(app.dialogs.back().filter, (std::pair<std::string, std::string>{"IFC", "ifc"}));
  (void)save_file::choose_path(app, "report");
  // A name without an extension gives the dialog nothing to filter on.
  EXPECT_FALSE(app.dialogs.back().filter);
  // A dialog that fails is passed on as an error with its own text, which keeps it apart from a
  // cancelled one.
  app.dialog_answers.push_back(std::unexpected(std::string("no display")));
  EXPECT_EQ(save_file::choose_path(app, "x.ifc").error(), "no display");
}

// ---- save commands

TEST_F(ExportCommands, HandleHeaderValues) {
  // A leading plus is accepted, but spaces, a minus, a bare plus and hex are not. 4294967295 is
  // the largest 32-bit value; one more yields no handle instead of wrapping to 0.
  const struct {
    std::string value;
    std::optional<std::uint32_t> handle;
  } cases[] = {{"+7", 7}, {"7 ", std::nullopt}, {"-7", std::nullopt}, {"", std::nullopt},
               {"4294967296", std::nullopt}, {"4294967295", 4294967295u}, {"+", std::nullopt}, {"0x7", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(save_file::parse_handle_header(c.value), c.handle) << c.value;
  // The result has two levels: no value when the header itself is unusable, as with the raw
  // newline below, and an error when the decoded bytes are not UTF-8.
  EXPECT_EQ(*save_file::decode_filename_header("report%20final.ifc"), "report final.ifc");
  EXPECT_EQ(*save_file::decode_filename_header("%C3%A9.ifc"), "\xC3\xA9.ifc");
  // FF cannot start a UTF-8 sequence, so it is invalid at index 0. C3 opens a two-byte sequence,
  // so when the text ends after it the error is an incomplete one, at index 1.
  EXPECT_EQ(save_file::decode_filename_header("%FF.ifc")->error(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(save_file::decode_filename_header("a%C3")->error(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_FALSE(save_file::decode_filename_header("a\nb"));
}

TEST_F(ExportCommands, ChunkedSaveFromBeginToFinish) {
  FakeApp app;
  const Reply begin = call(app, "save_to_downloads_begin", {{"filename", "big.bin"}});
  ASSERT_TRUE(begin.ok()) << begin.text;
  const auto handle = json::parse(begin.text).get<std::uint32_t>();
  // A second save is opened while the first is pending, to show that handles count up. It is
  // aborted at once so that the file count at the end stays at one.
  const Reply next = call(app, "save_to_downloads_begin", {{"filename", "other.bin"}});
  EXPECT_EQ(json::parse(next.text).get<std::uint32_t>(), handle + 1);
  (void)call(app, "save_to_downloads_abort", {{"handle", handle + 1}});

  // The handle travels in a header, which the fixture's call helper cannot set, so the invocation
  // is built by hand.
  const auto write = [&](std::optional<std::string> header, std::vector<std::uint8_t> body) {
    Invocation inv;
    inv.command = "save_to_downloads_write";
    inv.payload = std::move(body);
    if (header) inv.headers["x-handle"] = *header;
    std::optional<Reply> out;
    // The callback writes to a local variable, so the reply has to arrive before dispatch returns.
    inv.respond = [&](Reply r) { out = std::move(r); };
    dispatch(app, std::move(inv));
    return *out;
  };
  // The plus form names the same save as the plain number, and successive writes append in call
  // order: "one," and then "two".
  EXPECT_TRUE(write("+" + std::to_string(handle), bytes_of("one,")).ok());
  EXPECT_TRUE(write(std::to_string(handle), bytes_of("two")).ok());
  EXPECT_EQ(write(std::nullopt, bytes_of("x")).text, "missing handle header");
  // A header that does not parse gives the same message as one that is absent. Only a well-formed
  // number reaches the lookup of open saves.
  EXPECT_EQ(write("7 ", bytes_of("x")).text, "missing handle header");
  EXPECT_EQ(write("999999", bytes_of("x")).text, "unknown save handle");
  {
    // The handle is valid and the payload is left at its default, so what is refused here is the
    // kind of body.
    Invocation inv;
    inv.command = "save_to_downloads_write";
    inv.headers["x-handle"] = std::to_string(handle);
    std::optional<Reply> out;
    inv.respond = [&](Reply r) { out = std::move(r); };
    dispatch(app, std::move(inv));
    EXPECT_EQ(out->text, "expected raw body");
  }
  // The target name appears only on finish, so a half-written save is not visible under it.
  EXPECT_FALSE(fs::exists(saves_ / "big.bin"));
  const Reply finished = call(app, "save_to_downloads_finish", {{"handle", handle}});
  ASSERT_TRUE(finished.ok()) << finished.text;
  EXPECT_EQ(json::parse(finished.text), (saves_ / "big.bin").string());
  EXPECT_EQ(read(saves_ / "big.bin"), "one,two");
  // Finishing uses up the handle: further writes and a second finish find nothing. Abort is more
  // lenient and answers null for a handle that is gone.
  EXPECT_EQ(write(std::to_string(handle), bytes_of("x")).text, "unknown save handle");
  EXPECT_EQ(call(app, "save_to_downloads_finish", {{"handle", handle}}).text, "unknown save handle");
  EXPECT_EQ(call(app, "save_to_downloads_abort", {{"handle", handle}}).text, "null");
  // Only the saved file is left: no temporaries.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(saves_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(ExportCommands, CancelledBeginUsesNoHandle) {
  test_mode(false);
  FakeApp app;
  // A cancelled dialog is answered with null in place of a handle, unlike the native exports,
  // which report SAVE_CANCELLED.
  EXPECT_EQ(call(app, "save_to_downloads_begin", {{"filename", "a.bin"}}).text, "null");
  EXPECT_EQ(app.dialogs.size(), 1u);
}

TEST_F(ExportCommands, OneShotSave) {
  FakeApp app;
  // The payload is a variant so that one helper can send raw bytes as well as the JSON body that
  // must be refused.
  const auto save = [&](std::optional<std::string> name, std::variant<json, RawBody> payload) {
    Invocation inv;
    inv.command = "save_to_downloads";
    inv.payload = std::move(payload);
    if (name) inv.headers["x-filename"] = *name;
    std::optional<Reply> out;
    inv.respond = [&](Reply r) { out = std::move(r); };
    dispatch(app, std::move(inv));
    return *out;
  };
  const Reply ok = save("report%20final.ifc", bytes_of("DATA"));
  ASSERT_TRUE(ok.ok()) << ok.text;
  EXPECT_EQ(read(saves_ / "report final.ifc"), "DATA");
  EXPECT_EQ(save(std::nullopt, bytes_of("x")).text, "missing filename header");
  EXPECT_EQ(save("%FF", bytes_of("x")).text, "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(save("a.ifc", json::object()).text, "expected raw body");
  // This name gets through header decoding and is refused only when the target is chosen.
  EXPECT_EQ(save("..", bytes_of("x")).text, "Invalid filename");
  test_mode(false);
  EXPECT_EQ(save("a.ifc", bytes_of("x")).text, "null");
  EXPECT_EQ(app.dialogs.back().proposed_name, "a.ifc");
}

// ---- exports

TEST_F(ExportCommands, IfcExportSavesTheWholeModel) {
  FakeApp app;
  const fs::path walls = model("walls.ifc", testing::walls_model(3));
  const Reply r = call(app, "export_ifc_native", ifc_args(walls, "out.ifc"));
  ASSERT_TRUE(r.ok()) << r.text;
  const json reply = json::parse(r.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(reply["path"], (saves_ / "out.ifc").string());
  // Nothing is filtered out, so the number of records written equals the number in the source.
  EXPECT_EQ(reply["total"], reply["written"]);
  const std::string out = read(saves_ / "out.ifc");
  // The reported size is checked against the file on disk.
  EXPECT_EQ(reply["bytes"].get<std::size_t>(), out.size());
  // The chosen file name is also written into the header of the exported file.
  EXPECT_NE(out.find("FILE_NAME('out.ifc',"), std::string::npos);
  EXPECT_NE(out.find("#107=IFCWALL("), std::string::npos);
  // The reply's keys in their fixed order (nlohmann's json sorts, so compare the text).
  EXPECT_EQ(r.text.find("{\"path\":"), 0u);
  EXPECT_LT(r.text.find("\"bytes\""), r.text.find("\"total\""));
  EXPECT_LT(r.text.find("\"written\""), r.text.find("\"ms\""));
}

TEST_F(ExportCommands, IfcExportRefusals) {
  FakeApp app;
  const fs::path walls = model("walls.ifc", testing::walls_model(1));
  json filtered = ifc_args(walls, "f.ifc");
  // The braces make a JSON array holding 5, and a non-empty list turns this into a filtered
  // export.
  filtered["included"] = {5};
  EXPECT_EQ(call(app, "export_ifc_native", filtered).text,
            "Native filtered IFC export does not yet preserve inverse properties, quantities and spatial hierarchy. "
            "Use the bounded WebView route or export the whole source model; no artifact was saved.");
  json converted = ifc_args(walls, "c.ifc");
  converted["schema"] = "IFC2X3";
  // The conversion runs now; what it cannot carry into IFC2X3 refuses the export.
  EXPECT_EQ(call(app, "export_ifc_native", converted).text,
            "IFC conversion cannot preserve all required data in the requested schema. Keep the source schema; no "
            "artifact was saved.");
  // Records of types the target does not define would be kept as written, leaving a file its own
  // schema rejects: refused, with the count named.
  const fs::path styles = model("styles.ifc",
                                "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n"
                                "#1=IFCDOORSTYLE('g',$,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,.WOOD.,.F.,.F.);\n"
                                "ENDSEC;\nEND-ISO-10303-21;\n");
  json unknown = ifc_args(styles, "u.ifc");
  unknown["schema"] = "IFC4X3";
  const std::string unknown_refusal = call(app, "export_ifc_native", unknown).text;
  EXPECT_TRUE(unknown_refusal.starts_with("IFC conversion cannot preserve all required data in the requested schema."))
      << unknown_refusal;
  EXPECT_NE(unknown_refusal.find("(IFCDOORSTYLE 1)"), std::string::npos) << unknown_refusal;
  json same = ifc_args(walls, "s.ifc");
  // Naming a schema is not refused as such: this request goes through.
  same["schema"] = "IFC4X1";
  EXPECT_TRUE(call(app, "export_ifc_native", same).ok());
  EXPECT_EQ(call(app, "export_ifc_native", ifc_args(root_ / "missing.ifc", "m.ifc")).text,
            "read error: No such file or directory");
  // The source has no data records at all, so the refusal for an empty result applies even though
  // no filter was given.
  const fs::path empty = model("empty.ifc", "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n");
  EXPECT_EQ(call(app, "export_ifc_native", ifc_args(empty, "e.ifc")).text,
            "Nothing matched the current filter \xE2\x80\x94 the file would be empty.");
  json loaded = ifc_args(walls, "l.ifc");
  // Edits are applied unless switched off, and a modelId then has to name a loaded model. The fake
  // app has none, so the first call fails; with applyNativeEdits false the same id no longer
  // matters.
  loaded["modelId"] = "m3";
  EXPECT_EQ(call(app, "export_ifc_native", loaded).text, "Export model is no longer loaded");
  loaded["applyNativeEdits"] = false;
  EXPECT_TRUE(call(app, "export_ifc_native", loaded).ok());
  // A refused export must leave no file behind. The folder does hold the two exports that
  // succeeded, so these checks look at each name.
  EXPECT_FALSE(fs::exists(saves_ / "f.ifc"));
  EXPECT_FALSE(fs::exists(saves_ / "c.ifc"));
  EXPECT_FALSE(fs::exists(saves_ / "e.ifc"));
  EXPECT_FALSE(fs::exists(saves_ / "u.ifc"));
}

TEST_F(ExportCommands, CancelledDialogWritesNothing) {
  test_mode(false);
  FakeApp app;
  const fs::path walls = model("walls.ifc", testing::walls_model(1));
  EXPECT_EQ(call(app, "export_ifc_native", ifc_args(walls, "w.ifc")).text, "SAVE_CANCELLED");
  EXPECT_EQ(call(app, "export_glb_native", glb_args(walls, "w.glb")).text, "SAVE_CANCELLED");
  // Both exports got as far as the dialog, so the refusal came from cancelling and not from an
  // earlier check.
  EXPECT_EQ(app.dialogs.size(), 2u);
  EXPECT_EQ(app.dialogs[1].filter, (std::pair<std::string, std::string>{"GLB", "glb"}));
}

TEST_F(ExportCommands, GlbExport) {
  FakeApp app;
  const fs::path walls = model("walls.ifc", testing::walls_model(2, {0, 100}));
  const Reply r = call(app, "export_glb_native", glb_args(walls, "w.glb"));
  ASSERT_TRUE(r.ok()) << r.text;
  const json reply = json::parse(r.text);
  EXPECT_EQ(r.text.find("{\"path\":"), 0u);
  EXPECT_EQ(reply["meshes"], 2);
  const std::string glb = read(saves_ / "w.glb");
  // A binary glTF file starts with these four characters.
  EXPECT_EQ(glb.substr(0, 4), "glTF");
  EXPECT_EQ(reply["bytes"].get<std::size_t>(), glb.size());
  json none = glb_args(walls, "n.glb");
  none["isolated"] = json::array();
  EXPECT_EQ(call(app, "export_glb_native", none).text,
            "The selection has no render geometry \xE2\x80\x94 nothing would be written.");
  json hidden = glb_args(walls, "h.glb");
  // These are the ids of both walls, so hiding them leaves nothing to draw and gives the same
  // refusal as an empty isolation.
  hidden["hidden"] = {107, 115};
  EXPECT_EQ(call(app, "export_glb_native", hidden).text,
            "The selection has no render geometry \xE2\x80\x94 nothing would be written.");
  json null_hidden = glb_args(walls, "x.glb");
  // Null does not stand for an empty list here; the arguments fail to read.
  null_hidden["hidden"] = nullptr;
  EXPECT_FALSE(call(app, "export_glb_native", null_hidden).ok());
  // The size is divided by 2^30: 4939212390 / 1073741824 is about 4.6. Dividing by 10^9 would have
  // printed 4.9.
  EXPECT_EQ(export_native::gigabytes(std::uint64_t{4939212390}), "4.6");
}

TEST_F(ExportCommands, MergedExport) {
  FakeApp app;
  const fs::path a = model("a.ifc", testing::walls_model(2));
  EXPECT_EQ(call(app, "export_ifc_merged_native", merged_args({a})).text, "merged export needs at least two models");
  // The edit logs come first: models the page no longer has are refused.
  json edited = merged_args({a, a});
  // Without the key edits are applied by default, so each model has to be loaded.
  edited.erase("applyNativeEdits");
  EXPECT_EQ(call(app, "export_ifc_merged_native", edited).text, "Export model is no longer loaded");
  json filtered = merged_args({a, a});
  // One filtered model is enough to refuse the whole merge, even though the other is complete.
  filtered["models"][1]["included"] = {5};
  EXPECT_EQ(call(app, "export_ifc_merged_native", filtered).text.rfind("Native filtered IFC export", 0), 0u);
  const Reply r = call(app, "export_ifc_merged_native", merged_args({a, a}));
  ASSERT_TRUE(r.ok()) << r.text;
  const json reply = json::parse(r.text);
  EXPECT_EQ(reply["models"], 2);
  EXPECT_EQ(reply["federatedModelCount"], 0);
  EXPECT_EQ(reply["droppedContainerCount"], 0);
  EXPECT_TRUE(reply["warnings"].is_array());
  EXPECT_LT(r.text.find("\"federatedModelCount\""), r.text.find("\"warnings\""));
  EXPECT_EQ(read(saves_ / "merged.ifc").size(), reply["bytes"].get<std::size_t>());
  // The merge modes are read exactly: "Normalize" is neither choice.
  const std::string metres = testing::walls_model(1);
  std::string millimetres = metres;
  // The walls model is in millimetres; make the first one metres.
  const auto at = millimetres.find(".MILLI.");
  ASSERT_NE(at, std::string::npos);
  std::string in_metres = millimetres;
  // The 7 is the length of ".MILLI.". Replacing the prefix with $, the unset value, leaves the
  // plain metre.
  in_metres.replace(at, 7, "$");
  const fs::path m = model("m.ifc", in_metres), mm = model("mm.ifc", millimetres);
  json modes = merged_args({m, mm});
  // The unknown spelling is not an error. The merge takes its default course and keeps the model
  // with the other unit apart, which gives a federated count of 1.
  modes["unitReconciliation"] = "Normalize";
  const Reply separate = call(app, "export_ifc_merged_native", modes);
  ASSERT_TRUE(separate.ok()) << separate.text;
  EXPECT_EQ(json::parse(separate.text)["federatedModelCount"], 1);
  modes["unitReconciliation"] = "normalize";
  EXPECT_EQ(call(app, "export_ifc_merged_native", modes).text,
            "UNIT_RESCALE_REQUIRED: a model's length unit differs and normalize was asked for");
  // With several sources the read error names the path, so the user can tell which one failed.
  json missing = merged_args({a, root_ / "nope.ifc"});
  EXPECT_EQ(call(app, "export_ifc_merged_native", missing).text,
            "read error (" + (root_ / "nope.ifc").string() + "): No such file or directory");
  json bad = merged_args({a, a});
  bad["models"][0] = {{"path", a.string()}, {"id", "m0"}};
  EXPECT_NE(call(app, "export_ifc_merged_native", bad).text.find("missing field `included`"), std::string::npos);
  // A model entry may also be an array in the order path, id, included.
  bad["models"][0] = json::array({a.string(), "m0", json::array()});
  EXPECT_TRUE(call(app, "export_ifc_merged_native", bad).ok());
}

TEST_F(ExportCommands, ExportsRunOneAtATime) {
  // The dialog has to open, because the hook below uses it to observe an export while it is
  // running.
  test_mode(false);
  FakeApp app;
  const fs::path walls = model("walls.ifc", testing::walls_model(1));
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0, seen = 0;
  // Two exports inside the hook at once would raise most to 2. The counters are changed under the
  // mutex because the hook runs on either thread.
  app.on_dialog = [&](const SaveDialogOptions&) {
    std::unique_lock lock(m);
    most = std::max(most, ++inside);
    ++seen;
    cv.notify_all();
    // Waiting releases the mutex, which gives the other export up to 200 ms to enter and be
    // counted. When exports are serialised nobody comes and the wait times out.
    cv.wait_for(lock, std::chrono::milliseconds(200));
    --inside;
  };
  std::thread first([&] { (void)app.call("export_ifc_native", ifc_args(walls, "1.ifc")); });
  std::thread second([&] { (void)app.call("export_ifc_native", ifc_args(walls, "2.ifc")); });
  first.join();
  second.join();
  // Both threads are joined, so the counters are read without the lock. Seeing 2 proves that the
  // second export ran too and was not just turned away.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace ostrel
