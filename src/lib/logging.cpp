#include "lib/logging.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

namespace ostrel::logging {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e][%n][%l] %v";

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
  auto size = fs::file_size(file_, ec);
  size_ = ec ? 0 : size;
  return {};
}

void DatedRotatingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (out_ == nullptr) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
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
  fs::path aside = file_.parent_path() / (stem + "_" + stamp + ext);
  for (int n = 1; fs::exists(aside); ++n) {
    aside = file_.parent_path() / (stem + "_" + stamp + "." + std::to_string(n) + ext);
  }
  std::error_code ec;
  fs::rename(file_, aside, ec);
  remove_old();
  out_ = std::fopen(file_.c_str(), "wb");
  size_ = 0;
}

void DatedRotatingSink::remove_old() {
  const std::string prefix = file_.stem().string() + "_";
  const std::string ext = file_.extension().string();
  std::vector<std::pair<fs::file_time_type, fs::path>> old;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file_.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(ext) && e.is_regular_file(ec)) {
      old.emplace_back(e.last_write_time(ec), e.path());
    }
  }
  if (old.size() <= keep_) return;
  // Names carry the date, so the name order is the age order; the time breaks no tie of its own.
  std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (std::size_t i = 0; i + keep_ < old.size(); ++i) fs::remove(old[i].second, ec);
}

void init_silent() {
  auto main_logger = ensure("ostrel");
  spdlog::set_default_logger(main_logger);
  ensure("webview");
}

std::expected<void, std::string> install_file_log(const fs::path& dir) {
  auto sink = std::make_shared<DatedRotatingSink>(dir / "ostrel.log", kMaxLogFileBytes, kKeptOldLogs);
  if (auto opened = sink->open(); !opened) return opened;
  sink->set_pattern(kPattern);
  // The file is the only target: nothing of the log reaches the terminal.
  for (const char* name : {"ostrel", "webview"}) {
    auto logger = ensure(name);
    logger->sinks() = {sink};
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  }
  spdlog::set_default_logger(spdlog::get("ostrel"));
  return {};
}

spdlog::logger& webview() { return *ensure("webview"); }

}  // namespace ostrel::logging
