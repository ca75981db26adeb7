// Updates: manifests, signatures and versions; the check and the whole update against a loopback
// feed signed with a key made here; the update window.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "eula/eula.hpp"
#include "fake_app.hpp"
#include "native_panels/native_panels.hpp"
#include "loopback_server.hpp"
#include "telemetry/telemetry.hpp"
#include "lib/startup.hpp"
#include "updater/updater.hpp"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::testing::Answer;
using ostrel::testing::FakeApp;

// A signing key made for the test.
class Signer {
 public:
  // Every Signer makes a fresh key pair, so a second one serves as a stranger whose signatures
  // must be refused. The "ED25519" type takes no further arguments.
  Signer() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }
  ~Signer() { EVP_PKEY_free(key_); }
  PublicKey public_key() const {
    PublicKey out{};
    // n goes in as the size of the buffer and comes back as the number of bytes written; a raw
    // Ed25519 public key has 32.
    std::size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, out.data(), &n);
    return out;
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is always 64 raw bytes, so the buffer can be sized beforehand.
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestSign, not through update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  // Owned by this object and freed in its destructor.
  EVP_PKEY* key_ = nullptr;
};

// Gives the digest as 64 lower-case hex digits, the form the manifest's "sha256" field takes.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  // Two hex digits and the ending null that snprintf writes.
  char buf[3];
  for (unsigned char c : digest) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a vanished program shows up as a
// failed comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UpdateManifest, Forms) {
  // Parsing checks only the form of the hash, so any 64 hex digits will do here.
  const std::string hash(64, 'a');
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // A null or absent version is a valid manifest for a feed without releases, and then no other
  // field is needed. Once a version is given, package, size and hash are all required. Each
  // failing case has one thing wrong, so its message is certain. Package names with a slash are
  // refused because the name becomes part of the download's path.
  const Case cases[] = {
      {R"({"version":null})", nullptr},
      {R"({})", nullptr},
      {R"({"version":"1.2.3","package":"ostrel-1.2.3","size":10,"sha256":")" + hash + R"("})", nullptr},
      {R"([])", "the update manifest is not a JSON object"},
      {R"({"version":"1.x"})", "not a version: \"1.x\""},
      {R"({"version":"1.2","package":"../ostrel","size":10,"sha256":")" + hash + R"("})",
       "the update manifest names no valid package file"},
      {R"({"version":"1.2","package":"a/b","size":10,"sha256":")" + hash + R"("})",
       "the update manifest names no valid package file"},
      {R"({"version":"1.2","package":"ostrel","size":0,"sha256":")" + hash + R"("})",
       "the update manifest gives no package size"},
      {R"({"version":"1.2","package":"ostrel","size":-5,"sha256":")" + hash + R"("})",
       "the update manifest gives no package size"},
      {R"({"version":"1.2","package":"ostrel","size":5,"sha256":"abc"})",
       "the update manifest gives no SHA-256 of the package"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(m.has_value()) << c.text << ": " << m.error();
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(UpdateManifest, VersionsCompareNumericallyPartByPart) {
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.2 although it sorts lower as text.
  // Missing parts count as zero, making 0.1.0 equal to 0.1, and leading zeros do not matter.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.10.0", "1.9.2", 1}, {"0.1.0", "0.1", 0},   {"2", "10", -1},        {"1.0.0.1", "1", 1},
      {"0.0.0", "0.0.0", 0},  {"007", "7", 0},       {"1.2.3", "1.2.4", -1},
  };
  for (const auto& [a, b, order] : cases) EXPECT_EQ(compare_versions(a, b), order) << a << " " << b;
  // Empty parts, signs and letters are errors and not zeros. The last entry has twenty digits and
  // is larger than 64 bits can hold, so overflow has to be reported and not wrapped.
  for (const char* bad : {"", "1..2", "1.", "v1", "1.-2", "1.2b", "99999999999999999999"}) {
    EXPECT_FALSE(compare_versions(bad, "1").has_value()) << bad;
  }
}

TEST(UpdateManifest, SignaturesAndKeys) {
  Signer signer, other;
  const std::string message = R"({"version":null})";
  const std::string sig = signer.sign(message);
  EXPECT_TRUE(signature_valid(signer.public_key(), message, sig));
  EXPECT_FALSE(signature_valid(other.public_key(), message, sig));
  // The signature covers the exact bytes: one added space, which leaves the JSON meaning the same,
  // makes it invalid.
  EXPECT_FALSE(signature_valid(signer.public_key(), message + " ", sig));
  // A signature of 63 bytes or of none must give a plain false, as the feed may serve anything.
  EXPECT_FALSE(signature_valid(signer.public_key(), message, sig.substr(1)));
  EXPECT_FALSE(signature_valid(signer.public_key(), message, ""));
  const auto key = signer.public_key();
  std::string hex;
  // Written in upper case, whereas sha256_hex writes lower case, so this checks that key_from_hex
  // reads capitals.
  for (auto b : key) hex += fmt::format("{:02X}", b);
  EXPECT_EQ(key_from_hex(hex), key);
  // The first string has 62 digits and so the wrong length; the next has the right length but no
  // hex digits.
  EXPECT_FALSE(key_from_hex(hex.substr(2)).has_value());
  EXPECT_FALSE(key_from_hex(std::string(64, 'g')).has_value());
}

TEST(UpdateProgress, Clamped) {
  // Values outside 0 to 100 are pulled to the nearer end: -5 gives 0 and 140 gives 100.
  const std::pair<long long, int> cases[] = {{-5, 0}, {0, 0}, {1, 1}, {37, 37}, {100, 100}, {140, 100}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clamp_progress(in), out) << in;
}

// Sets up a loopback feed, a signing key, and a stand-alone program file for the update to
// replace. A test publishes a manifest, runs a command through a FakeApp, then looks at the reply,
// the events and the bin folder. The config and hooks are process-wide, so SetUp and TearDown set
// and clear them around each test.
class UpdateFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel-update-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    // The program gets a folder apart from the config, so leftovers() sees only what an update
    // puts beside it.
    fs::create_directories(root_ / "bin");
    program_ = root_ / "bin/ostrel";
    std::ofstream(program_, std::ios::binary) << "old program";
    eula::testing::reset_config_dir();
    eula::init_flag_store_with(root_ / "config");
    FeedConfig config;
    config.base_url = server_.base();
    config.key = signer_.public_key();
    // Offers are measured against this version: 1.2.0 is up to date, while 1.3.0 or 1.10.0 is
    // newer.
    config.current_version = "1.2.0";
    config.program = program_;
    testing::use_config(config);
    // Records the path in place of a real restart, which would replace the test process.
    testing::use_restart_hook([this](AppHandle&, const fs::path& p) { restarted_ = p; });
  }
  void TearDown() override {
    // The worker uses the config, the server and the restart hook, which captures this fixture, so
    // it must have ended before any of them is taken away.
    EXPECT_TRUE(testing::wait_for_worker(60s));
    testing::use_config(std::nullopt);
    testing::use_restart_hook(nullptr);
    telemetry::testing::use_settings(std::nullopt);
    eula::testing::reset_config_dir();
    fs::remove_all(root_);
  }
  void accept() { std::ofstream(root_ / "config/eula-accepted") << "1"; }
  // Publishes a signed manifest; `signature` replaces the real one when given.
  void publish(const std::string& manifest, std::optional<std::string> signature = std::nullopt) {
    server_.answer("/products_files/ostrel/manifest.json", Answer::with(200, manifest));
    // The signature is a file of its own holding the raw bytes, made over the manifest text
    // exactly as served.
    server_.answer("/products_files/ostrel/manifest.json.sig", Answer::with(200, signature.value_or(signer_.sign(manifest))));
  }
  // Publishes a release and its package together. By default hash and size describe the served
  // bytes; passing others makes a properly signed manifest that disagrees with the download.
  void offer(const std::string& version, const std::string& package, std::optional<std::string> hash = std::nullopt,
             std::optional<std::size_t> size = std::nullopt) {
    publish(json{{"version", version},
                 {"package", "ostrel-" + version},
                 {"size", size.value_or(package.size())},
                 {"sha256", hash.value_or(sha256_hex(package))}}
                .dump());
    server_.answer("/products_files/ostrel/ostrel-" + version, Answer::with(200, package));
  }
  // Directory order is unspecified, so the callers compare with a list of one name, which holds
  // only if no temporary file stayed behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "bin")) out.push_back(e.path().filename().string());
    return out;
  }
  // Runs apply_update and waits for its worker; the update events it emitted.
  std::vector<std::pair<std::string, json>> apply(FakeApp& app) {
    // The reply "null" only says that the worker was started; how the update went is told by
    // events, so they are read after the wait.
    auto reply = app.call("apply_update");
    EXPECT_TRUE(reply && reply->ok()) << reply->text;
    EXPECT_EQ(reply->text, "null");
    EXPECT_TRUE(testing::wait_for_worker(60s));
    std::vector<std::pair<std::string, json>> out;
    // app.events is not cleared here, so a second apply on the same FakeApp would return the first
    // run's events as well.
    for (const auto& [event, payload] : app.events) {
      if (event.starts_with("update://")) out.emplace_back(event, json::parse(payload));
    }
    return out;
  }

  ostrel::testing::LoopbackServer server_;
  Signer signer_;
  fs::path root_;
  fs::path program_;
  // Stays empty unless the restart hook was called, so it also proves that a failed update did not
  // restart.
  std::optional<fs::path> restarted_;
};

TEST_F(UpdateFeed, CheckStatuses) {
  FakeApp app;
  publish(R"({"version":null})");
  EXPECT_EQ(app.call("check_for_updates")->text, R"({"status":"no-releases","version":null})");
  // The version is given only with an update on offer; being up to date reports null, just as
  // having no releases does.
  offer("1.2.0", "x");
  EXPECT_EQ(app.call("check_for_updates")->text, R"({"status":"up-to-date","version":null})");
  offer("1.10.0", "x");
  // Not accepted: the version is held back.
  EXPECT_EQ(app.call("check_for_updates")->text, R"({"status":"update-available","version":null})");
  accept();
  // 1.10.0 against 1.2.0 also shows that the check compares numbers: as text the offer would be
  // the older one.
  EXPECT_EQ(app.call("check_for_updates")->text, R"({"status":"update-available","version":"1.10.0"})");
}

TEST_F(UpdateFeed, UnsignedOrTamperedManifestsAreRefused) {
  FakeApp app;
  accept();
  const std::string manifest = R"({"version":"9.0.0","package":"p","size":1,"sha256":")" + std::string(64, '0') + "\"}";
  const std::string refused = "the update manifest is not signed by the maker (its signature is missing or invalid)";
  // Each step below breaks the signature in a different way: wrong length, another key, a
  // signature for other text, and none served. All give the same message.
  publish(manifest, std::string("short"));
  EXPECT_EQ(app.call("check_for_updates")->text, refused);
  publish(manifest, Signer().sign(manifest));
  EXPECT_EQ(app.call("check_for_updates")->text, refused);
  const std::string signature = signer_.sign(manifest);
  // The signature is genuine but belongs to the 9.0.0 text, while 9.0.1 is served.
  publish(R"({"version":"9.0.1","package":"p","size":1,"sha256":")" + std::string(64, '0') + "\"}", signature);
  EXPECT_EQ(app.call("check_for_updates")->text, refused);
  server_.answer("/products_files/ostrel/manifest.json.sig", Answer::with(404));
  EXPECT_EQ(app.call("check_for_updates")->text, refused);
  // The signature still answers 404 here, yet the message is about the manifest, so a failed
  // manifest is reported before its signature matters.
  server_.answer("/products_files/ostrel/manifest.json", Answer::with(500));
  EXPECT_EQ(app.call("check_for_updates")->text, "the update feed answered 500 for its manifest");
  // Through apply_update the same refusal arrives as an event, and nothing is replaced.
  publish(manifest, std::string(64, 'x'));
  // publish() has replaced both failing answers, so this refusal comes from the 64 bytes that have
  // the right length but are no signature.
  auto events = apply(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"update://error", refused}));
  EXPECT_EQ(read(program_), "old program");
}

TEST_F(UpdateFeed, NoFeedConfiguredMeansNoReleases) {
  FakeApp app;
  accept();
  // Neither an address nor a key is set. The check then answers without sending a request, which
  // the empty request list below confirms.
  FeedConfig none;
  none.program = program_;
  testing::use_config(none);
  EXPECT_EQ(app.call("check_for_updates")->text, R"({"status":"no-releases","version":null})");
  EXPECT_TRUE(server_.requests().empty());
  auto events = apply(app);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, json>>{{"update://error", "no update available"}}));
}

TEST_F(UpdateFeed, ChecksThatReachedTheFeedPostTelemetry) {
  FakeApp app;
  accept();
  // Telemetry goes to the same server as the feed, so the requests have to be filtered by path
  // below.
  telemetry::testing::use_settings(telemetry::Settings{server_.base(), "key"});
  server_.answer("/api/Events", Answer::with(200));
  offer("1.2.0", "x");
  ASSERT_TRUE(app.call("check_for_updates")->ok());
  // The event is posted in the background after the command has replied, so the requests are read
  // only once the queue is idle.
  ASSERT_TRUE(telemetry::testing::wait_idle(60s));
  std::vector<json> events;
  for (const auto& r : server_.requests()) {
    if (r.path == "/api/Events") events.push_back(json::parse(r.body)["entries"][0]);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "update_check");
  EXPECT_EQ(events[0]["properties"], (json{{"result", "up-to-date"}}));
}

TEST_F(UpdateFeed, ApplyNeedsTheNoticeAndANewerRelease) {
  FakeApp app;
  offer("2.0.0", "new");
  // Without the notice the command itself is refused and the feed is never asked. With it, the
  // command succeeds and "no update available" arrives later as an event.
  EXPECT_EQ(app.call("apply_update")->text, "EULA not accepted");
  EXPECT_TRUE(server_.requests().empty());
  accept();
  offer("1.2.0", "same");
  EXPECT_EQ(apply(app), (std::vector<std::pair<std::string, json>>{{"update://error", "no update available"}}));
  EXPECT_EQ(read(program_), "old program");
}

TEST_F(UpdateFeed, ReplacesTheProgramWithProgressThenRestarts) {
  FakeApp app;
  accept();
  const std::string package(300000, 'P');
  offer("1.3.0", package);
  auto events = apply(app);
  ASSERT_FALSE(events.empty());
  // Starting at -1 allows a first value of 0. Each value must exceed the one before, so a
  // percentage is sent at most once however many chunks arrive.
  int last = -1;
  for (const auto& [event, payload] : events) {
    ASSERT_EQ(event, "update://progress") << payload;
    EXPECT_GT(payload.get<int>(), last);
    last = payload.get<int>();
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(read(program_), package);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The old program was created by a plain stream and had no execute bits, so this mode must have
  // been set by the update.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(restarted_, program_);
  // The download is gone from the folder, leaving the program under its own name.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"ostrel"});
}

TEST_F(UpdateFeed, BadPackagesReplaceNothing) {
  accept();
  struct Case {
    const char* name;
    std::string served;
    std::optional<std::string> hash;
    std::optional<std::size_t> size;
    const char* error;
  };
  // "new progrum" has the same 11 bytes as this text, so only the hash can tell them apart. The
  // longer case serves 12 bytes against a size of 11, the shorter one 11 against 12; their hashes
  // differ too, but the size is what gets reported.
  const std::string good = "new program";
  const Case cases[] = {
      {"tampered", "new progrum", sha256_hex(good), good.size(),
       "the downloaded package does not match the manifest's SHA-256"},
      {"longer", good + "!", sha256_hex(good), good.size(), "the downloaded package is larger than the manifest says"},
      {"shorter", good, sha256_hex(good + "!"), good.size() + 1,
       "the downloaded package is smaller than the manifest says"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    offer("1.4.0", c.served, c.hash, c.size);
    auto events = apply(app);
    ASSERT_FALSE(events.empty()) << c.name;
    // Progress events may come before the error, so only the last event is compared.
    EXPECT_EQ(events.back(), (std::pair<std::string, json>{"update://error", c.error})) << c.name;
    EXPECT_EQ(read(program_), "old program") << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{"ostrel"}) << c.name;
  }
  // A missing package, and a folder that cannot take the download.
  FakeApp app;
  offer("1.4.0", good);
  server_.answer("/products_files/ostrel/ostrel-1.4.0", Answer::with(404));
  auto events = apply(app);
  EXPECT_EQ(events.back().second, "the download failed: the server answered with status 404");
  // Starts from the active config, so the feed, key and version stay valid and only the folder is
  // at fault.
  FeedConfig elsewhere = feed_config();
  elsewhere.program = root_ / "missing-folder/ostrel";
  testing::use_config(elsewhere);
  FakeApp app2;
  // The package still answers 404 at this point, so getting the folder's message shows that
  // writing is tried before the download's result counts. A new FakeApp keeps the earlier events
  // out.
  events = apply(app2);
  EXPECT_TRUE(events.back().second.get<std::string>().starts_with("cannot write into the program's folder "))
      << events.back().second;
  EXPECT_FALSE(restarted_.has_value());
  EXPECT_EQ(read(program_), "old program");
}

TEST_F(UpdateFeed, ASecondApplyWhileOneRunsStartsNothing) {
  FakeApp app;
  accept();
  const std::string package = "ab";
  offer("1.5.0", package);
  Answer slow = Answer::with(200, package);
  // Two bytes at one byte per second keep the first worker busy for about two seconds, long enough
  // for the second call to find it running.
  slow.bytes_per_second = 1;
  server_.answer("/products_files/ostrel/ostrel-1.5.0", slow);
  EXPECT_EQ(app.call("apply_update")->text, "null");
  // The second call replies just like the first; only the number of downloads shows that it
  // started nothing.
  EXPECT_EQ(app.call("apply_update")->text, "null");
  ASSERT_TRUE(testing::wait_for_worker(60s));
  std::size_t downloads = 0;
  // The comparison adds 1 for a request of the package and 0 for any other, such as the manifest.
  for (const auto& r : server_.requests()) downloads += r.path == "/products_files/ostrel/ostrel-1.5.0";
  EXPECT_EQ(downloads, 1u);
  EXPECT_EQ(read(program_), package);
}

TEST(UpdateRestart, TheReplacedProgramRunsWithTheMark) {
  // The "threadsafe" style runs the test program anew for the child instead of only forking, which
  // matters once other threads may exist. The shell exits with 7 only if the mark is 1, so that
  // code proves both that the exec happened and that the mark was passed on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The entry point execs the program an update replaced, with the original arguments after it.
  EXPECT_EXIT(
      {
        FakeApp app;
        request_restart(app, "/bin/sh");
        exec_pending_restart({"ostrel", "-c", "test \"$OSTREL_RESTARTED_AFTER_UPDATE\" = 1 && exit 7"});
        std::_Exit(1);  // not reached when the exec works
      },
      ::testing::ExitedWithCode(7), "");
  // Without a requested restart nothing happens.
  testing::forget_restart();
  // This call has to return: if it replaced the process, the test run would end here.
  exec_pending_restart({"ostrel"});
  SUCCEED();
}

TEST(UpdateRestart, TheMarkBecomesTheRestartedNote) {
  lib::test_hooks::forget_restart();
  // Only the exact text "1" counts; "1 " with a blank and the empty string do not.
  const std::pair<const char*, bool> cases[] = {{"0", false}, {"1 ", false}, {"", false}, {"1", true}};
  for (const auto& [value, noted] : cases) {
    // The note lasts for the process, so it is cleared on each turn and cannot carry over from one
    // value to the next.
    lib::test_hooks::forget_restart();
    ::setenv("OSTREL_RESTARTED_AFTER_UPDATE", value, 1);
    take_restart_mark();
    EXPECT_EQ(lib::restarted_after_update(), noted) << value;
    // The variable is removed whatever its value was, not only when it was accepted.
    EXPECT_EQ(std::getenv("OSTREL_RESTARTED_AFTER_UPDATE"), nullptr);  // children do not inherit it
  }
  lib::test_hooks::forget_restart();
}

TEST(UpdateWindow, BuiltOnceHiddenAndHidingOnClose) {
  FakeApp app;
  ASSERT_EQ(app.call("update_window_open")->text, "null");
  ASSERT_EQ(app.call("update_window_open")->text, "null");
  // The second call finds the window already there and still replies "null", so callers need not
  // know whether it existed.
  ASSERT_EQ(app.opened.size(), 1u);
  const WindowOptions& options = app.opened[0];
  EXPECT_EQ(options.label, "native-update");
  EXPECT_EQ(options.url, "index.html?panel=update");
  EXPECT_EQ(options.title, "Ostrel");
  EXPECT_EQ(options.width, 480);
  EXPECT_EQ(options.height, 360);
  EXPECT_FALSE(options.visible);
  EXPECT_FALSE(options.resizable);
  EXPECT_TRUE(options.keep_above && options.centered && options.hide_on_close);
  // Opening only builds the window; showing it is left to a later step.
  EXPECT_TRUE(app.requests.empty());  // neither shown nor focused

  // With a native main window the panel is its surface, hidden until its page asks to be shown.
  native_panels::testing::reset();
  // The window list holding "native-renderer" is what switches the command from a separate window
  // to a child surface, whose address gains "embedded=1".
  FakeApp with_renderer;
  with_renderer.windows.push_back("native-renderer");
  EXPECT_EQ(with_renderer.call("update_window_open")->text, "null");
  ASSERT_TRUE(with_renderer.children.contains("native-update"));
  EXPECT_EQ(with_renderer.children["native-update"].options.url, "index.html?panel=update&embedded=1");
  EXPECT_FALSE(with_renderer.children["native-update"].visible);
  // Even with the panel's own label in the window list, a repeated call opens no separate window.
  with_renderer.windows.push_back("native-update");
  EXPECT_EQ(with_renderer.call("update_window_open")->text, "null");
  EXPECT_TRUE(with_renderer.opened.empty());
}

}  // namespace
}  // namespace ostrel::updater
