/*
 * Builds JSON entries and hands them to one detached thread that posts them over HTTP. A public
 * call checks the settings and the marker file on the caller's thread, then enqueues; the loop
 * takes one job at a time, sends it and counts the result. The settings are resolved on first use
 * and cached under one mutex, the version sits under another, and the queue and its counters under
 * the sender's own. Each send reads the settings again, so a change also applies to jobs already
 * queued.
 */
#include "telemetry/telemetry.hpp"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "eula/eula.hpp"
#include "lib/env.hpp"

#ifndef OSTREL_TELEMETRY_URL
#define OSTREL_TELEMETRY_URL ""
#endif
#ifndef OSTREL_TELEMETRY_KEY
#define OSTREL_TELEMETRY_KEY ""
#endif

namespace ostrel::telemetry {

namespace {

std::mutex g_version_mutex;
std::optional<std::string> g_version;

// --- settings --------------------------------------------------------------------------------

struct Resolved {
  Settings settings;
  bool enabled = false;
};

std::mutex g_settings_mutex;
std::optional<Resolved> g_resolved;
net::Limits g_limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(15000)};

// Trailing slashes are stripped because the paths begin with one: a base ending in "//" joined to
// "/api/Events" would otherwise have three in a row.
Resolved resolve(Settings s) {
  Resolved r{std::move(s), false};
  while (r.settings.base_url.ends_with('/')) r.settings.base_url.pop_back();
  r.enabled = !r.settings.base_url.empty() && !r.settings.api_key.empty() &&
              net::check_address(r.settings.base_url).has_value();
  return r;
}

Resolved current() {
  std::lock_guard lock(g_settings_mutex);
  // The environment is read only while nothing is cached, so a later change of the variables has
  // no effect until use_settings clears the cache.
  if (!g_resolved) {
    Settings s{OSTREL_TELEMETRY_URL, OSTREL_TELEMETRY_KEY};
    if (auto url = env_text("OSTREL_TELEMETRY_URL")) s.base_url = *url;
    if (auto key = env_text("OSTREL_TELEMETRY_KEY")) s.api_key = *key;
    g_resolved = resolve(std::move(s));
  }
  return *g_resolved;
}

// --- the sender ------------------------------------------------------------------------------

struct Job {
  std::string path;
  json body;
};

// One thread drains a bounded queue. The sender is never destroyed: a post still running when the
// program ends is abandoned with it, and no exit joins a thread that waits on the network.
class Sender {
 public:
  bool enqueue(Job job) {
    std::lock_guard lock(mutex_);
    // The job being sent has already left the queue, so 64 can wait while one more is in flight.
    if (queue_.size() >= kQueueCapacity) {
      ++stats_.dropped;
      return false;
    }
    if (!started_) {
      started_ = true;
      // The new thread blocks on mutex_ until this call releases it, and by then the job is in the
      // queue. Detaching is possible because the sender, and so the captured this, is never
      // deleted.
      std::thread([this] { loop(); }).detach();
    }
    queue_.push_back(std::move(job));
    ++stats_.queued;
    cv_.notify_one();
    return true;
  }
  // Counts a drop when it returns true, so the caller must then not enqueue as well, or one entry
  // counts twice. A false answer reserves nothing: another thread may take the last place, and
  // enqueue checks again.
  bool full() {
    std::lock_guard lock(mutex_);
    if (queue_.size() < kQueueCapacity) return false;
    ++stats_.dropped;
    return true;
  }
  Stats stats() {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // An empty queue alone is not idle, since the last job is popped before it is sent.
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so wait_idle cannot see an empty queue and a clear
        // flag while a job is held.
        busy_ = true;
      }
      const bool answered = send(job);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
        // Counted under the lock that clears busy_, so whoever wakes from wait_idle already sees
        // this job in the figures. A job whose settings were turned off after queueing counts as
        // failed.
        ++(answered ? stats_.sent : stats_.failed);
      }
      idle_.notify_all();
    }
  }

  static bool send(const Job& job) {
    const Resolved r = current();
    net::Limits limits;
    {
      // current() takes this same non-recursive mutex and has released it by now. The limits are
      // copied out so that the lock is not held during the request.
      std::lock_guard lock(g_settings_mutex);
      limits = g_limits;
    }
    if (!r.enabled) return false;
    const std::string body = dump_compact(job.body);
    // The outcome is not reported: telemetry never bothers the user or the log.
    auto response = net::post(r.settings.base_url + job.path,
                              {{"X-Api-Key", r.settings.api_key}, {"Content-Type", "application/json"}}, body, limits);
    return response.has_value();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  Stats stats_;
  bool started_ = false;
  bool busy_ = false;
};

Sender& sender() {
  static Sender* s = new Sender;
  return *s;
}

// The acceptance gate, on the caller's thread.
bool gate_open() {
  auto dir = eula::config_dir();
  if (!dir) return false;
  std::error_code ec;
  // With the error_code overload a file system error reads as a closed gate instead of throwing
  // into the caller.
  return std::filesystem::is_regular_file(*dir / eula::kMarkerName, ec);
}

std::string version_text() { return app_version(); }

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives an empty string, not nullopt: inserting nothing sets only the failbit of
  // s, which is not consulted.
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void set_app_version(std::string version) {
  std::lock_guard lock(g_version_mutex);
  if (!g_version) g_version = std::move(version);
}

std::string app_version() {
  std::lock_guard lock(g_version_mutex);
  return g_version.value_or("0.0.0");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast truncates towards zero, so times before 1970 leave a negative remainder. For
  // -0.25 s, secs is 0 and nanos -250,000,000; borrowing a second gives -1 and 750,000,000, which
  // prints as 23:59:59.750.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Takes the shortest width that loses nothing: 250,000,000 ns gives ".250", 250,000 ns gives
    // ".000250" and 1 ns gives ".000000001".
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  return out + "+00:00";
}

std::string read_machine_name(const std::filesystem::path& kernel, const std::filesystem::path& etc) {
  // A file that cannot be read, is not valid UTF-8 or holds only blanks passes the choice on to
  // the next source.
  for (const auto& file : {kernel, etc}) {
    if (auto text = read_whole(file); text && valid_utf8(*text) && !trim(*text).empty()) return std::string(trim(*text));
  }
  return env_text("HOSTNAME").value_or("");
}

std::string clean_machine_name(std::string_view raw) {
  // Trimming comes first because a final newline would hide the suffix: "box.local\n" becomes
  // "box.local", then "box".
  std::string_view name = trim(raw);
  if (name.ends_with(".local")) name.remove_suffix(6);
  return std::string(name);
}

std::string machine_name() {
  static const std::string name = clean_machine_name(read_machine_name());
  return name;
}

json event_body(std::string_view name, const json& properties, std::chrono::system_clock::time_point now) {
  json entry = {{"machineName", machine_name()},
                {"measurements", json::object()},
                {"name", std::string(name)},
                {"pluginName", std::string(kPluginName)},
                {"pluginVersion", version_text()},
                {"properties", properties},
                {"timestamp", rfc3339_utc(now)}};
  return json{{"entries", json::array({std::move(entry)})}};
}

json log_body(std::uint8_t severity, std::string_view message, const json& properties,
              std::chrono::system_clock::time_point now) {
  json entry = {{"machineName", machine_name()},
                {"message", std::string(utf8_prefix(message, kMessageLimit))},
                {"pluginName", std::string(kPluginName)},
                {"pluginVersion", version_text()},
                {"properties", properties},
                {"severity", severity},
                {"timestamp", rfc3339_utc(now)}};
  return json{{"entries", json::array({std::move(entry)})}};
}

bool enabled() { return current().enabled; }

void post(std::string_view path, const json& body) {
  if (!enabled() || !gate_open()) return;
  (void)sender().enqueue(Job{std::string(path), body});
}

void track_event(std::string_view name, const json& properties) {
  // full() stands last because it counts a drop; with telemetry off or the gate closed, nothing is
  // counted.
  if (!enabled() || !gate_open() || sender().full()) return;
  (void)sender().enqueue(Job{std::string(kEventsPath), event_body(name, properties, std::chrono::system_clock::now())});
}

void track_log(std::uint8_t severity, std::string message, const json& properties) {
  // With the queue full the entry would be dropped anyway: skip building it.
  if (!enabled() || !gate_open() || sender().full()) return;
  (void)sender().enqueue(
      Job{std::string(kLogsPath), log_body(severity, message, properties, std::chrono::system_clock::now())});
}

Stats stats() { return sender().stats(); }

namespace testing {

void use_settings(std::optional<Settings> settings) {
  std::lock_guard lock(g_settings_mutex);
  if (settings) {
    // Goes through resolve() like the normal settings, so the slash trimming and the address check
    // apply here too.
    g_resolved = resolve(std::move(*settings));
  } else {
    g_resolved.reset();
  }
}

void use_limits(net::Limits limits) {
  std::lock_guard lock(g_settings_mutex);
  g_limits = limits;
}

void forget_app_version() {
  std::lock_guard lock(g_version_mutex);
  g_version.reset();
}

bool wait_idle(std::chrono::milliseconds timeout) { return sender().wait_idle(timeout); }

}  // namespace testing

}  // namespace ostrel::telemetry
