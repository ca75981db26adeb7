/*
 * Opens scan files as numbered sessions and streams their points from a detached decoder thread.
 * open_session stores a plan and reports a summary; the first acquire_source starts the thread,
 * next_chunk pulls from its channel, and scan_close cancels it. The registry's mutex guards the
 * session map, while waiting for a chunk happens under the source's own mutex, so a slow decoder
 * does not hold up other sessions. The thread has its own copy of the plan and its own share of
 * the cancel flag, so it may outlive its session.
 */
#include "scan_native/session.hpp"

#include <pthread.h>

#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::scan_native {

namespace {

struct Session {
  Plan plan;
  std::uint64_t stride = 1;
  std::array<double, 3> origin{0, 0, 0};
  // Shared with the decoder thread, whose share keeps the flag alive after the session has been
  // erased.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ChunkSource> source;  // none until the first pull
};

// Session ids are handed out here, never taken from outside, so a plain map serves.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, Session> sessions;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Starts at 1, so the default 0 in ScanOpenInfo is not the id of a session unless the counter
// wraps.
std::atomic<std::uint32_t> g_next_id{1};
std::atomic<unsigned> g_live_decoders{0};
std::atomic<void (*)(std::string_view)> g_panic_reporter{nullptr};

struct Opened {
  Plan plan;
  OpenSummary summary;
};

// Lifts each reader's own plan type into the Plan variant, so that open_format can return one
// type; an error text passes through unchanged.
template <class P>
std::expected<Opened, std::string> wrap(std::expected<std::pair<P, OpenSummary>, std::string>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Opened{Plan(std::move(r->first)), r->second};
}

std::expected<Opened, std::string> open_format(const std::string& path, ScanFormat format,
                                               const std::array<double, 3>& origin) {
  switch (format) {
    case ScanFormat::las:
    case ScanFormat::laz: return wrap(open_las(path, origin));
    case ScanFormat::e57: return wrap(open_e57(path));
    case ScanFormat::pts: return wrap(open_ascii(path, AsciiKind::Pts, origin));
    case ScanFormat::xyz: return wrap(open_ascii(path, AsciiKind::Xyz, origin));
    case ScanFormat::ply: return wrap(extra::open(path, extra::Container::Ply, origin));
    case ScanFormat::pcd: return wrap(extra::open(path, extra::Container::Pcd, origin));
  }
  // Reached only by a value outside the enum, such as one made by a cast, since each enumerator
  // returns above.
  return std::unexpected("scan: unknown format");
}

nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

std::optional<ScanFormat> scan_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kScanFormatNames.size(); ++i) {
    // The index is taken as the enum value, so kScanFormatNames must keep the order of ScanFormat:
    // "ply" at index 5 gives ScanFormat::ply.
    if (kScanFormatNames[i] == name) return static_cast<ScanFormat>(i);
  }
  return std::nullopt;
}

std::string ScanOpenInfo::to_json() const {
  // The ordered variant keeps keys as inserted; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["session"] = session;
  j["totalPointCount"] = total_point_count;
  j["bboxMin"] = {number_or_null(bbox_min[0]), number_or_null(bbox_min[1]), number_or_null(bbox_min[2])};
  j["bboxMax"] = {number_or_null(bbox_max[0]), number_or_null(bbox_max[1]), number_or_null(bbox_max[2])};
  j["hasColor"] = has_color;
  j["hasClassification"] = has_classification;
  j["hasIntensity"] = has_intensity;
  return j.dump();
}

std::expected<ScanOpenInfo, std::string> open_session(const std::string& path, ScanFormat format,
                                                     std::optional<std::uint64_t> stride,
                                                     std::optional<std::array<double, 3>> origin) {
  const std::uint64_t s = stride.value_or(1) == 0 ? 1 : stride.value_or(1);
  const std::array<double, 3> o = origin.value_or(std::array<double, 3>{0, 0, 0});
  // The file is opened before an id is drawn and before the lock is taken, so a failed open uses
  // up no id and a slow one does not block other sessions.
  auto opened = open_format(path, format, o);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ScanOpenInfo info;
  info.session = g_next_id.fetch_add(1, std::memory_order_relaxed);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sessions.insert_or_assign(info.session,
                                Session{std::move(opened->plan), s, o, std::make_shared<std::atomic<bool>>(false), nullptr});
  }
  const OpenSummary& sum = opened->summary;
  info.total_point_count = strided_count(sum.count, s);
  info.bbox_min = sum.bbox_min;
  info.bbox_max = sum.bbox_max;
  info.has_color = sum.has_color;
  info.has_classification = sum.has_classification;
  info.has_intensity = sum.has_intensity;
  return info;
}

std::string decoder_thread_name(std::uint32_t session) {
  std::string name = fmt::format("scan-decode-{}", session);
  // The prefix takes 12 of the 15 bytes, so ids above 999 are cut: 1234 gives "scan-decode-123".
  // pthread_setname_np refuses a longer name instead of cutting it.
  if (name.size() > 15) name.resize(15);
  return name;
}

std::expected<std::shared_ptr<ChunkSource>, std::string> acquire_source(std::uint32_t session, std::uint32_t max_points) {
  Registry& r = registry();
  // Held from the lookup until the source is stored, so that two first pulls at the same time
  // cannot start two decoders for one session.
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(session);
  if (it == r.sessions.end()) return std::unexpected(fmt::format("scan: no open session {}", session));
  Session& s = it->second;
  if (!s.source) {
    auto [tx, rx] = make_channel(2);
    // Only the pull that starts the decoder sets the chunk size; later calls get the existing
    // source and their max_points has no effect.
    const std::size_t per_chunk = std::min<std::size_t>(std::max<std::uint32_t>(max_points, 1), kMaxPointsPerChunk);
    // Counted before the thread exists, so that the count never dips below the threads running.
    g_live_decoders.fetch_add(1, std::memory_order_acq_rel);
    try {
      // Everything is captured by value because scan_close may erase the session while the thread
      // is still running.
      std::thread t([plan = s.plan, tx = std::move(tx), per_chunk, stride = s.stride, origin = s.origin,
                     cancel = std::shared_ptr<const std::atomic<bool>>(s.cancel),
                     name = decoder_thread_name(session)]() mutable {
        (void)pthread_setname_np(pthread_self(), name.c_str());
        // The sender is handed over by value and is gone when this statement ends, so the stream
        // has ended before the live count drops.
        run_decoder(plan, std::move(tx), per_chunk, stride, origin, std::move(cancel));
        g_live_decoders.fetch_sub(1, std::memory_order_acq_rel);
      });
      t.detach();
    } catch (const std::system_error& e) {
      // No thread was made, so the count is taken back. The session's source is still empty, and a
      // later call tries again.
      g_live_decoders.fetch_sub(1, std::memory_order_acq_rel);
      return std::unexpected(fmt::format("scan: could not start decoder: {}", e.code().message()));
    }
    s.source = std::make_shared<ChunkSource>(std::move(rx));
  }
  return s.source;
}

std::expected<ByteBuffer, std::string> next_chunk(ChunkSource& source) {
  std::lock_guard lock(source.mutex);
  // The wait happens with the source's mutex held, so calls for the same session take their items
  // one at a time.
  std::optional<ChannelItem> item = source.receiver.receive();
  if (!item) return ByteBuffer();
  if (auto* chunk = std::get_if<PackedChunk>(&*item)) return std::move(chunk->bytes);
  return std::unexpected(std::move(std::get<std::string>(*item)));
}

void scan_close(std::uint32_t session) {
  std::optional<Session> gone;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(session);
    if (it == r.sessions.end()) return;
    // Set before the move below, which would leave this pointer empty.
    it->second.cancel->store(true, std::memory_order_release);
    gone.emplace(std::move(it->second));
    r.sessions.erase(it);
  }
  // The plan and the registry's share of the channel are dropped here, outside the lock; a
  // `scan_next` still waiting keeps its own share until it completes.
}

void run_decoder(const Plan& plan, ChunkSender sender, std::size_t points_per_chunk, std::uint64_t stride,
                 std::array<double, 3> origin, std::shared_ptr<const std::atomic<bool>> cancel) {
  DecodeContext ctx;
  // Clamped here as well as in acquire_source, since this function can be called directly.
  ctx.points_per_chunk = std::clamp<std::size_t>(points_per_chunk, 1, kMaxPointsPerChunk);
  ctx.stride = stride == 0 ? 1 : stride;
  ctx.origin = origin;
  // The context borrows the flag and the sender from this function's parameters, so a decoder must
  // not keep it beyond its own return.
  ctx.cancel = cancel.get();
  ctx.sender = &sender;
  std::expected<void, std::string> done;
  try {
    done = std::visit(
        [&](const auto& p) -> std::expected<void, std::string> {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, LasPlan>) return decode_las(p, ctx);
          else if constexpr (std::is_same_v<P, E57Plan>) return decode_e57(p, ctx);
          else if constexpr (std::is_same_v<P, AsciiPlan>) return decode_ascii(p, ctx);
          else return extra::decode(p, ctx);
        },
        plan);
  } catch (const std::exception& e) {
    // Decoders report bad input as values; what escapes is an internal fault (memory, most likely).
    if (auto* report = g_panic_reporter.load()) report(fmt::format("scan decoder: {}", e.what()));
    done = std::unexpected(fmt::format("scan: decoder failed: {}", e.what()));
  }
  // Success sends nothing: the receiver sees the end of the stream when the sender is dropped.
  if (!done) (void)sender.send(std::move(done.error()));
}

std::uint32_t next_session_id() noexcept { return g_next_id.load(std::memory_order_relaxed); }

unsigned live_decoders() noexcept { return g_live_decoders.load(std::memory_order_acquire); }

void set_decoder_panic_reporter(void (*report)(std::string_view text)) { g_panic_reporter.store(report); }

}  // namespace ostrel::scan_native
