// Telemetry: bodies, time stamps and machine names from fixture files; posts against a loopback
// server: headers, the acceptance gate, off without settings, time-outs, the key kept out of logs.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "eula/eula.hpp"
#include "lib/logging.hpp"
#include "loopback_server.hpp"
#include "telemetry/telemetry.hpp"

namespace ostrel::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The log test searches the log file for this exact text, so it has to be a string that would not
// turn up there by chance.
const std::string kKey = "k3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yAB";  // 62

TEST(TelemetryBodies, EventAndLogEntries) {
  // The version is state of the whole process and its first value sticks, so it is cleared before
  // the "0.0.0" default is checked.
  testing::forget_app_version();
  const auto t = system_clock::time_point(seconds(1700000000));
  const json event = event_body("app_started", json{{"first_run", "true"}}, t);
  ASSERT_EQ(event.size(), 1u);
  const json e = event["entries"][0];
  std::vector<std::string> keys;
  // A json object iterates in key order, so the collected names compare directly with a sorted
  // list. Comparing the whole list also catches an extra field, which lookups by name would miss.
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"machineName", "measurements", "name", "pluginName", "pluginVersion",
                                            "properties", "timestamp"}));
  EXPECT_EQ(e["measurements"], json::object());
  EXPECT_EQ(e["pluginName"], "Ostrel");
  EXPECT_EQ(e["pluginVersion"], "0.0.0");
  // 1700000000 s is 19675 days and 80000 s; 80000 s is 22 h 13 min 20 s. A whole second is written
  // without a fraction.
  EXPECT_EQ(e["timestamp"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(e["machineName"], machine_name());
  // Compact, keys sorted, as posted.
  EXPECT_TRUE(dump_compact(event).starts_with(R"({"entries":[{"machineName":)"));

  set_app_version("2.3.4");
  set_app_version("9.9.9");  // the first value wins
  // A log entry carries message and severity in place of the name and measurements of an event;
  // the other fields are the same.
  const json log = log_body(3, "boom", json{{"source", "webview"}}, t)["entries"][0];
  keys.clear();
  for (auto it = log.begin(); it != log.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"machineName", "message", "pluginName", "pluginVersion", "properties",
                                            "severity", "timestamp"}));
  EXPECT_EQ(log["severity"], 3);
  EXPECT_EQ(log["pluginVersion"], "2.3.4");
}

// The limit is 2000 characters, not bytes, and the cut must not split a UTF-8 sequence.
TEST(TelemetryBodies, MessagesAreCutByCharacters) {
  const auto t = system_clock::now();
  const std::string ascii(2500, 'a');
  EXPECT_EQ(log_body(4, ascii, nullptr, t)["entries"][0]["message"], std::string(2000, 'a'));
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";  // 2000 two-byte characters: sent whole
  // These 2000 characters take 4000 bytes; a limit counted in bytes would keep only 1000 of them.
  EXPECT_EQ(log_body(4, wide, nullptr, t)["entries"][0]["message"], wide);
  // The 2001st character is dropped although it is a single byte.
  EXPECT_EQ(log_body(4, wide + "x", nullptr, t)["entries"][0]["message"], wide);
}

TEST(TelemetryBodies, Rfc3339Fractions) {
  const auto base = system_clock::time_point(seconds(0));
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 1500 ms gives
  // .500, while 120 µs needs six digits and keeps its last zero, .000120. The nanosecond case
  // converts to system_clock::duration implicitly only where that clock ticks in nanoseconds, as
  // in libstdc++.
  const std::pair<system_clock::duration, const char*> cases[] = {
      {seconds(0), "1970-01-01T00:00:00+00:00"},
      {milliseconds(1500), "1970-01-01T00:00:01.500+00:00"},
      {microseconds(1000001), "1970-01-01T00:00:01.000001+00:00"},
      {nanoseconds(86400123456789), "1970-01-02T00:00:00.123456789+00:00"},
      {microseconds(120), "1970-01-01T00:00:00.000120+00:00"},
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(rfc3339_utc(base + offset), text);
}

TEST(TelemetryBodies, MachineNameFromFixtureFiles) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-host-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned.
  auto file = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  // With both files missing the name comes from HOSTNAME, so the variable is cleared first and a
  // value from the developer's shell cannot leak into the file cases.
  const fs::path missing = dir / "missing";
  ::unsetenv("HOSTNAME");
  // Cleaning trims the white space first and then drops the ending, since ".local" is not at the
  // end until the blanks and newline are gone.
  EXPECT_EQ(clean_machine_name(read_machine_name(file("k1", "  build-01.local \n"), missing)), "build-01");
  // The ending is matched by case, so ".LOCAL" stays.
  EXPECT_EQ(clean_machine_name(read_machine_name(file("k2", "BOX.LOCAL\n"), missing)), "BOX.LOCAL");
  // A first file holding only white space counts as empty, and the second file is read instead.
  EXPECT_EQ(clean_machine_name(read_machine_name(file("k3", " \n"), file("e3", "etc-host\n"))), "etc-host");
  EXPECT_EQ(clean_machine_name(read_machine_name(file("k4", ""), file("e4", ""))), "");
  // Only one ".local" is removed: "a.local.local" becomes "a.local".
  EXPECT_EQ(clean_machine_name(read_machine_name(missing, file("e5", "a.local.local"))), "a.local");
  ::setenv("HOSTNAME", " env-host.local ", 1);
  // Reading returns the raw text; trimming and cutting the ending are left to clean_machine_name.
  EXPECT_EQ(read_machine_name(missing, missing), " env-host.local ");
  EXPECT_EQ(clean_machine_name(read_machine_name(missing, missing)), "env-host");
  ::unsetenv("HOSTNAME");
  fs::remove_all(dir);
}

// Gives each test its own server and its own config folder, and points the process-wide settings,
// limits and flag store at them. Since that state outlives a test, TearDown has to undo it.
class TelemetryPosts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ostrel-tele-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    eula::testing::reset_config_dir();
    // The flag store looks in root_, the folder where accept() writes its file.
    eula::init_flag_store_with(root_);
    testing::use_settings(Settings{server_.base(), kKey});
    testing::use_limits({milliseconds(5000), milliseconds(15000)});
  }
  void TearDown() override {
    // Posts are sent in the background, so the queue has to run empty before the settings are
    // cleared and the server goes away; a late post would otherwise run into the next test.
    EXPECT_TRUE(testing::wait_idle(seconds(60)));
    testing::use_settings(std::nullopt);
    eula::testing::reset_config_dir();
    fs::remove_all(root_);
  }
  // May be called in the middle of a test: the gate sees the new file without the flag store being
  // set up again.
  void accept() { std::ofstream(root_ / "eula-accepted") << "1"; }

  ostrel::testing::LoopbackServer server_;
  fs::path root_;
};

TEST_F(TelemetryPosts, GateHoldsUntilTheNoticeIsAccepted) {
  server_.answer("/api/Events", {});
  // The counters run on through the whole process, so tests compare against a snapshot and not
  // against zero.
  const Stats before = stats();
  track_event("app_started", json::object());
  track_log(4, "panic", json{{"source", "native-panic"}});
  post(kDownloadedPath, json{{"pluginName", "Ostrel"}});
  EXPECT_EQ(stats().queued, before.queued);  // dropped, nothing kept for later
  accept();
  track_event("app_started", json{{"first_run", "true"}});
  ASSERT_TRUE(server_.wait_for(1, seconds(60)));
  // Waiting for idle after the first arrival lets any further post finish, so the count of one
  // below would reveal a call that had been held back.
  ASSERT_TRUE(testing::wait_idle(seconds(60)));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/Events");
  EXPECT_EQ(seen[0].headers.at("x-api-key"), kKey);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  const json body = json::parse(seen[0].body);
  EXPECT_EQ(body["entries"][0]["name"], "app_started");
  EXPECT_EQ(body["entries"][0]["properties"], (json{{"first_run", "true"}}));
}

TEST_F(TelemetryPosts, PathsAndBodiesOfEachKind) {
  accept();
  // Each path answers 500, yet the later posts still go out. Because they arrive in call order and
  // a failed one is not repeated, seen[0] to seen[2] match the three calls.
  for (const char* path : {"/api/Events", "/api/Logs", "/api/Products/plugin-downloaded"}) server_.answer(path, ostrel::testing::Answer::with(500));
  track_event("update_check", json{{"result", "up-to-date"}});
  track_log(3, "line", json{{"source", "webview"}});
  post(kDownloadedPath, json{{"pluginName", "Ostrel"}});
  ASSERT_TRUE(server_.wait_for(3, seconds(60)));
  const auto seen = server_.requests();
  EXPECT_EQ(seen[0].path, "/api/Events");
  EXPECT_EQ(seen[1].path, "/api/Logs");
  EXPECT_EQ(json::parse(seen[1].body)["entries"][0]["message"], "line");
  EXPECT_EQ(seen[2].path, "/api/Products/plugin-downloaded");
  // post() sends the given body as it is, without the "entries" wrapper that events and logs get.
  EXPECT_EQ(seen[2].body, R"({"pluginName":"Ostrel"})");
}

TEST_F(TelemetryPosts, OffWithoutAddressOrKeyOrWithAPlainRemoteAddress) {
  accept();
  // The notice is accepted, so only the settings can turn telemetry off here. Plain http is
  // refused for a remote host, and so are other schemes and addresses with a user and password.
  const Settings off[] = {{"", kKey}, {server_.base(), ""}, {"http://example.com", kKey}, {"ftp://127.0.0.1", kKey},
                          {"https://user:pw@example.com", kKey}, {"not an address", kKey}};
  for (const auto& s : off) {
    testing::use_settings(s);
    EXPECT_FALSE(enabled()) << s.base_url;
    const Stats before = stats();
    track_event("x", json::object());
    EXPECT_EQ(stats().queued, before.queued) << s.base_url;
  }
  // https may go to a remote host; http is taken only for loopback, which covers localhost, ::1
  // and the whole 127.x range.
  for (const char* on : {"https://telemetry.example.com", "http://localhost:9", "http://[::1]:9", "http://127.1.2.3"}) {
    testing::use_settings(Settings{on, kKey});
    EXPECT_TRUE(enabled()) << on;
  }
  // If the slash stayed, the path would arrive as "//api/Events" and miss the answer set below.
  testing::use_settings(Settings{server_.base() + "/", kKey});  // a trailing slash is dropped
  server_.answer("/api/Events", {});
  track_event("x", json::object());
  ASSERT_TRUE(server_.wait_for(1, seconds(60)));
  EXPECT_EQ(server_.requests()[0].path, "/api/Events");
}

TEST_F(TelemetryPosts, AServerThatNeverAnswersTimesOutAndIsNotRetried) {
  accept();
  // The server accepts the request and stays silent, so the post ends by the 300 ms limit.
  testing::use_limits({milliseconds(2000), milliseconds(300)});
  server_.answer("/api/Events", ostrel::testing::Answer::silent());
  const Stats before = stats();
  track_event("x", json::object());
  ASSERT_TRUE(testing::wait_idle(seconds(60)));
  EXPECT_EQ(stats().failed, before.failed + 1);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(TelemetryPosts, AFullQueueDropsNewPosts) {
  accept();
  // The silent answer holds the first post for up to two seconds, far longer than the loop below
  // takes, so the queue fills up behind it.
  testing::use_limits({milliseconds(2000), milliseconds(2000)});
  server_.answer("/api/Logs", ostrel::testing::Answer::silent());
  const Stats before = stats();
  for (std::size_t i = 0; i < kQueueCapacity + 20; ++i) track_log(1, "x", nullptr);
  const Stats after = stats();
  // At most one post can have left the queue for sending, so of the capacity + 20 calls at most
  // capacity + 1 are taken and at least 19 dropped.
  EXPECT_GE(after.dropped - before.dropped, 19u);
  EXPECT_LE(after.queued - before.queued, kQueueCapacity + 1);
  // Drain quickly: the rest no longer need the stalled server.
  testing::use_settings(Settings{"http://127.0.0.1:1", kKey});
}

TEST_F(TelemetryPosts, TheKeyNeverReachesTheLog) {
  accept();
  ASSERT_TRUE(logging::install_file_log(root_ / "logs"));
  // The answer echoes the key, so a log line quoting the response body would fail this test too.
  server_.answer("/api/Events", ostrel::testing::Answer::with(401, "bad key " + kKey));
  track_event("x", json::object());
  testing::use_settings(Settings{"http://127.0.0.1:1", kKey});  // refused connections
  track_event("y", json::object());
  ASSERT_TRUE(testing::wait_idle(seconds(60)));
  // The file is read back while its logger is still open, so buffered lines must be written out
  // first.
  spdlog::default_logger_raw()->flush();
  std::ifstream in(root_ / "logs/ostrel.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(kKey), std::string::npos) << text.str();
}

}  // namespace
}  // namespace ostrel::telemetry
