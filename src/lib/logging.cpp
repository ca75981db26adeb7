/*
 * Sends two named spdlog loggers into one size-limited file and keeps a few older files beside it.
 * The loggers start with no sink and level off; install_file_log opens a DatedRotatingSink and
 * only then attaches it to both. Each formatted line passes through sink_it_, which may call
 * rotate to rename the full file, prune old ones through remove_old and start afresh. The state of
 * the sink is guarded by the base class mutex, which is already held when sink_it_ and flush_ run,
 * so rotate and remove_old must not lock it again.
 */
#include "lib/logging.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>
#include <tuple>
#include <vector>

namespace ostrel::logging {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e][%n][%l] %v";

// A file moved aside: "<stem>_<date>[.<counter>]<ext>". The counter tells apart files moved aside
// within the same second and grows with their age order (none for the first of them).
struct Aside {
  std::string stamp;
  std::uint64_t counter = 0;
  bool numbered = false;
  fs::path path;
};

// Finds moved-aside files by name in the directory of the log file, in no particular order. A
// directory that cannot be opened gives an empty list.
std::vector<Aside> list_aside(const fs::path& file) {
  const std::string prefix = file.stem().string() + "_";
  const std::string ext = file.extension().string();
  std::vector<Aside> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // The size test demands at least one character between prefix and extension, which also keeps
    // the substr length below from wrapping.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext) ||
        !e.is_regular_file(ec)) {
      continue;
    }
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    Aside a{middle, 0, false, e.path()};
    if (auto dot = middle.find('.'); dot != std::string::npos) {
      a.stamp = middle.substr(0, dot);
      const std::string digits = middle.substr(dot + 1);
      auto [ptr, cec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.counter);
      if (cec != std::errc() || ptr != digits.data() + digits.size()) continue;  // not one of ours
      a.numbered = true;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Returns the registered logger, or registers a new one that has no sink and admits nothing.
std::shared_ptr<spdlog::logger> ensure(const std::string& name) {
  auto logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name);
    logger->set_level(spdlog::level::off);
    spdlog::register_logger(logger);
  }
  return logger;
}
}  // namespace

// Opens nothing: until open succeeds, lines given to the sink are dropped.
DatedRotatingSink::DatedRotatingSink(fs::path file, std::uint64_t max_bytes, std::size_t keep)
    : file_(std::move(file)), max_bytes_(max_bytes), keep_(keep) {}

DatedRotatingSink::~DatedRotatingSink() {
  if (out_ != nullptr) std::fclose(out_);
}

std::expected<void, std::string> DatedRotatingSink::open() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected("could not create " + file_.parent_path().string() + ": " + ec.message());
  out_ = std::fopen(file_.c_str(), "ab");
  if (out_ == nullptr) return std::unexpected("could not open " + file_.string());
  // Appending continues a file from an earlier run, so its present size must count towards the
  // limit.
  auto size = fs::file_size(file_, ec);
  size_ = ec ? 0 : size;
  return {};
}

void DatedRotatingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (out_ == nullptr) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 11 rotates. The
  // size_ > 0 test lets a line longer than the limit into an empty file, where rotating would gain
  // nothing.
  if (size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
  // Rotation may have failed to reopen the file.
  if (out_ == nullptr) return;
  std::fwrite(formatted.data(), 1, formatted.size(), out_);
  size_ += formatted.size();
}

void DatedRotatingSink::flush_() {
  if (out_ != nullptr) std::fflush(out_);
}

void DatedRotatingSink::rotate() {
  std::fclose(out_);
  out_ = nullptr;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  const std::string stem = file_.stem().string();
  const std::string ext = file_.extension().string();
  // A later file of the same second takes a counter above every one in use, never a freed name.
  bool taken = false;
  std::uint64_t next = 1;
  // If the plain name and counter 1 exist, the next counter is 2. If pruning has removed the plain
  // name but left counter 1, the result is still 2, so age order holds.
  for (const auto& a : list_aside(file_)) {
    if (a.stamp != stamp) continue;
    taken = true;
    if (a.numbered) next = std::max(next, a.counter + 1);
  }
  fs::path aside = file_.parent_path() / (stem + "_" + stamp + ext);
  if (taken) aside = file_.parent_path() / (stem + "_" + stamp + "." + std::to_string(next) + ext);
  std::error_code ec;
  fs::rename(file_, aside, ec);
  if (ec) {
    // The file could not be moved aside: keep appending to it rather than truncating what it
    // holds, and try again after another file's worth of lines.
    out_ = std::fopen(file_.c_str(), "ab");
    size_ = 0;
    return;
  }
  // Pruning follows the rename so that the file just moved aside is counted among those kept.
  remove_old();
  out_ = std::fopen(file_.c_str(), "wb");
  size_ = 0;
}

void DatedRotatingSink::remove_old() {
  std::vector<Aside> old = list_aside(file_);
  if (old.size() <= keep_) return;
  std::sort(old.begin(), old.end(), [](const Aside& a, const Aside& b) {
    // The stamp runs from year to second with padded digits, so text order is time order. False
    // sorts before true, which puts the file without a counter first, and counters compare as
    // numbers, so 10 follows 9.
    return std::tie(a.stamp, a.numbered, a.counter) < std::tie(b.stamp, b.numbered, b.counter);
  });
  std::error_code ec;
  // With five files and keep_ at 3, indexes 0 and 1, the oldest, are removed.
  for (std::size_t i = 0; i + keep_ < old.size(); ++i) fs::remove(old[i].path, ec);
}

void init_silent() {
  auto main_logger = ensure("ostrel");
  spdlog::set_default_logger(main_logger);
  ensure("webview");
}

std::expected<void, std::string> install_file_log(const fs::path& dir) {
  auto sink = std::make_shared<DatedRotatingSink>(dir / "ostrel.log", kMaxLogFileBytes, kKeptOldLogs);
  // Returning here leaves both loggers as they were.
  if (auto opened = sink->open(); !opened) return opened;
  sink->set_pattern(kPattern);
  // The file is the only target: nothing of the log reaches the terminal.
  for (const char* name : {"ostrel", "webview"}) {
    auto logger = ensure(name);
    // Both loggers share one sink, and with it one size count and one rotation.
    logger->sinks() = {sink};
    logger->set_level(spdlog::level::info);
    // Each admitted line is flushed at once, so it is not left in the buffer if the process dies.
    logger->flush_on(spdlog::level::info);
  }
  spdlog::set_default_logger(spdlog::get("ostrel"));
  return {};
}

spdlog::logger& webview() { return *ensure("webview"); }

}  // namespace ostrel::logging
