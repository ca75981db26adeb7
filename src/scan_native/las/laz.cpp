#include "scan_native/las/laz.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <korvo/core/huge_page_allocator.hpp>
#include <korvo/core/mapped_file.hpp>

#include "scan_native/las/laz_items.hpp"
#include "scan_native/pool.hpp"

namespace ostrel::scan_native::las {

namespace {

constexpr std::uint16_t kLaszipRecordId = 22204;
constexpr std::string_view kLaszipUserId = "laszip encoded";
constexpr std::uint32_t kVariableChunks = 0xFFFFFFFFu;
// Chunks up to this many points and bytes of records are decoded ahead on the pool; larger ones
// (rare, and a claim of the file) are decoded piece by piece as they are read, so memory follows
// what is delivered.
constexpr std::uint64_t kParallelChunkPoints = 262'144;
constexpr std::uint64_t kParallelChunkBytes = 32u << 20;
// Records of a layered chunk decoded at a time: enough that every layer's pass over them outweighs
// handing it to another thread, few enough that the items' buffers stay in the cache.
constexpr std::size_t kLayeredBlock = 8192;

// The items each point format must start with; extra bytes may follow.
std::vector<LazItemType> expected_items(unsigned format) {
  using T = LazItemType;
  switch (format) {
    case 0: return {T::Point10};
    case 1: return {T::Point10, T::GpsTime11};
    case 2: return {T::Point10, T::Rgb12};
    case 3: return {T::Point10, T::GpsTime11, T::Rgb12};
    case 4: return {T::Point10, T::GpsTime11, T::WavePacket13};
    case 5: return {T::Point10, T::GpsTime11, T::Rgb12, T::WavePacket13};
    case 6: return {T::Point14};
    case 7: return {T::Point14, T::Rgb14};
    case 8: return {T::Point14, T::RgbNir14};
    case 9: return {T::Point14, T::WavePacket14};
    case 10: return {T::Point14, T::RgbNir14, T::WavePacket14};
    default: return {};
  }
}

std::string item_name(LazItemType t) {
  switch (t) {
    case LazItemType::Byte: return "BYTE";
    case LazItemType::Point10: return "POINT10";
    case LazItemType::GpsTime11: return "GPSTIME11";
    case LazItemType::Rgb12: return "RGB12";
    case LazItemType::WavePacket13: return "WAVEPACKET13";
    case LazItemType::Point14: return "POINT14";
    case LazItemType::Rgb14: return "RGB14";
    case LazItemType::RgbNir14: return "RGBNIR14";
    case LazItemType::WavePacket14: return "WAVEPACKET14";
    case LazItemType::Byte14: return "BYTE14";
  }
  return fmt::format("item type {}", static_cast<unsigned>(t));
}

using Chunk = LazChunk;

struct Layout {
  bool layered = false;
  std::vector<LazItem> items;
  std::size_t record_length = 0;
  std::vector<Chunk> chunks;
  std::uint32_t fields = kAllFields;  // RecordField bits the reader uses
};

}  // namespace

std::expected<LazDescription, std::string> parse_laszip_record(std::span<const std::uint8_t> p, const Header& header) {
  if (p.size() < 34) return std::unexpected("the LASzip record is cut short");
  LazDescription d;
  d.compressor = load_le<std::uint16_t>(p.data());
  const auto coder = load_le<std::uint16_t>(p.data() + 2);
  d.chunk_size = load_le<std::uint32_t>(p.data() + 12);
  const auto count = load_le<std::uint16_t>(p.data() + 32);
  if (coder != 0) return std::unexpected(fmt::format("LAZ coder {} is not supported", coder));
  if (d.compressor != 2 && d.compressor != 3) {
    return std::unexpected(fmt::format("LAZ compressor {} is not supported (only chunked data is read)", d.compressor));
  }
  if (p.size() < 34 + 6 * std::size_t{count}) return std::unexpected("the LASzip record is cut short");
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* q = p.data() + 34 + 6 * i;
    LazItem item{static_cast<LazItemType>(load_le<std::uint16_t>(q)), load_le<std::uint16_t>(q + 2), load_le<std::uint16_t>(q + 4)};
    total += item.size;
    d.items.push_back(item);
  }
  if (total != header.record_length) {
    return std::unexpected(fmt::format("LAZ items add up to {} bytes, but a record has {}", total, header.record_length));
  }
  const bool layered = d.compressor == 3;
  const auto want = expected_items(header.point_format);
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    const LazItem& item = d.items[i];
    const bool known = layered ? make_layered_item(item) != nullptr : make_pointwise_item(item) != nullptr;
    if (!known) {
      return std::unexpected(fmt::format("LAZ item {} version {} of {} bytes is not supported", item_name(item.type), item.version,
                                         item.size));
    }
    const LazItemType extra = layered ? LazItemType::Byte14 : LazItemType::Byte;
    if (i < want.size() ? item.type != want[i] : item.type != extra) {
      return std::unexpected(fmt::format("LAZ item {} does not belong in point format {} at place {}", item_name(item.type),
                                         header.point_format, i + 1));
    }
  }
  if (d.items.size() < want.size()) return std::unexpected(fmt::format("LAZ items do not describe point format {}", header.point_format));
  return d;
}

namespace {

// Decodes the records of one chunk, all at once or piece by piece.
class ChunkDecoder {
 public:
  // With `parallel`, the independent parts of layered records are decoded on the pool's threads
  // at the same time (for a caller that runs on the pool).
  explicit ChunkDecoder(const Layout& layout, bool parallel = false) : layout_(layout), parallel_(parallel) {}

  // Starts on a chunk's bytes; `points` records follow.
  void start(std::span<const std::uint8_t> bytes, std::uint64_t points) {
    in_ = ByteInput(bytes);
    left_ = points;
    first_ = true;
    pointwise_.reset();
    layered_.clear();
    parts_.clear();
    if (layout_.layered) {
      for (const LazItem& item : layout_.items) layered_.push_back(make_layered_item(item));
      for (std::size_t i = 0; i < layered_.size(); ++i) {
        for (unsigned p = 0; p < layered_[i]->parts(); ++p) parts_.emplace_back(i, p);
      }
    } else {
      pointwise_ = make_pointwise_records(layout_.items);
    }
  }

  [[nodiscard]] std::uint64_t left() const noexcept { return left_; }

  // Decodes up to n records into `out`; the number decoded, or false on corrupt data.
  bool next(std::size_t n, std::uint8_t* out, std::size_t& done) {
    done = 0;
    const std::size_t rl = layout_.record_length;
    if (first_ && n > 0 && left_ > 0) {
      if (!first_record(out)) return false;
      first_ = false;
      ++done;
      --left_;
    }
    if (layout_.layered) {
      const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, left_));
      if (m > 0) decode_layered(out + done * rl, m);
      done += m;
      left_ -= m;
      return healthy();
    }
    const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, left_));
    if (m > 0) pointwise_->next(dec_, out + done * rl, m, rl);
    done += m;
    left_ -= m;
    return healthy();
  }

 private:
  // The next m records of a layered chunk, block by block: the point item's first layer, which
  // tells every other layer the records' channels and what they predict from, then the other
  // layers, each on its own. The first layer of the next block runs beside the other layers of
  // this one. Blocks keep the items' buffers small, whatever the chunk's size.
  void decode_layered(std::uint8_t* out, std::size_t m) {
    const std::size_t rl = layout_.record_length;
    const auto block = [&](std::size_t b) {
      const std::size_t from = b * kLayeredBlock;
      return std::pair(out + from * rl, std::min(kLayeredBlock, m - from));
    };
    const auto lead = [&](std::size_t b) {
      const auto [at, n] = block(b);
      std::vector<LayeredPoint>& points = points_[b & 1];
      points.resize(n);
      layered_.front()->lead(points, at, rl);
    };
    const std::size_t blocks = (m + kLayeredBlock - 1) / kLayeredBlock;
    lead(0);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::span<const LayeredPoint> points(points_[b & 1]);
      const std::size_t tasks = parts_.size() + (b + 1 < blocks ? 1 : 0);
      const auto run = [&](std::size_t j) {
        if (j == parts_.size()) lead(b + 1);
        else layered_[parts_[j].first]->decode(parts_[j].second, points);
      };
      if (parallel_) {
        parallel_indices(tasks, run);
      } else {
        for (std::size_t j = 0; j < tasks; ++j) run(j);
      }
      const auto [at, n] = block(b);
      std::size_t offset = 0;
      for (std::size_t i = 0; i < layered_.size(); ++i) {
        layered_[i]->write(at + offset, rl, n);
        offset += layout_.items[i].size;
      }
    }
  }

  bool first_record(std::uint8_t* rec) {
    const std::size_t rl = layout_.record_length;
    in_.read(rec, rl);
    if (in_.overrun()) return false;
    std::size_t at = 0;
    if (layout_.layered) {
      unsigned context = 0;
      for (std::size_t i = 0; i < layered_.size(); ++i) {
        layered_[i]->first(rec + at, context);
        at += layout_.items[i].size;
      }
      // The chunk's point count, then the byte counts and bytes of every item's layers.
      std::uint8_t count[4];
      in_.read(count, 4);
      for (auto& item : layered_) item->read_sizes(in_);
      if (in_.overrun()) return false;
      for (auto& item : layered_) {
        if (!item->read_layers(in_)) return false;
        item->keep(layout_.fields);
      }
    } else {
      pointwise_->first(rec);
      if (left_ > 1) dec_.start(in_);
    }
    return true;
  }

  bool healthy() const {
    if (layout_.layered) {
      return std::all_of(layered_.begin(), layered_.end(), [](const auto& i) { return i->ok(); });
    }
    return !dec_.overrun() && pointwise_->ok();
  }

  const Layout& layout_;
  bool parallel_;
  ByteInput in_;
  ArithmeticDecoder dec_;
  std::unique_ptr<PointwiseRecords> pointwise_;
  std::vector<std::unique_ptr<LayeredItem>> layered_;
  std::vector<std::pair<std::size_t, unsigned>> parts_;  // (item, part) of the layered items
  std::array<std::vector<LayeredPoint>, 2> points_;  // of this block and the next
  std::uint64_t left_ = 0;
  bool first_ = true;
};

}  // namespace

std::expected<std::vector<LazChunk>, std::string> read_chunk_table(std::string_view file, const Header& h, const LazDescription& d) {
  const std::uint64_t data_start = h.offset_to_points;
  if (file.size() < data_start + 8) return std::unexpected("the LAZ data is cut short");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  auto table_at = load_le<std::int64_t>(bytes + data_start);
  if (table_at <= static_cast<std::int64_t>(data_start) && file.size() >= 8) {
    table_at = load_le<std::int64_t>(bytes + file.size() - 8);
  }
  if (table_at <= static_cast<std::int64_t>(data_start) || static_cast<std::uint64_t>(table_at) + 8 > file.size()) {
    return std::unexpected("the LAZ chunk table is missing");
  }
  const auto table = static_cast<std::uint64_t>(table_at);
  const auto claimed = load_le<std::uint32_t>(bytes + table + 4);
  const bool variable = d.chunk_size == kVariableChunks;
  if (!variable && d.chunk_size == 0) return std::unexpected("the LAZ chunk size is 0");
  std::vector<Chunk> chunks;
  if (claimed == 0) return chunks;
  ArithmeticDecoder dec;
  dec.start(std::span<const std::uint8_t>(bytes + table + 8, file.size() - table - 8));
  IntegerDecompressor ic(32, 2);
  std::int32_t last_points = 0, last_bytes = 0;
  std::uint64_t at = data_start + 8;
  std::uint64_t points_left = h.point_count;
  // Every entry describes at least one byte before the table, so the walk is bounded by the file,
  // whatever the claimed count.
  for (std::uint32_t i = 0; i < claimed && points_left > 0; ++i) {
    Chunk c;
    if (variable) {
      last_points = ic.decompress(dec, last_points, 0);
      c.points = static_cast<std::uint32_t>(last_points);
    } else {
      c.points = d.chunk_size;
    }
    last_bytes = ic.decompress(dec, last_bytes, 1);
    c.bytes = static_cast<std::uint32_t>(last_bytes);
    c.offset = at;
    if (dec.overrun()) return std::unexpected("the LAZ chunk table is cut short");
    if (c.bytes == 0 || c.points == 0 || c.bytes > table - at) {
      return std::unexpected(fmt::format("the LAZ chunk table is corrupt at chunk {}", i));
    }
    c.points = std::min(c.points, points_left);
    points_left -= c.points;
    at += c.bytes;
    chunks.push_back(c);
  }
  return chunks;
}

std::vector<std::uint8_t> write_chunk_table(std::span<const LazChunk> chunks, bool variable) {
  std::vector<std::uint8_t> out(8, 0);
  const auto count = static_cast<std::uint32_t>(chunks.size());
  std::memcpy(out.data() + 4, &count, 4);
  ArithmeticEncoder enc;
  IntegerCompressor ic(32, 2);
  std::int32_t last_points = 0, last_bytes = 0;
  for (const LazChunk& c : chunks) {
    if (variable) {
      ic.compress(enc, last_points, static_cast<std::int32_t>(c.points), 0);
      last_points = static_cast<std::int32_t>(c.points);
    }
    ic.compress(enc, last_bytes, static_cast<std::int32_t>(c.bytes), 1);
    last_bytes = static_cast<std::int32_t>(c.bytes);
  }
  const std::vector<std::uint8_t> coded = enc.finish();
  out.insert(out.end(), coded.begin(), coded.end());
  return out;
}

namespace {

// A LAZ file whose chunks are copies of its first chunk's bytes: `copies` whole ones with the chunk
// size set to their point count, or with `cut` given, one a count there, each delivering that many
// of the chunk's records, listed in a chunk table of varying counts.
std::expected<std::string, std::string> first_chunk_copies(const std::string& path, unsigned copies,
                                                           std::span<const std::uint64_t> cut) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto header = read_header(*file);
  if (!header) return std::unexpected(header.error());
  const Vlr* record = nullptr;
  for (const Vlr& v : header->vlrs) {
    if (!v.extended && v.user_id == kLaszipUserId && v.record_id == kLaszipRecordId) record = &v;
  }
  if (record == nullptr) return std::unexpected("not a LAZ file");
  auto payload = read_vlr(*file, *record);
  if (!payload) return std::unexpected(payload.error());
  auto desc = parse_laszip_record(*payload, *header);
  if (!desc) return std::unexpected(desc.error());
  auto map = korvo::core::MappedFile::open(path);
  if (!map) return std::unexpected(map.error().message());
  auto chunks = read_chunk_table(map->bytes(), *header, *desc);
  if (!chunks) return std::unexpected(chunks.error());
  if (chunks->empty()) return std::unexpected("no chunks");
  const LazChunk first = chunks->front();
  const bool variable = !cut.empty();
  const std::vector<std::uint64_t> counts = variable ? std::vector<std::uint64_t>(cut.begin(), cut.end())
                                                     : std::vector<std::uint64_t>(copies, first.points);
  const std::string_view bytes = map->bytes();
  std::string out(bytes.substr(0, header->offset_to_points));
  std::uint64_t points = 0;
  for (const std::uint64_t c : counts) points += c;
  const auto put = [&](std::size_t at, auto v) { std::memcpy(out.data() + at, &v, sizeof v); };
  // The chunk size.
  put(record->data_offset + 12, variable ? kVariableChunks : static_cast<std::uint32_t>(first.points));
  put(107, static_cast<std::uint32_t>(points <= 0xFFFFFFFFu && header->point_format < 6 ? points : 0));
  if (header->version_minor >= 4 && header->header_size >= 375) {
    put(235, std::uint64_t{0});  // no EVLRs
    put(243, std::uint32_t{0});
    put(247, points);
  }
  std::vector<LazChunk> table;
  std::uint64_t at = header->offset_to_points + 8;
  for (const std::uint64_t c : counts) {
    table.push_back({at, first.bytes, c});
    at += first.bytes;
  }
  out.resize(header->offset_to_points + 8);
  put(header->offset_to_points, at);
  for (std::size_t i = 0; i < counts.size(); ++i) out.append(bytes.substr(first.offset, first.bytes));
  const std::vector<std::uint8_t> coded = write_chunk_table(table, variable);
  out.append(reinterpret_cast<const char*>(coded.data()), coded.size());
  return out;
}

}  // namespace

std::expected<std::string, std::string> repeat_first_chunk(const std::string& path, unsigned copies) {
  return first_chunk_copies(path, copies, {});
}

std::expected<std::string, std::string> cut_first_chunk(const std::string& path, std::span<const std::uint64_t> counts) {
  return first_chunk_copies(path, 0, counts);
}

namespace {

// A decoded chunk handed from a pool task to the reader.
// Bytes that are written before they are read, so never zeroed. Large buffers come in huge pages
// where the system allows them: a chunk's records (1.4 MB for 50,000 points of 28 bytes) are
// written once, right after they are allocated, and on a virtual machine each of their 4 KiB pages
// faulted in for about 13 us, a quarter of the time of decoding them, where a 2 MiB page takes
// about as long as a few small ones.
struct HugeFree {
  std::size_t bytes = 0;
  void operator()(std::uint8_t* p) const noexcept { korvo::core::huge_pages::deallocate(p, bytes); }
};
struct RecordBuffer {
  RecordBuffer() = default;
  RecordBuffer(RecordBuffer&& other) noexcept
      : data(std::move(other.data)), size(std::exchange(other.size, 0)), capacity(std::exchange(other.capacity, 0)) {}
  RecordBuffer& operator=(RecordBuffer&& other) noexcept {
    data = std::move(other.data);
    size = std::exchange(other.size, 0);
    capacity = std::exchange(other.capacity, 0);
    return *this;
  }
  std::unique_ptr<std::uint8_t[], HugeFree> data;
  std::size_t size = 0;
  void resize(std::size_t n) {
    if (n > capacity) {
      data.reset();
      data = std::unique_ptr<std::uint8_t[], HugeFree>(static_cast<std::uint8_t*>(korvo::core::huge_pages::allocate(n)), HugeFree{n});
      capacity = n;
    }
    size = n;
  }
  std::size_t capacity = 0;
};

struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  bool ok = true;
  RecordBuffer records;
};

class LazSource final : public RecordSource {
 public:
  // With `threads` 0 every chunk is decoded on the reading thread, as far as it is read.
  LazSource(korvo::core::MappedFile map, Layout layout, unsigned threads)
      : shared_(std::make_shared<Shared>(std::move(map), std::move(layout))),
        arena_(static_cast<int>(std::max(1u, threads)), 0), window_(threads == 0 ? 0 : threads + 2) {}

  ~LazSource() override {
    shared_->stop.store(true, std::memory_order_relaxed);
    std::unique_lock lock(shared_->tasks_mutex);
    shared_->tasks_done.wait(lock, [&] { return shared_->tasks == 0; });
  }

  std::expected<std::span<const std::uint8_t>, std::string> read(std::size_t n) override {
    const std::size_t rl = shared_->layout.record_length;
    out_.resize(n * rl);
    std::size_t filled = 0;
    std::uint8_t* out = out_.data.get();
    while (filled < n) {
      if (current_at_ == current_.size && !sequential_) {
        if (!advance()) break;
        if (!error_.empty()) return std::unexpected(error_);
        continue;
      }
      if (sequential_) {
        std::size_t done = 0;
        const bool ok = sequential_->next(n - filled, out + filled * rl, done);
        filled += done;
        if (!ok) return std::unexpected(corrupt(next_chunk_ - 1));
        if (sequential_->left() == 0) sequential_.reset();
        continue;
      }
      const std::size_t take = std::min((current_.size - current_at_) / rl, n - filled);
      std::memcpy(out + filled * rl, current_.data.get() + current_at_, take * rl);
      current_at_ += take * rl;
      filled += take;
    }
    return std::span<const std::uint8_t>(out, filled * rl);
  }

 private:
  struct Shared {
    Shared(korvo::core::MappedFile m, Layout l) : map(std::move(m)), layout(std::move(l)) {}
    korvo::core::MappedFile map;
    Layout layout;
    std::atomic<bool> stop{false};
    // Buffers of chunks already delivered, for the next chunks to decode into: a fresh buffer for
    // every chunk would be mapped in page by page again, and on virtual machines those page faults
    // cost a good part of the decoding. At most kSpares are kept, so memory stays with the window.
    static constexpr std::size_t kSpares = 2;
    std::mutex spare_mutex;
    std::vector<RecordBuffer> spares;
    RecordBuffer take_spare() {
      std::lock_guard lock(spare_mutex);
      if (spares.empty()) return {};
      RecordBuffer b = std::move(spares.back());
      spares.pop_back();
      return b;
    }
    void give_spare(RecordBuffer&& b) {
      if (!b.data) return;
      std::lock_guard lock(spare_mutex);
      if (spares.size() < kSpares) spares.push_back(std::move(b));
    }
    std::mutex tasks_mutex;
    std::condition_variable tasks_done;
    int tasks = 0;
  };

  static std::string corrupt(std::size_t chunk) { return fmt::format("LAZ chunk {} is corrupt or cut short", chunk); }

  std::span<const std::uint8_t> chunk_bytes(const Chunk& c) const {
    const std::string_view file = shared_->map.bytes();
    const std::uint64_t end = std::min<std::uint64_t>(file.size(), c.offset + c.bytes);
    const std::uint64_t start = std::min<std::uint64_t>(c.offset, end);
    return {reinterpret_cast<const std::uint8_t*>(file.data()) + start, static_cast<std::size_t>(end - start)};
  }

  // Starts pool tasks for the chunks ahead, up to the window.
  void fill_window() {
    const auto& chunks = shared_->layout.chunks;
    const std::uint64_t rl = shared_->layout.record_length;
    while (scheduled_ < chunks.size() && pending_.size() < window_ && chunks[scheduled_].points <= kParallelChunkPoints &&
           chunks[scheduled_].points * rl <= kParallelChunkBytes) {
      auto slot = std::make_shared<Slot>();
      pending_.push_back(slot);
      const Chunk c = chunks[scheduled_];
      const auto bytes = chunk_bytes(c);
      {
        std::lock_guard lock(shared_->tasks_mutex);
        ++shared_->tasks;
      }
      start_detached(arena_, [shared = shared_, slot, c, bytes] {
        bool ok = false;
        RecordBuffer records = shared->take_spare();
        if (!shared->stop.load(std::memory_order_relaxed)) {
          records.resize(static_cast<std::size_t>(c.points) * shared->layout.record_length);
          // The chunk's layers spread over the arena's threads when it has more than one.
          ChunkDecoder d(shared->layout, tbb::this_task_arena::max_concurrency() > 1);
          d.start(bytes, c.points);
          std::size_t done = 0;
          ok = d.next(static_cast<std::size_t>(c.points), records.data.get(), done) && done == c.points;
        }
        {
          std::lock_guard lock(slot->mutex);
          slot->records = std::move(records);
          slot->ok = ok;
          slot->done = true;
        }
        slot->ready.notify_all();
        std::lock_guard lock(shared->tasks_mutex);
        if (--shared->tasks == 0) shared->tasks_done.notify_all();
      });
      ++scheduled_;
    }
  }

  // Moves to the next chunk; false at the end.
  bool advance() {
    const auto& chunks = shared_->layout.chunks;
    current_.size = 0;
    current_at_ = 0;
    if (next_chunk_ >= chunks.size()) return false;
    if (pending_.empty()) {
      fill_window();
      if (pending_.empty()) {
        // A chunk too large to decode ahead: piece by piece, here.
        if (scheduled_ == next_chunk_) ++scheduled_;
        sequential_ = std::make_unique<ChunkDecoder>(shared_->layout);
        sequential_->start(chunk_bytes(chunks[next_chunk_]), chunks[next_chunk_].points);
        ++next_chunk_;
        return true;
      }
    }
    std::shared_ptr<Slot> slot = pending_.front();
    pending_.pop_front();
    {
      std::unique_lock lock(slot->mutex);
      slot->ready.wait(lock, [&] { return slot->done; });
    }
    if (!slot->ok) {
      error_ = corrupt(next_chunk_);
      return true;
    }
    std::swap(current_, slot->records);
    shared_->give_spare(std::move(slot->records));
    ++next_chunk_;
    fill_window();
    return true;
  }

  std::shared_ptr<Shared> shared_;
  tbb::task_arena arena_;
  std::size_t window_;
  std::deque<std::shared_ptr<Slot>> pending_;
  std::size_t scheduled_ = 0;
  std::size_t next_chunk_ = 0;
  RecordBuffer current_;
  std::size_t current_at_ = 0;
  std::unique_ptr<ChunkDecoder> sequential_;
  RecordBuffer out_;
  std::string error_;
};

}  // namespace

std::expected<std::unique_ptr<RecordSource>, std::string> open_laz(std::shared_ptr<ReadFile> file, const Header& header,
                                                                  unsigned threads, bool ahead, const std::string& path,
                                                                  std::uint32_t fields) {
  const Vlr* record = nullptr;
  for (const Vlr& v : header.vlrs) {
    if (!v.extended && v.user_id == kLaszipUserId && v.record_id == kLaszipRecordId) record = &v;
  }
  if (record == nullptr) return std::unexpected("compressed point data without a LASzip record");
  auto payload = read_vlr(*file, *record);
  if (!payload) return std::unexpected(payload.error());
  auto desc = parse_laszip_record(*payload, header);
  if (!desc) return std::unexpected(desc.error());
  auto map = korvo::core::MappedFile::open(path);
  if (!map) return std::unexpected(map.error().message());
  auto chunks = read_chunk_table(map->bytes(), header, *desc);
  if (!chunks) return std::unexpected(chunks.error());
  Layout layout;
  layout.layered = desc->compressor == 3;
  layout.items = desc->items;
  layout.record_length = header.record_length;
  layout.chunks = std::move(*chunks);
  layout.fields = fields;
  // The pool's workers: all but the calling thread's slot.
  const unsigned workers = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency() - 1));
  threads = threads == 0 ? workers : std::min(threads, workers);
  return std::make_unique<LazSource>(std::move(*map), std::move(layout), ahead ? threads : 0);
}

}  // namespace ostrel::scan_native::las
