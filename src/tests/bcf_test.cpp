// The stored document of BCF saved views: its shape, its file, its limits and its publication.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <random>

#include "native_bcf/native_bcf.hpp"
#include "panels_support.hpp"

namespace ostrel::native_bcf {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// GoogleTest builds a new fixture object for each test, so every test starts with its own FakeApp.
// set and get go through the command names, as a page's call would, and dereference the result at
// once, so they rely on call returning a reply.
class Bcf : public testing::PanelsCase {
 protected:
  fs::path file() const { return config() / "native-bcf.json"; }
  Reply set(const json& document) { return *app.call("native_bcf_document_set", {{"document", document}}); }
  Reply get() { return *app.call("native_bcf_document_get"); }
  FakeApp app;
};

const json kMinimal = json::parse(R"({"version":1,"author":"","views":[]})");

TEST_F(Bcf, ShapeChecks) {
  const std::string doc_error = "Invalid BCF saved document";
  const std::string view_error = "Invalid BCF saved view";
  // The second text is the expected error, empty where the document must be accepted. The version
  // has to be the integer 1, so 1.0 is refused; unknown keys such as "x" are let through; and one
  // bad view after a good one refuses the whole document.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"author":"","views":[]})", ""},
      {R"({"version":1.0,"author":"","views":[]})", doc_error},
      {R"({"version":"1","author":"","views":[]})", doc_error},
      {R"({"version":2,"author":"","views":[]})", doc_error},
      {R"({"version":1,"views":[]})", doc_error},
      {R"({"version":1,"author":null,"views":[]})", doc_error},
      {R"({"version":1,"author":"a","views":{}})", doc_error},
      {R"([1])", doc_error},
      {R"("document")", doc_error},
      {R"(null)", doc_error},
      {R"({"version":1,"author":"a","views":[{"id":"a","title":"t","viewpoint":{}},{"id":1,"title":"t","viewpoint":{}}]})", view_error},
      {R"({"version":1,"author":"a","views":[{"id":"a","title":"t","viewpoint":null}]})", view_error},
      {R"({"version":1,"author":"a","views":[{"id":"a","title":"t","viewpoint":"v"}]})", view_error},
      {R"({"version":1,"author":"a","views":[{"id":"a","title":"t"}]})", view_error},
      {R"({"version":1,"author":"a","views":[3]})", view_error},
      {R"({"version":1,"author":"a","views":[{"id":"a","title":"t","viewpoint":{},"comments":[]}],"x":1})", ""},
  };
  for (const auto& [text, error] : cases) {
    // Starting without a file lets its absence after a refusal prove that nothing was written.
    fs::remove(file());
    const Reply r = set(json::parse(text));
    if (error.empty()) {
      EXPECT_TRUE(r.ok()) << text << ": " << r.text;
    } else {
      EXPECT_EQ(r.text, error) << text;
      EXPECT_FALSE(fs::exists(file())) << text;
    }
    // The same shapes refuse a load.
    write(file(), text);
    // The text was put in the file directly, past the checks of set, so this exercises the load's
    // own check. An accepted text must come back in compact form, whatever its spacing.
    EXPECT_EQ(get().text, error.empty() ? dump_compact(json::parse(text)) : error) << text;
  }
  EXPECT_EQ(app.call("native_bcf_document_set")->text,
            "invalid args `document` for command `native_bcf_document_set`: command native_bcf_document_set missing "
            "required key document");
}

TEST_F(Bcf, StoresCompactSortedAndPublishes) {
  EXPECT_EQ(get().text, "null");  // no file yet
  // Loading when there is no file must not publish anything, not even a null value.
  EXPECT_EQ(changes_of(app, "bcf.document"), 0);
  // The keys arrive as views, version, author, extra and must be stored in sorted order, with the
  // unknown "extra" kept.
  ASSERT_TRUE(set(json::parse(R"({"views":[],"version":1,"author":"a","extra":true})")).ok());
  EXPECT_EQ(read(file()), R"({"author":"a","extra":true,"version":1,"views":[]})");
  const auto changes = app.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["origin"], "native-bcf-storage");
  EXPECT_EQ(changes[0]["value"]["author"], "a");
  EXPECT_EQ(get().text, R"({"author":"a","extra":true,"version":1,"views":[]})");
  // The file removed: null, and the shared document stays as it was.
  fs::remove(file());
  EXPECT_EQ(get().text, "null");
  EXPECT_EQ(shared(app, "bcf.document")["author"], "a");
  // Only this and the temporary's name ever appear in the folder; nothing is left beside it.
  ASSERT_TRUE(set(kMinimal).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"native-bcf.json"});
}

TEST_F(Bcf, BadFilesAreErrorsNeverAnEmptyStore) {
  struct Case {
    std::string name;
    std::function<void()> make;
    // Only the start of the message is compared, because the parser adds details after the
    // position.
    std::string error_start;
  };
  // The columns count from 1 and name the character where parsing stopped. The cut text is 41
  // characters long, so its error is at column 42, just past the end; in the trailing case the
  // stray x is the 38th character.
  const Case cases[] = {
      {"empty", [&] { write(file(), ""); }, "parse error at line 1, column 1"},
      {"cut", [&] { write(file(), R"({"version":1,"author":"a","views":[{"id":)"); }, "parse error at line 1, column 42"},
      {"trailing", [&] { write(file(), R"({"version":1,"author":"","views":[]} x)"); }, "parse error at line 1, column 38"},
      {"mis-shaped", [&] { write(file(), R"({"version":1,"author":"","views":[{}]})"); }, "Invalid BCF saved view"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "The BCF document " + file().string() + " is not a regular file"},
      {"folder", [&] { fs::create_directories(file()); }, "The BCF document " + file().string() + " is not a regular file"},
      {"link loop",
       [&] {
         // Two links that point at each other, so following either one never reaches a file.
         fs::create_symlink(config() / "loop-b", file());
         fs::create_symlink(file(), config() / "loop-b");
       },
       "Too many levels of symbolic links"},
      {"oversized file",
       [&] {
         write(file(), "{}");
         // Growing the file pads "{}" with zero bytes, which would be a parse error. Expecting the
         // size message instead requires the size to be checked before the content is parsed.
         fs::resize_file(file(), kMaxBytes + 1);
       },
       "BCF document exceeds 64 MiB"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file());
    fs::remove_all(config() / "loop-b");
    c.make();
    const Reply r = get();
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.text.starts_with(c.error_start)) << c.name << ": " << r.text;
    // The same app serves all the cases, so the count staying at 0 means that no bad file so far
    // has published a value.
    EXPECT_EQ(changes_of(app, "bcf.document"), 0) << c.name;
  }
  // A missing folder on the way is no document, like a missing file.
  write(config() / "plain", "x");
  ::setenv("OSTREL_NATIVE_TEST_SETTINGS_FILE", (config() / "plain/settings.json").c_str(), 1);
  // The variable moves the document beside the named settings file. Here that folder is really the
  // regular file "plain", so opening fails with ENOTDIR rather than ENOENT, and both must read as
  // no document.
  EXPECT_EQ(get().text, "null");
}

TEST_F(Bcf, TheSixtyFourMebibyteLimit) {
  // A document whose text is exactly 64 MiB is stored; one byte more is not.
  const std::string frame = R"({"author":"","version":1,"views":[]})";
  json doc = kMinimal;
  // The frame is the compact document with an empty author, 36 bytes, and each 'a' needs no escape
  // and adds one byte. The author is therefore 67,108,864 - 36 = 67,108,828 letters long.
  doc["author"] = std::string(kMaxBytes - frame.size(), 'a');
  ASSERT_TRUE(set(doc).ok());
  EXPECT_EQ(fs::file_size(file()), kMaxBytes);
  EXPECT_EQ(get().text.size(), kMaxBytes);
  doc["author"] = std::string(kMaxBytes - frame.size() + 1, 'a');
  EXPECT_EQ(set(doc).text, "BCF document exceeds 64 MiB");
  // The size is still that of the earlier document, so the refused save did not touch the file.
  EXPECT_EQ(fs::file_size(file()), kMaxBytes);
  // The same as the text a page sends.
  fs::remove(file());
  EXPECT_EQ(app.call_text("native_bcf_document_set", R"({"document":)" + dump_compact(doc) + "}")->text,
            "BCF document exceeds 64 MiB");
  EXPECT_FALSE(fs::exists(file()));
  // The limit covers the document alone and not the payload around it: the wrapper adds 13 bytes,
  // so this payload is over 64 MiB as a whole and must still be accepted.
  doc["author"] = std::string(kMaxBytes - frame.size(), 'a');
  ASSERT_TRUE(app.call_text("native_bcf_document_set", R"({"document":)" + dump_compact(doc) + "}")->ok());
  EXPECT_EQ(fs::file_size(file()), kMaxBytes);
}

TEST_F(Bcf, WhereTheFileLivesAndFailedSaves) {
  ::setenv("OSTREL_NATIVE_TEST_SETTINGS_FILE", (root_ / "tests/s.json").c_str(), 1);
  // The document follows the settings file named by the variable, under its own fixed name and not
  // that of the settings file.
  ASSERT_TRUE(set(kMinimal).ok());
  EXPECT_TRUE(fs::exists(root_ / "tests/native-bcf.json"));
  ::unsetenv("OSTREL_NATIVE_TEST_SETTINGS_FILE");

  json old = kMinimal;
  old["author"] = "old";
  ASSERT_TRUE(set(old).ok());
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG and the save can report it.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 16 bytes is less than the 36 that kMinimal needs, so the save must fail. Only the soft limit
  // is lowered, since an unprivileged process could not raise the hard limit again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The reply is kept and examined only after the limit is restored, because the limit binds every
  // file this process writes, test output included.
  const Reply failed = set(kMinimal);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(failed.text.starts_with("save error: ")) << failed.text;
  // The previous document must survive a failed save whole, which a save that wrote straight into
  // the file could not ensure.
  EXPECT_EQ(read(file()), dump_compact(old));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"native-bcf.json"});
  // The shared value still matches the file: a document is published only once it has been saved.
  EXPECT_EQ(shared(app, "bcf.document")["author"], "old");

  // With no settings variable and no config folder there is nowhere to look, and both commands
  // must say so rather than report an empty store.
  eula::testing::reset_config_dir();
  EXPECT_EQ(set(kMinimal).text, "App data directory unavailable");
  EXPECT_EQ(get().text, "App data directory unavailable");
  ::setenv("OSTREL_NATIVE_TEST_SETTINGS_FILE", "s.json", 1);
  // A bare "s.json" has no folder part to put the document in, which is a different error from
  // having no config folder.
  EXPECT_EQ(set(kMinimal).text, "BCF directory unavailable");
}

// Documents as the views panel writes them, of random size and content.
json generated(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_real_distribution<double> coord(-1e4, 1e4);
  auto text = [&](int n) {
    // Mixes plain letters with multi-byte characters and with the quote, backslash and newline
    // that JSON must escape. The argument n counts pieces, so the byte length can be greater.
    static const std::string pieces[] = {"a", "Z", " ", "é", "—", "\"", "\\", "\n", "墙", "0"};
    std::string s;
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  auto point = [&] { return json::array({coord(rng), coord(rng), coord(rng)}); };
  json views = json::array();
  for (int v = 0, n = count(rng); v < n; ++v) {
    // The coordinates are doubles while "up" and "fieldOfView" are integers, so both kinds of
    // number have to survive the round trip.
    json camera = {{"position", point()}, {"direction", point()}, {"up", {0, 0, 1}}, {"fieldOfView", 45}};
    json vp = {{"camera", camera}};
    if (rng() % 2) vp["selected"] = json::array({text(22), text(22)});
    if (rng() % 2) vp["hidden"] = json::array({text(22)});
    if (rng() % 2) vp["colors"] = json::array({{{"color", "#ff8800"}, {"ids", json::array({text(22)})}}});
    if (rng() % 2) vp["clipping"] = json::array({{{"location", point()}, {"direction", {0, 0, -1}}}});
    json comments = json::array();
    for (int c = 0, m = count(rng); c < m; ++c) {
      comments.push_back({{"author", text(5)}, {"date", "2024-05-01T12:00:00Z"}, {"text", text(40)}});
    }
    views.push_back({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"title", text(10)}, {"viewpoint", vp}, {"comments", comments}});
  }
  return {{"version", 1}, {"author", text(8)}, {"views", views}};
}

TEST_F(Bcf, GeneratedDocumentsComeBackUnchanged) {
  // The fixed seed gives the same documents on each run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 rng(20240501);
  for (int i = 0; i < 40; ++i) {
    const json doc = generated(rng);
    ASSERT_TRUE(set(doc).ok());
    const Reply back = get();
    ASSERT_TRUE(back.ok()) << back.text;
    EXPECT_TRUE(json_equal(json::parse(back.text), doc)) << dump_compact(doc);
    // Equal values are not enough: the reply must also match the compact text byte for byte.
    EXPECT_EQ(back.text, dump_compact(doc));
  }
}

// The general way of reading a document's text: as a tree, checked, written compactly.
std::string as_tree_reads(const std::string& text) {
  try {
    const json tree = json::parse(text);
    if (auto valid = validate(tree); !valid) return valid.error();
    return dump_compact(tree);
  } catch (const json::exception& e) {
    std::string what = e.what();
    return what.substr(what.find("] ") + 2);
  }
}

// Texts already in the compact form are stored and loaded without a tree; every text must still
// give the reply, the file and the shared value that reading it as a tree gives.
const std::string kTexts[] = {
    R"({"author":"a","version":1,"views":[]})",
    R"({"views":[],"version":1,"author":"a","extra":true})",
    R"( {"author":"a", "version":1,"views":[]} )",
    R"({"author":"x","author":"a","version":1,"views":[]})",
    R"({"author":"a","n":[1.0,1e2,-0,0.1,-0.0,1.5e-7,2.5E+3,12345678901234567890,-9223372036854775808,7],"version":1,"views":[]})",
    R"({"author":"a","n":[100.0,0,-0.0,1.5e-07,2500.0,1e+300],"version":1,"views":[]})",
    R"({"author":"\u00e9\/\u001F\"\\\n\t","version":1,"views":[]})",
    "{\"author\":\"\xc3\xa9\\u001f\\\"\\\\\\n\\t\\b\",\"version\":1,\"views\":[]}",
    R"({"author":"a","version":1.0,"views":[]})",
    R"({"author":"a","version":"1","views":[]})",
    R"({"author":null,"version":1,"views":[]})",
    R"({"author":"a","version":1,"views":{}})",
    R"({"author":"a","views":[{"id":"a","title":"t","version":1,"viewpoint":{}}]})",
    R"({"author":"a","version":1,"views":[{"id":"a","title":"t","viewpoint":{}},{"id":1,"title":"t","viewpoint":{}}]})",
    R"({"author":"a","version":1,"views":[{"id":{},"title":"t","viewpoint":{}}]})",
    R"({"author":"a","version":1,"views":[{"id":"a","title":"t","viewpoint":[]}]})",
    R"({"author":"a","version":1,"views":[{"id":"a","title":"t"}]})",
    R"({"author":"a","version":1,"views":[3]})",
    R"({"author":"a","version":1,"views":[[]]})",
    R"({"author":"a","version":1,"views":[{"id":"a","title":"t","viewpoint":{"camera":{"id":1,"title":2}}}]})",
    R"({"a":1,"ab":2,"author":"a","version":1,"views":[],"z":2,"é":1})",
    R"({"author":"a","version":1,"views":[],"é":1,"z":2})",
    R"({"author":"a","version":1,"views":[]}  )",
    R"([1])",
    R"("document")",
    R"(null)",
    R"({"author":"a","version":1,"views":[)",
    R"({"author":"a","version":1,"views":[]}x)",
    // A number too large for a double, in the compact form and in the general one.
    R"({"author":"a","n":[1e+700],"version":1,"views":[]})",
    R"({"author":"\u00e9","n":[1.5,-1e+700],"version":1,"views":[]})",
    "",
    std::string(R"({"author":"a","version":1,"views":[{"id":"a","title":"t","viewpoint":{"d":)") + std::string(300, '[') +
        std::string(300, ']') + "}}]}",
};

TEST_F(Bcf, TextPayloadsStoreWhatTheTreeWould) {
  std::vector<std::string> payloads;
  for (const auto& text : kTexts) payloads.push_back(R"({"document":)" + text + "}");
  // These vary the payload around the document: a repeated "document" key, an extra key, a blank
  // before the closing brace, and the key misnamed or absent.
  for (const auto& more : {
           std::string(R"({"document":{"author":"a","version":1,"views":[]},"document":{"author":"b","version":1,"views":[]}})"),
           std::string(R"({"document":{"author":"a","version":1,"views":[]},"x":1})"),
           std::string(R"({"document":{"author":"a","version":1,"views":[]} })"),
           std::string(R"({"documents":1})"),
           std::string(R"({})"),
       }) {
    payloads.push_back(more);
  }
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    // The general way: the payload parsed by the caller.
    fs::remove(file());
    const auto parsed = parse_noting_repeats(payload);
    // Broken texts such as the empty one make the whole payload invalid, so the expected reply is
    // about the payload and not about the document.
    const std::string want_reply = parsed ? app.call("native_bcf_document_set", parsed->value)->text : "the IPC payload is not valid JSON";
    const bool want_file = fs::exists(file());
    const std::string want_text = want_file ? read(file()) : "";
    // The payload's text handed over as it came.
    fs::remove(file());
    const Reply r = *app.call_text("native_bcf_document_set", payload);
    EXPECT_EQ(r.text, want_reply);
    ASSERT_EQ(fs::exists(file()), want_file);
    // The app is shared by all payloads, so after a refusal the shared document may still come
    // from an earlier one and is not compared.
    if (!want_file) continue;
    EXPECT_EQ(read(file()), want_text);
    EXPECT_EQ(dump_compact(shared(app, "bcf.document")), want_text);
  }
}

TEST_F(Bcf, StoredTextsLoadAsTheirTrees) {
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    write(file(), text);
    // Holds either the compact text or an error message, so one comparison covers both outcomes;
    // the shared value is compared only when the load succeeded.
    const std::string want = as_tree_reads(text);
    const Reply r = get();
    EXPECT_EQ(r.text, want);
    if (r.ok()) {
      EXPECT_EQ(dump_compact(shared(app, "bcf.document")), want);
    }
  }
}

TEST_F(Bcf, SharedDocumentHeldAsText) {
  // A load of the document already shared changes nothing; a different one is one change; the
  // snapshot and a page's own write of the same value see the value the text holds.
  const std::string text = R"({"author":"a","version":1,"views":[]})";
  ASSERT_TRUE(app.call_text("native_bcf_document_set", R"({"document":)" + text + "}")->ok());
  EXPECT_EQ(changes_of(app, "bcf.document"), 1);
  EXPECT_EQ(get().text, text);
  EXPECT_EQ(changes_of(app, "bcf.document"), 1);
  EXPECT_EQ(app.changes().back()["value"], json::parse(text));
  const json snapshot = json::parse(app.call("shared_state_snapshot")->text);
  EXPECT_EQ(snapshot["bcf.document"]["value"], json::parse(text));
  EXPECT_EQ(snapshot["bcf.document"]["kind"], "value");
  // Written as a tree by a page while the store holds text, the equal value must be recognised as
  // equal, and the count stays at 1.
  ASSERT_TRUE(app.call("shared_state_set", {{"key", "bcf.document"}, {"value", json::parse(text)}})->ok());
  EXPECT_EQ(changes_of(app, "bcf.document"), 1);
  ASSERT_TRUE(app.call("shared_state_set", {{"key", "bcf.document"}, {"value", nullptr}})->ok());
  EXPECT_EQ(changes_of(app, "bcf.document"), 2);
  // Setting the shared value to null was the second change and left the file alone. The load still
  // returns the stored text and publishes it again, which is the third change.
  EXPECT_EQ(get().text, text);
  EXPECT_EQ(changes_of(app, "bcf.document"), 3);
  EXPECT_EQ(shared(app, "bcf.document"), json::parse(text));
}

TEST_F(Bcf, PanelTestSwitch) {
  // Only the exact text "1" turns the switch on; an empty value, a leading blank or a longer
  // number leaves it off. One app answers all the cases, so the variable has to be read at each
  // call and not cached.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"", false}, {"true", false}, {" 1", false}, {"10", false},
  };
  for (const auto& [value, on] : cases) {
    if (value) ::setenv("OSTREL_NATIVE_BCF_PANEL_TEST", value->c_str(), 1);
    else ::unsetenv("OSTREL_NATIVE_BCF_PANEL_TEST");
    EXPECT_EQ(app.call("native_bcf_test_enabled")->text, on ? "true" : "false") << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ostrel::native_bcf
