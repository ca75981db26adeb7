/*
 * Collects triangle geometry per (model, express id) and serves clash requests from it as packed
 * binary replies. A model's meshes come from its complete shard cache when there is one, otherwise
 * from re-meshing the file; both routes give coordinates with the origin shift removed. Prepare
 * stores the gathered elements in a session under a new id, which the rule, size and release calls
 * look up in one shared table, while bounds and element triangles gather afresh and keep no
 * session. The table's lock covers the lookup or change of the map, and each session has its own
 * lock for the work on it.
 */
#include "clash/clash.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "geometry_stream/cache_entry.hpp"
#include "geometry_stream/detail.hpp"
#include "geometry_stream/shard.hpp"
#include "ifc_engine/run_sink.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "korvo/processing/process.hpp"
#include "lib/env.hpp"
#include "native_model/native_model.hpp"

namespace ostrel::clash {

namespace fs = std::filesystem;
namespace proc = korvo::processing;
using korvo::clash::session::ClashRecord;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Copied bytewise because the address need not be aligned for a 32-bit read; the value is taken in
// the host's byte order, as Writer writes it.
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  void u32(std::uint32_t v) { put(&v, 4); }
  void f32(float v) { put(&v, 4); }
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

bool auto_open_log() { return env_text("IFC_AUTO_OPEN").has_value(); }

// No include list gives no set, which lets everything through, while an empty list gives an empty
// set, which lets nothing through. The callers keep the two apart by passing a null pointer for
// the first.
std::optional<IncludeSet> include_set(const ClashModelInput& m) {
  if (!m.include) return std::nullopt;
  IncludeSet set;
  set.reserve(m.include->size());
  for (const std::uint32_t id : *m.include) set.insert(id);
  return set;
}

bool included(const IncludeSet* include, std::uint32_t id) {
  return include == nullptr || (!include->empty() && include->contains(id));
}

// Shards hold 32-bit floats, so the cached route subtracts the shift in 32 bits. The re-meshing
// route subtracts the 64-bit shift before it narrows the result.
std::array<float, 3> shift_f32(const ClashModelInput& m) {
  return {static_cast<float>(m.origin_shift[0]), static_cast<float>(m.origin_shift[1]),
          static_cast<float>(m.origin_shift[2])};
}

// Opens, maps and meshes the model, handing each mesh converted to the Y-up frame minus the origin
// shift (as 32-bit floats) to `take`.
std::optional<std::string> remesh(const ClashModelInput& model,
                                  const std::function<void(const proc::MeshData&, std::span<const float>)>& take) {
  const auto map_text = [](const korvo::core::MapError& e) {
    return (e.stage == korvo::core::MapError::Stage::Open ? "read error: " : "mmap error: ") + e.message();
  };
  if (auto regular = korvo::core::check_regular_file(model.path); !regular) return map_text(regular.error());
  auto mapped = korvo::core::MappedFile::open(model.path);
  if (!mapped) return map_text(mapped.error());
  proc::ProcessingRequest request = ifc_engine::run::shell_request(128, 2048, geometry_stream::native_detail());
  // Meshes arrive through the sink; a second copy in the result would only double the peak.
  request.keep_meshes = false;
  // Captures the mapping by reference, so mapped has to outlive the process() call below.
  request.drop_content_pages = [&mapped] { mapped->drop_resident_pages(); };
  const auto [sx, sy, sz] = model.origin_shift;
  // One buffer reused for each mesh: the span given to take holds good during that call and is
  // overwritten by the next mesh.
  std::vector<float> converted;
  ifc_engine::run::Sink sink(
      [&](std::span<const proc::MeshData> batch, std::size_t, std::size_t) {
        for (const proc::MeshData& m : batch) {
          converted.clear();
          const auto [ox, oy, oz] = m.origin;
          // The mesh's own origin is added in 64 bits, then the axes turn from Z-up to Y-up: (x,
          // y, z) becomes (x, z, -y), so (1, 2, 3) becomes (1, 3, -2). This is a rotation, not a
          // mirroring, so triangles keep their winding. The shift is already in the Y-up frame:
          // its second part is taken from z and its third from -y.
          for (std::size_t i = 0; i + 2 < m.positions.size(); i += 3) {
            const double x = static_cast<double>(m.positions[i]);
            const double y = static_cast<double>(m.positions[i + 1]);
            const double z = static_cast<double>(m.positions[i + 2]);
            converted.push_back(static_cast<float>(x + ox - sx));
            converted.push_back(static_cast<float>(z + oz - sy));
            converted.push_back(static_cast<float>(-(y + oy) - sz));
          }
          take(m, converted);
        }
      },
      nullptr);
  (void)proc::process(mapped->bytes(), std::move(request), sink);
  // A file cut short under the run read as zeros from the cut on: its meshes are not the model's.
  if (mapped->damaged()) return std::string(native_model::kDamagedText);
  return std::nullopt;
}

// The model's shard files when its complete cache entry exists.
std::optional<std::pair<fs::path, std::uint64_t>> cache_of(const ClashModelInput& model) {
  return geometry_stream::cached_shards(model.path);
}

}  // namespace

void ElementGeom::push_mesh(std::span<const float> pos, std::span<const std::uint32_t> idx,
                            const std::array<float, 3>& shift) {
  // Taken before the new vertices go in: a piece's indices count from its own first vertex, so
  // with 8 vertices present its index 0 becomes 8.
  const auto base = static_cast<std::uint32_t>(positions.size() / 3);
  // Leftover floats that make no whole vertex are dropped: 7 floats count as 6. The cache listing
  // rounds the same way, so the room it reserves fits.
  const std::size_t whole = pos.size() / 3 * 3;
  // Grown by doubling: an element that arrives in many pieces must not be copied once per piece.
  const auto grow = [](auto& v, std::size_t more) {
    // With 90 of 100 places used and 20 more to come this reserves max(110, 200) = 200. Reserving
    // just 110 could mean a reallocation for each further piece.
    if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
  };
  grow(positions, whole);
  for (std::size_t i = 0; i < whole; i += 3) {
    for (int k = 0; k < 3; ++k) {
      const float v = pos[i + k] - shift[k];
      min[k] = std::min(min[k], v);
      max[k] = std::max(max[k], v);
      positions.push_back(v);
    }
  }
  grow(indices, idx.size());
  for (const std::uint32_t i : idx) indices.push_back(base + i);
}

// Walks one shard buffer: a 32-byte header, 44-byte records, then pools of four-byte values. The
// spans given to fn point into that buffer, so they may be kept no longer than the buffer itself.
// False means a short buffer or a foreign header; fn has not been called in that case.
bool for_each_shard_mesh(std::span<const std::uint8_t> s, const std::function<void(const ShardMesh&)>& fn) {
  // The header fields read below end at byte 24. The full length, with the rest of the header, is
  // checked once the counts are known.
  if (s.size() < 24) return false;
  if (get_u32(s.data()) != geometry_stream::kShardMagic || get_u32(s.data() + 4) != geometry_stream::kShardVersion) {
    return false;
  }
  // In 64 bits: a damaged header's counts must not wrap into a length that passes.
  const std::uint64_t m = get_u32(s.data() + 8);
  const std::uint64_t p = get_u32(s.data() + 12);
  const std::uint64_t n = get_u32(s.data() + 16);
  const std::uint64_t ic = get_u32(s.data() + 20);
  // With 2 records, 24 positions, 24 values in the pool after them and 72 indices this is 32 + 88
  // + 480 = 600 bytes.
  const std::uint64_t need = 32 + 44 * m + 4 * (p + n + ic);
  if (s.size() < need) return false;
  const std::uint8_t* pos_pool = s.data() + 32 + 44 * m;
  // The second pool, n values long, is stepped over here: the indices start behind it.
  const std::uint8_t* idx_pool = pos_pool + 4 * (p + n);
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint8_t* rec = s.data() + 32 + 44 * j;
    const std::uint64_t po = get_u32(rec + 4);
    const std::uint64_t pc = get_u32(rec + 8);
    const std::uint64_t io = get_u32(rec + 20);
    const std::uint64_t icount = get_u32(rec + 24);
    // A record that points outside its pools is skipped by itself and the rest of the shard is
    // still read. The sums are 64-bit, so a large offset plus a large count cannot wrap round to a
    // small number.
    if (po + pc > p || io + icount > ic) continue;
    // The pools sit at multiples of four bytes from the start of the buffer.
    fn(ShardMesh{get_u32(rec),
                 std::span<const float>(reinterpret_cast<const float*>(pos_pool) + po, pc),
                 std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(idx_pool) + io, icount)});
  }
  return true;
}

namespace {

// A model's complete cache entry, mapped, with the meshes of every included element listed in
// shard and record order: the elements, their order and their pieces' order are those of reading
// the shards one after another.
struct CachedListing {
  // The listed meshes hold spans into these mappings, and pieces holds pointers into listed.
  // Moving the whole struct keeps those addresses valid, but changing maps or an inner vector of
  // listed afterwards would not.
  std::vector<korvo::core::MappedFile> maps;
  std::vector<std::vector<ShardMesh>> listed;  // per shard
  std::vector<ElementKey> keys;
  std::vector<std::vector<const ShardMesh*>> pieces;  // per element
  std::vector<std::pair<std::size_t, std::size_t>> sizes;  // per element: floats (whole vertices), indices

  // Whether a mapped file was cut short meanwhile (it reads zeros from the cut on).
  [[nodiscard]] bool damaged() const {
    for (const korvo::core::MappedFile& mapped : maps) {
      if (mapped.damaged()) return true;
    }
    return false;
  }
};

std::optional<CachedListing> list_cache(const ClashModelInput& model, std::uint32_t model_index,
                                        const IncludeSet* include) {
  const auto cached = cache_of(model);
  if (!cached) return std::nullopt;
  const auto& [dir, count] = *cached;
  // Mapped rather than read: a copy into a fresh buffer costs its zeroing and page faults twice
  // over, and the meshes are copied out once anyway. A shard file that cannot be opened sends the
  // whole model to re-meshing, with nothing kept.
  CachedListing out;
  out.maps.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const fs::path file = dir / geometry_stream::shard_file_name(k);
    // Leaving at the first bad shard drops the mappings opened so far and returns no partial
    // listing.
    if (!korvo::core::check_regular_file(file)) return std::nullopt;
    auto mapped = korvo::core::MappedFile::open(file);
    if (!mapped) return std::nullopt;
    out.maps.push_back(std::move(*mapped));
  }
  // Each shard's meshes listed on the pool, then placed in shard and record order.
  out.listed.resize(out.maps.size());
  // Worker k appends to listed[k] and to nothing else, so no lock is needed.
  korvo::processing::parallel_scan::pool_parallel_for(out.maps.size(), [&](std::size_t k) {
    const std::string_view text = out.maps[k].bytes();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    (void)for_each_shard_mesh(bytes, [&](const ShardMesh& mesh) {
      if (included(include, mesh.express_id)) out.listed[k].push_back(mesh);
    });
  });
  // Used just for its numbering: a key seen for the first time gets the next slot, a known key its
  // old one. This runs on one thread, because the order of first sight decides the order of the
  // elements.
  KeyedElements<std::uint8_t> order;
  for (const std::vector<ShardMesh>& shard : out.listed) {
    for (const ShardMesh& mesh : shard) {
      const std::size_t slot = order.slot(model_index, mesh.express_id);
      if (slot >= out.pieces.size()) {
        out.pieces.resize(slot + 1);
        out.sizes.resize(slot + 1);
      }
      out.pieces[slot].push_back(&mesh);
      // Summed up front so that each element can later be filled without a reallocation.
      out.sizes[slot].first += mesh.positions.size() / 3 * 3;
      out.sizes[slot].second += mesh.indices.size();
    }
  }
  out.keys = std::move(order.keys);
  return out;
}

}  // namespace

bool ingest_from_cache(AppHandle&, const ClashModelInput& model, std::uint32_t model_index, const IncludeSet* include,
                       Accumulator& acc) {
  auto listing = list_cache(model, model_index, include);
  if (!listing) return false;
  // Filled apart from acc, so that a shard found damaged after the copying leaves the caller's
  // data untouched and re-meshing can start from the same state.
  Accumulator own;
  // Creates the slots in listing order before the workers start: element e of the listing is then
  // own.elements[e], and no worker has to grow the shared vector.
  for (const ElementKey& key : listing->keys) (void)own.slot(key.first, key.second);
  // Every element filled on its own, with room for all its pieces made first.
  const auto shift = shift_f32(model);
  korvo::processing::parallel_scan::pool_parallel_for(listing->pieces.size(), [&](std::size_t e) {
    ElementGeom& g = own.elements[e];
    g.positions.reserve(listing->sizes[e].first);
    g.indices.reserve(listing->sizes[e].second);
    for (const ShardMesh* mesh : listing->pieces[e]) g.push_mesh(mesh->positions, mesh->indices, shift);
  });
  // Has to come after the copying, since the cut can happen while the workers read.
  if (listing->damaged()) return false;
  for (std::size_t e = 0; e < own.keys.size(); ++e) {
    ElementGeom& from = own.elements[e];
    ElementGeom& to = acc.entry(own.keys[e].first, own.keys[e].second);
    // An element that acc does not hold yet is moved over whole, bounds included. Otherwise its
    // pieces are appended, with a zero shift because the shift was removed during the first copy.
    if (to.positions.empty() && to.indices.empty()) {
      to = std::move(from);
      continue;
    }
    to.push_mesh(from.positions, from.indices, {0.0F, 0.0F, 0.0F});
  }
  return true;
}

// The shift passed on is zero because remesh has already removed it. A mesh lacking vertices or
// indices creates no entry here. On an error acc may hold part of the model.
std::optional<std::string> ingest_by_remesh(AppHandle&, const ClashModelInput& model, std::uint32_t model_index,
                                            const IncludeSet* include, Accumulator& acc) {
  return remesh(model, [&](const proc::MeshData& m, std::span<const float> converted) {
    if (m.positions.empty() || m.indices.empty()) return;
    if (!included(include, m.express_id)) return;
    acc.entry(model_index, m.express_id).push_mesh(converted, m.indices, {0.0F, 0.0F, 0.0F});
  });
}

namespace {

// The bounds half of push_mesh, with the same rule that an incomplete last vertex is left out, but
// without storing coordinates.
void widen(ElementBounds& b, std::span<const float> pos, const std::array<float, 3>& shift) {
  for (std::size_t i = 0; i + 2 < pos.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      const float v = pos[i + k] - shift[k];
      b.min[k] = std::min(b.min[k], v);
      b.max[k] = std::max(b.max[k], v);
    }
  }
}

}  // namespace

// Reads one shard at a time into a buffer and widens boxes straight from it, so no triangle data
// piles up for a model.
bool bounds_from_cache(AppHandle&, const ClashModelInput& model, std::uint32_t model_index, const IncludeSet* include,
                       BoundsAccumulator& acc) {
  const auto cached = cache_of(model);
  if (!cached) return false;
  const auto& [dir, count] = *cached;
  const auto shift = shift_f32(model);
  for (std::uint64_t k = 0; k < count; ++k) {
    auto bytes = geometry_stream::read_shard_file(dir, k);
    if (!bytes) return false;  // boxes widened so far stay: re-meshing only confirms them
    (void)for_each_shard_mesh(*bytes, [&](const ShardMesh& mesh) {
      if (!included(include, mesh.express_id)) return;
      ElementBounds& b = acc.entry(model_index, mesh.express_id);
      widen(b, mesh.positions, shift);
      // The entry is created even for a mesh without vertices; this flag keeps an element that has
      // no others out of the reply.
      if (!mesh.positions.empty()) b.nonempty = true;
    });
  }
  return true;
}

// Unlike ingest_by_remesh this takes a mesh that has vertices but no indices, since a box needs no
// triangles.
std::optional<std::string> bounds_by_remesh(AppHandle&, const ClashModelInput& model, std::uint32_t model_index,
                                            const IncludeSet* include, BoundsAccumulator& acc) {
  return remesh(model, [&](const proc::MeshData& m, std::span<const float> converted) {
    if (m.positions.empty()) return;
    if (!included(include, m.express_id)) return;
    ElementBounds& b = acc.entry(model_index, m.express_id);
    widen(b, converted, {0.0F, 0.0F, 0.0F});
    b.nonempty = true;
  });
}

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
SessionTable& sessions() {
  static SessionTable table;
  return table;
}

std::uint32_t next_session_id() {
  static std::atomic<std::uint32_t> next{1};
  // Relaxed order is enough: the counter just has to give out distinct numbers, and the session
  // itself is published under the table's lock.
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Two ids and six floats make 32 bytes, the figure the callers use when they reserve the reply.
void element_record(Writer& w, std::uint32_t model, std::uint32_t id, const std::array<float, 3>& min,
                    const std::array<float, 3>& max) {
  w.u32(model);
  w.u32(id);
  for (const float v : min) w.f32(v);
  for (const float v : max) w.f32(v);
}

}  // namespace

namespace {

using SessionElement = korvo::clash::session::Element;

// The session's elements of one model, appended with their keys; empty ones are counted, not kept.
struct Gathered {
  // Runs parallel to keys: the element at a position belongs to the key at the same position, so
  // both have to grow together.
  std::vector<SessionElement> elements;
  std::vector<ElementKey> keys;
  std::size_t dropped = 0;
};

// Straight from the mapped shards into the session's 64-bit vertices: the 32-bit value of each
// coordinate is the one the shard's float minus the shift gives, exactly as gathering it first
// would, without a 32-bit copy of the whole model in between. False (nothing appended) when a
// shard was cut short meanwhile.
bool gather_cached(const CachedListing& listing, const ClashModelInput& model, Gathered& out) {
  std::vector<std::size_t> kept;
  for (std::size_t e = 0; e < listing.sizes.size(); ++e) {
    // An element needs both a vertex and an index to be kept. That also means the bounds below,
    // which start inverted, are set by at least one vertex.
    if (listing.sizes[e].first > 0 && listing.sizes[e].second > 0) kept.push_back(e);
  }
  const std::size_t base = out.elements.size();
  // Sized before the workers start, so each of them fills its own element and the vector does not
  // move under them.
  out.elements.resize(base + kept.size());
  const auto shift = shift_f32(model);
  korvo::processing::parallel_scan::pool_parallel_for(kept.size(), [&](std::size_t k) {
    const std::size_t e = kept[k];
    SessionElement& el = out.elements[base + k];
    el.vertices.reserve(listing.sizes[e].first);
    el.indices.reserve(listing.sizes[e].second);
    std::array<float, 3> lo{ElementGeom::kFloatMax, ElementGeom::kFloatMax, ElementGeom::kFloatMax};
    std::array<float, 3> hi{-ElementGeom::kFloatMax, -ElementGeom::kFloatMax, -ElementGeom::kFloatMax};
    for (const ShardMesh* mesh : listing.pieces[e]) {
      // The vertices already present from earlier pieces, added to this piece's indices as
      // push_mesh does.
      const auto first = static_cast<std::uint32_t>(el.vertices.size() / 3);
      const std::size_t whole = mesh->positions.size() / 3 * 3;
      for (std::size_t i = 0; i < whole; i += 3) {
        for (int c = 0; c < 3; ++c) {
          const float v = mesh->positions[i + c] - shift[c];
          lo[c] = std::min(lo[c], v);
          hi[c] = std::max(hi[c], v);
          el.vertices.push_back(static_cast<double>(v));
        }
      }
      for (const std::uint32_t i : mesh->indices) el.indices.push_back(first + i);
    }
    for (int c = 0; c < 3; ++c) {
      el.bounds.min[c] = lo[c];
      el.bounds.max[c] = hi[c];
    }
  });
  if (listing.damaged()) {
    // The keys are not appended yet, so cutting the elements back leaves both lists as they were
    // for the re-meshing that follows.
    out.elements.resize(base);
    return false;
  }
  for (const std::size_t e : kept) out.keys.push_back(listing.keys[e]);
  out.dropped += listing.keys.size() - kept.size();
  return true;
}

// The elements gathered in 32 bits (a re-meshed model): vertices widened to 64 bits, indices taken
// over, on the pool (the order of the elements is fixed before).
void gather_accumulated(Accumulator& acc, Gathered& out) {
  std::vector<std::size_t> kept;
  for (std::size_t e = 0; e < acc.elements.size(); ++e) {
    const ElementGeom& g = acc.elements[e];
    if (!g.positions.empty() && !g.indices.empty()) kept.push_back(e);
  }
  const std::size_t base = out.elements.size();
  out.elements.resize(base + kept.size());
  korvo::processing::parallel_scan::pool_parallel_for(kept.size(), [&](std::size_t k) {
    ElementGeom& g = acc.elements[kept[k]];
    SessionElement& el = out.elements[base + k];
    // Widening a 32-bit float to 64 bits is exact, so the session works on the same coordinates
    // that were gathered.
    el.vertices.assign(g.positions.begin(), g.positions.end());
    el.indices = std::move(g.indices);
    el.indices.shrink_to_fit();  // the doubling's slack of an element gathered in pieces
    for (int i = 0; i < 3; ++i) {
      el.bounds.min[i] = g.min[i];
      el.bounds.max[i] = g.max[i];
    }
    g.positions = {};
    g.indices = {};
  });
  for (const std::size_t e : kept) out.keys.push_back(acc.keys[e]);
  out.dropped += acc.elements.size() - kept.size();
}

}  // namespace

std::expected<Bytes, std::string> native_clash_prepare(AppHandle& app, const std::vector<ClashModelInput>& models,
                                                       PrepareStats* stats) {
  const auto t0 = Clock::now();
  Gathered gathered;
  std::size_t remeshed = 0;
  // Models one after another, each element once under its (model, express id) key: the session's
  // order is the models' order, then each model's order of first sight.
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto set = include_set(models[i]);
    // Points into set, which therefore has to live until this model is done.
    const IncludeSet* include = set ? &*set : nullptr;
    const auto index = static_cast<std::uint32_t>(i);
    if (const auto listing = list_cache(models[i], index, include)) {
      // A cache damaged during gathering falls through to re-meshing just as a missing one does,
      // and is counted as re-meshed.
      if (gather_cached(*listing, models[i], gathered)) continue;
    }
    ++remeshed;
    // Made anew for each re-meshed model, so its 32-bit copy is gone before the next model starts.
    Accumulator acc;
    if (auto error = ingest_by_remesh(app, models[i], index, include, acc)) return std::unexpected(*error);
    gather_accumulated(acc, gathered);
  }
  const std::size_t kept = gathered.elements.size();
  std::uint64_t tris = 0;
  for (const SessionElement& e : gathered.elements) tris += e.indices.size() / 3;
  Writer w(16 + 32 * kept);
  w.u32(kPrepareMagic);
  w.u32(kReplyVersion);
  const std::size_t id_at = 8;
  // Holds the place of the session id at byte 8, behind the two words above. The id is drawn once
  // the session is ready and copied in further down.
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(kept));
  for (std::size_t e = 0; e < kept; ++e) {
    // The bounds were widened from 32-bit floats: narrowing them back is exact.
    const korvo::clash::Aabb& b = gathered.elements[e].bounds;
    element_record(w, gathered.keys[e].first, gathered.keys[e].second,
                   {static_cast<float>(b.min[0]), static_cast<float>(b.min[1]), static_cast<float>(b.min[2])},
                   {static_cast<float>(b.max[0]), static_cast<float>(b.max[1]), static_cast<float>(b.max[2])});
  }
  auto slot = std::make_shared<SessionSlot>();
  // The session takes the elements over here, so the triangle count and the element records had to
  // be worked out before.
  slot->session.adopt(std::move(gathered.elements));
  // An id is drawn and entered after the last step that can return an error, so a failed prepare
  // leaves no session behind.
  const std::uint32_t id = next_session_id();
  {
    SessionTable& table = sessions();
    std::lock_guard guard(table.lock);
    table.map[id] = slot;
  }
  Bytes reply = w.take();
  std::memcpy(reply.data() + id_at, &id, 4);
  const double ms = ms_since(t0);
  const std::size_t dropped = gathered.dropped;
  if (auto_open_log()) {
    std::fprintf(stderr, "[native-clash] prepare session=%u models=%zu remeshed=%zu elements=%zu dropped_empty=%zu "
                 "tris=%llu ms=%.0f\n",
                 id, models.size(), remeshed, kept, dropped, static_cast<unsigned long long>(tris), ms);
  }
  if (stats != nullptr) *stats = PrepareStats{id, models.size(), remeshed, kept, dropped, tris, ms};
  return reply;
}

std::expected<Bytes, std::string> native_clash_bounds(AppHandle& app, const std::vector<ClashModelInput>& models) {
  const auto t0 = Clock::now();
  BoundsAccumulator acc;
  std::size_t remeshed = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto set = include_set(models[i]);
    const IncludeSet* include = set ? &*set : nullptr;
    const auto index = static_cast<std::uint32_t>(i);
    // A failed cache read may already have widened some boxes; re-meshing goes on in the same
    // accumulator.
    if (!bounds_from_cache(app, models[i], index, include, acc)) {
      ++remeshed;
      if (auto error = bounds_by_remesh(app, models[i], index, include, acc)) return std::unexpected(*error);
    }
  }
  std::size_t listed = 0;
  // The count stands in the header ahead of the records, so it is needed before writing. An
  // element with vertices but no indices is listed here, though prepare would drop it.
  for (const ElementBounds& b : acc.elements) listed += b.nonempty ? 1 : 0;
  Writer w(16 + 32 * listed);
  w.u32(kBoundsMagic);
  w.u32(kReplyVersion);
  // Zero where prepare's reply has the session id; the rest of the layout is the same, so three
  // elements take 16 + 96 = 112 bytes.
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(listed));
  for (std::size_t e = 0; e < acc.elements.size(); ++e) {
    const ElementBounds& b = acc.elements[e];
    if (b.nonempty) element_record(w, acc.keys[e].first, acc.keys[e].second, b.min, b.max);
  }
  if (auto_open_log()) {
    std::fprintf(stderr, "[native-clash] bounds models=%zu remeshed=%zu elements=%zu ms=%.0f\n", models.size(),
                 remeshed, listed, ms_since(t0));
  }
  return w.take();
}

std::expected<Bytes, std::string> native_clash_run_rule(std::uint32_t session_id,
                                                        const std::vector<std::uint32_t>& group_a,
                                                        const std::vector<std::uint32_t>& group_b, std::uint8_t mode,
                                                        double tolerance, double clearance, bool report_touch,
                                                        korvo::clash::session::RuleStats* stats) {
  const auto t0 = Clock::now();
  std::shared_ptr<SessionSlot> slot;
  {
    SessionTable& table = sessions();
    // Held just long enough to copy the shared pointer. A long rule then blocks neither other
    // sessions nor a release, and the copy keeps the session alive if it is released meanwhile.
    std::lock_guard guard(table.lock);
    const auto it = table.map.find(session_id);
    if (it != table.map.end()) slot = it->second;
  }
  if (!slot) return std::unexpected("no clash session " + std::to_string(session_id));
  std::vector<ClashRecord> records;
  {
    // Rules on one session run one after another, while different sessions can run at the same
    // time.
    std::lock_guard guard(slot->lock);
    std::optional<std::span<const std::uint32_t>> b;
    // An empty second group is passed on as no group, not as a group with no members.
    if (!group_b.empty()) b = std::span<const std::uint32_t>(group_b);
    records =
        slot->session.run_rule_with_depth_floors(group_a, b, tolerance, clearance, mode, report_touch, stats).records;
  }
  // A record has 14 four-byte words: three integers, the distance, nine floats for the point and
  // the box, and the depth flag.
  Writer w(16 + 56 * records.size());
  w.u32(kRuleMagic);
  w.u32(kReplyVersion);
  // The count comes before the zero word here, while prepare and bounds write it last in the
  // header.
  w.u32(static_cast<std::uint32_t>(records.size()));
  w.u32(0);
  for (const ClashRecord& r : records) {
    w.u32(r.a);
    w.u32(r.b);
    w.u32(r.kind);
    w.f32(static_cast<float>(r.distance));
    for (const double v : r.point) w.f32(static_cast<float>(v));
    for (const double v : r.box_min) w.f32(static_cast<float>(v));
    for (const double v : r.box_max) w.f32(static_cast<float>(v));
    w.u32(r.depth_estimated ? 1 : 0);
  }
  if (auto_open_log()) {
    std::fprintf(stderr, "[native-clash] rule session=%u a=%zu b=%zu records=%zu ms=%.0f\n", session_id,
                 group_a.size(), group_b.size(), records.size(), ms_since(t0));
  }
  return w.take();
}

void native_clash_release(std::uint32_t session_id) {
  std::shared_ptr<SessionSlot> removed;
  {
    SessionTable& table = sessions();
    std::lock_guard guard(table.lock);
    const auto it = table.map.find(session_id);
    if (it != table.map.end()) {
      // Moved out so that a large session is destroyed after the table's lock is let go. An
      // unknown id is passed over in silence, so releasing twice does no harm.
      removed = std::move(it->second);
      table.map.erase(it);
    }
  }
  if (removed && auto_open_log()) std::fprintf(stderr, "[native-clash] released session=%u\n", session_id);
  // The session is freed here, or by the last rule still holding it.
}

std::optional<std::size_t> session_bytes(std::uint32_t session_id) {
  std::shared_ptr<SessionSlot> slot;
  {
    SessionTable& table = sessions();
    std::lock_guard guard(table.lock);
    const auto it = table.map.find(session_id);
    if (it == table.map.end()) return std::nullopt;
    slot = it->second;
  }
  // Waits for a rule running on this session to finish before measuring it.
  std::lock_guard guard(slot->lock);
  return slot->session.memory_bytes();
}

std::expected<Bytes, std::string> native_clash_element_triangles(AppHandle& app, const ClashModelInput& model) {
  // A missing list would mean every element of the model, so it is refused along with an empty
  // one.
  if (!model.include || model.include->empty()) {
    return std::unexpected(std::string("native_clash_element_triangles requires a non-empty `include`"));
  }
  const auto set = include_set(model);
  Accumulator acc;
  if (!ingest_from_cache(app, model, 0, &*set, acc)) {
    // The cache route leaves acc empty when it fails, so elements are not gathered twice.
    if (auto error = ingest_by_remesh(app, model, 0, &*set, acc)) return std::unexpected(*error);
  }
  Writer w(16 + 12 * acc.elements.size());
  w.u32(kTrianglesMagic);
  w.u32(kReplyVersion);
  w.u32(static_cast<std::uint32_t>(acc.elements.size()));
  w.u32(0);
  // The table gives float and index counts, not vertices and triangles: a cube of 8 shared
  // vertices is listed as 24 and 36. Requested ids that turned up no mesh have no row.
  for (std::size_t e = 0; e < acc.elements.size(); ++e) {
    w.u32(acc.keys[e].second);
    w.u32(static_cast<std::uint32_t>(acc.elements[e].positions.size()));
    w.u32(static_cast<std::uint32_t>(acc.elements[e].indices.size()));
  }
  // The coordinates of all elements come first, then the indices of all, both in table order, so a
  // reader finds an element by adding up the counts before it. Indices count from the element's
  // own first vertex.
  for (const ElementGeom& g : acc.elements) w.put(g.positions.data(), 4 * g.positions.size());
  for (const ElementGeom& g : acc.elements) w.put(g.indices.data(), 4 * g.indices.size());
  return w.take();
}

// ---- the dispatcher's handlers

namespace {

Reply reply_of(std::expected<Bytes, std::string> r) {
  if (!r) return Reply::fail(std::move(r.error()));
  return Reply::raw(std::move(*r));
}

}  // namespace

Reply cmd_native_clash_prepare(Call& call) {
  OSTREL_ARG(models, call.args.required<std::vector<ClashModelInput>>("models"));
  return reply_of(native_clash_prepare(call.app, models));
}

Reply cmd_native_clash_bounds(Call& call) {
  OSTREL_ARG(models, call.args.required<std::vector<ClashModelInput>>("models"));
  return reply_of(native_clash_bounds(call.app, models));
}

Reply cmd_native_clash_run_rule(Call& call) {
  OSTREL_ARG(session_id, call.args.required<std::uint32_t>("sessionId"));
  OSTREL_ARG(group_a, call.args.required<std::vector<std::uint32_t>>("groupA"));
  OSTREL_ARG(group_b, call.args.required<std::vector<std::uint32_t>>("groupB"));
  OSTREL_ARG(mode, call.args.required<std::uint8_t>("mode"));
  OSTREL_ARG(tolerance, call.args.required<double>("tolerance"));
  OSTREL_ARG(clearance, call.args.required<double>("clearance"));
  OSTREL_ARG(report_touch, call.args.required<bool>("reportTouch"));
  return reply_of(native_clash_run_rule(session_id, group_a, group_b, mode, tolerance, clearance, report_touch));
}

// Answers null for an unknown session as well, since the release reports no outcome.
Reply cmd_native_clash_release(Call& call) {
  OSTREL_ARG(session_id, call.args.required<std::uint32_t>("sessionId"));
  native_clash_release(session_id);
  return Reply::null();
}

Reply cmd_native_clash_element_triangles(Call& call) {
  OSTREL_ARG(model, call.args.required<ClashModelInput>("model"));
  return reply_of(native_clash_element_triangles(call.app, model));
}

}  // namespace ostrel::clash

namespace ostrel::detail {

// Accepts a model as an object or as an array in the order path, originShift, include. So
// ["a.ifc", null, [5]] means the default shift and element 5 alone. Just the path is required, and
// other keys of an object are not looked at.
std::expected<clash::ClashModelInput, std::string> ArgType<clash::ClashModelInput>::from(const ArgValue& place) {
  const json& v = place.json_value();
  clash::ClashModelInput out;
  const auto shift = [&](const ArgValue& p) -> std::optional<std::string> {
    auto s = decode<std::array<double, 3>>(p);
    if (!s) return s.error();
    out.origin_shift = *s;
    return std::nullopt;
  };
  const auto include = [&](const ArgValue& p) -> std::optional<std::string> {
    // Null leaves the list unset, which means no filter, whereas [] sets an empty list that
    // matches no element.
    if (p.json_value().is_null()) return std::nullopt;
    auto ids = decode<std::vector<std::uint32_t>>(p);
    if (!ids) return ids.error();
    out.include = std::move(*ids);
    return std::nullopt;
  };
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n == 0) return std::unexpected(std::string("invalid length 0, expected struct ClashModelInput with 3 elements"));
    // A shorter array is accepted, with the fields that are absent keeping their defaults.
    if (n > 3) {
      return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    auto path = ArgType<std::string>::from(v[0]);
    if (!path) return std::unexpected(path.error());
    out.path = std::move(*path);
    if (n >= 2 && !v[1].is_null()) {
      if (auto e = shift(place.element(1))) return std::unexpected(*e);
    }
    if (n >= 3) {
      if (auto e = include(place.element(2))) return std::unexpected(*e);
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + json_kind(v) + ", expected struct ClashModelInput");
  // A repeated key is an error rather than a choice between its values. This comes before the
  // fields are read, so it is reported ahead of a missing path.
  for (const char* key : {"path", "originShift", "include"}) {
    if (place.repeated(key)) return std::unexpected("duplicate field `" + std::string(key) + "`");
  }
  auto path = record_field(place, "path");
  if (!path) return std::unexpected(path.error());
  auto p = ArgType<std::string>::from(path->json_value());
  if (!p) return std::unexpected(p.error());
  out.path = std::move(*p);
  // The null test is made here because shift would try to decode a null as three numbers; include
  // deals with null itself.
  if (v.contains("originShift") && !v["originShift"].is_null()) {
    if (auto e = shift(place.member("originShift"))) return std::unexpected(*e);
  }
  if (v.contains("include")) {
    if (auto e = include(place.member("include"))) return std::unexpected(*e);
  }
  return out;
}

}  // namespace ostrel::detail
