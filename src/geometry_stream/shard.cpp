/*
 * Turns a batch of pipeline meshes into packed shards and, when instancing is on, an instanced
 * blob beside them. pack_batch drives the work: collate_batch picks the repeated meshes that go to
 * the blob, the rest are grouped by element and colour, the groups are cut into shards by size,
 * and pack_groups writes each shard, on several threads if allowed. convert_mesh, merge_by_element
 * and pack_shard do the same conversion in separate steps, so a change to the layout, the axis
 * turn or the merge rule has to be made in both routes. write_shard stores a finished shard on
 * disk, and shard_length_from_header tells from the first bytes how long a shard must be.
 */
#include "geometry_stream/shard.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/env.hpp"

#include "korvo/core/id_hash.hpp"

namespace ostrel::geometry_stream {

namespace fs = std::filesystem;
namespace inst = korvo::geometry::instancing;

namespace {

// Words are copied into the shard just as they lie in memory, so on a big-endian machine the
// arrays would come out in the wrong byte order.
static_assert(std::endian::native == std::endian::little, "shards copy native 32-bit words");

// The copy goes through memcpy because the target is a plain byte buffer, where a direct 32-bit
// store would depend on alignment and aliasing.
void put_u32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

std::array<float, 4> rgba(const MeshData& m) { return {m.color.r, m.color.g, m.color.b, m.color.a}; }

// Colours are compared by their bits, not as floats. So 0.0 and -0.0 are different keys, and a NaN
// colour equals itself, which keeps equality in step with the hash.
struct MergeKey {
  std::uint32_t id;
  std::array<std::uint32_t, 4> bits;
  friend bool operator==(const MergeKey&, const MergeKey&) = default;
};

struct MergeKeyHash {
  std::size_t operator()(const MergeKey& k) const noexcept {
    // The id seeds the hash and each colour word is mixed in by xor and multiply, so the order of
    // the channels counts. The last shift folds high bits into the low ones, which may be the ones
    // that choose a bucket.
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ k.id;
    for (auto b : k.bits) h = (h ^ b) * 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

MergeKey key_of(const PackMesh& m) {
  MergeKey k{m.express_id, {}};
  for (int i = 0; i < 4; ++i) k.bits[i] = std::bit_cast<std::uint32_t>(m.colour[i]);
  return k;
}

// The source pointer leads into the mesh itself, so the batch has to outlive the ref.
// collate_batch keeps to this, as its refs end with the call.
inst::InstanceMeshRef ref_of(const MeshData& m) {
  inst::InstanceMeshRef r;
  r.positions = m.positions;
  r.normals = m.normals;
  r.indices = m.indices;
  r.origin = m.origin;
  r.source = m.frame ? &*m.frame : nullptr;
  r.colour = rgba(m);
  r.express_id = m.express_id;
  return r;
}

// One mesh of a packed batch: the batch meshes that merge_by_element would join into it, in order,
// and its pool sizes in words.
struct Group {
  std::uint32_t express_id = 0;
  std::array<float, 4> colour{};
  // Indices into the batch, ascending, because pack_batch adds them while scanning it from the
  // front.
  std::vector<std::size_t> members;
  // These sizes fix the length of the buffer and the offsets in the table, so they must equal
  // exactly what pack_groups writes for the members.
  std::uint64_t positions = 0, normals = 0, indices = 0;
};

// Writes the header and mesh table of a shard of `groups` and returns where its pools begin.
std::uint8_t* write_head(std::uint8_t* w, std::span<const Group> groups, std::uint32_t done, std::uint32_t total) {
  // The totals stand in the header, ahead of the table, so they are summed in a pass of their own.
  std::uint64_t p = 0, n = 0, i = 0;
  for (const auto& g : groups) {
    p += g.positions;
    n += g.normals;
    i += g.indices;
  }
  put_u32(w + 0, kShardMagic);
  put_u32(w + 4, kShardVersion);
  put_u32(w + 8, static_cast<std::uint32_t>(groups.size()));
  put_u32(w + 12, static_cast<std::uint32_t>(p));
  put_u32(w + 16, static_cast<std::uint32_t>(n));
  put_u32(w + 20, static_cast<std::uint32_t>(i));
  put_u32(w + 24, done);
  put_u32(w + 28, total);
  // Offsets count words inside their own pool, not bytes, and start at 0 in each shard. Two groups
  // with 9 and 12 position words get the offsets 0 and 9.
  std::uint32_t po = 0, no = 0, io = 0;
  std::uint8_t* rec = w + kShardHeaderBytes;
  for (const auto& g : groups) {
    const auto pc = static_cast<std::uint32_t>(g.positions);
    const auto nc = static_cast<std::uint32_t>(g.normals);
    const auto ic = static_cast<std::uint32_t>(g.indices);
    put_u32(rec + 0, g.express_id);
    put_u32(rec + 4, po);
    put_u32(rec + 8, pc);
    put_u32(rec + 12, no);
    put_u32(rec + 16, nc);
    put_u32(rec + 20, io);
    put_u32(rec + 24, ic);
    // The four colour floats take bytes 28 to 43 and so fill the record up to its 44 bytes.
    std::memcpy(rec + 28, g.colour.data(), 16);
    po += pc;
    no += nc;
    io += ic;
    rec += kShardRecordBytes;
  }
  return rec;
}

// The shard of `groups`, converted, merged and packed in one pass over the batch's meshes: the same
// bytes as pack_shard over merge_by_element over convert_mesh, without the copies in between (a
// large model's shards come to gigabytes, and every copy of them is time the pipeline waits).
Bytes pack_groups(std::span<const MeshData> meshes, std::span<const Group> groups, std::uint32_t done,
                  std::uint32_t total) {
  std::size_t words = 0;
  for (const auto& g : groups) words += g.positions + g.normals + g.indices;
  // One group with a single triangle has 9 position, 9 normal and 3 index words: 32 + 44 + 4 * 21
  // = 160 bytes.
  Bytes out(kShardHeaderBytes + kShardRecordBytes * groups.size() + 4 * words);
  auto* pool = reinterpret_cast<float*>(write_head(out.data(), groups, done, total));
  for (const auto& g : groups) {
    for (std::size_t k : g.members) {
      const MeshData& m = meshes[k];
      const auto [ox, oy, oz] = m.origin;
      const std::size_t pv = m.positions.size() / 3;
      for (std::size_t v = 0; v < pv; ++v, pool += 3) {
        // The origin is added in double and the sum is rounded to float once. A point (1, 2, 3)
        // with the origin (10, 20, 30) comes out as (11, 33, -22).
        const float* p = &m.positions[3 * v];
        pool[0] = static_cast<float>(static_cast<double>(p[0]) + ox);
        pool[1] = static_cast<float>(static_cast<double>(p[2]) + oz);
        pool[2] = -static_cast<float>(static_cast<double>(p[1]) + oy);
      }
    }
  }
  // Normals need a second walk over the groups because the positions of the whole shard come
  // before its first normal. They are directions, so they are turned but not moved by the origin.
  for (const auto& g : groups) {
    for (std::size_t k : g.members) {
      const MeshData& m = meshes[k];
      const std::size_t nv = m.normals.size() / 3;
      for (std::size_t v = 0; v < nv; ++v, pool += 3) {
        const float* n = &m.normals[3 * v];
        pool[0] = n[0];
        pool[1] = n[2];
        pool[2] = -n[1];
      }
    }
  }
  // The pointer has now passed both float pools and stands at the first index word.
  auto* index = reinterpret_cast<std::uint32_t*>(pool);
  for (const auto& g : groups) {
    std::uint32_t base = 0;  // vertices of the group's earlier members
    for (std::size_t k : g.members) {
      const MeshData& m = meshes[k];
      // Indices count from a mesh's own first vertex, so they are shifted past the earlier
      // members. With a first member of 4 vertices, index 2 of the second member becomes 6.
      for (std::uint32_t idx : m.indices) *index++ = idx + base;
      base += static_cast<std::uint32_t>(m.positions.size() / 3);
    }
  }
  return out;
}

}  // namespace

// Lays out the header, one record per mesh, then the positions of all meshes, their normals and
// their indices. The arrays are copied whole, without conversion. An empty list gives a shard of
// just the 32 header bytes.
Bytes pack_shard(std::span<const PackMesh> meshes, std::uint32_t done, std::uint32_t total) {
  std::uint64_t p = 0, n = 0, i = 0;
  for (const auto& m : meshes) {
    p += m.positions.size();
    n += m.normals.size();
    i += m.indices.size();
  }
  Bytes out(kShardHeaderBytes + kShardRecordBytes * meshes.size() + 4 * (p + n + i));
  std::uint8_t* w = out.data();
  put_u32(w + 0, kShardMagic);
  put_u32(w + 4, kShardVersion);
  put_u32(w + 8, static_cast<std::uint32_t>(meshes.size()));
  put_u32(w + 12, static_cast<std::uint32_t>(p));
  put_u32(w + 16, static_cast<std::uint32_t>(n));
  put_u32(w + 20, static_cast<std::uint32_t>(i));
  put_u32(w + 24, done);
  put_u32(w + 28, total);
  std::uint32_t po = 0, no = 0, io = 0;
  std::uint8_t* rec = w + kShardHeaderBytes;
  for (const auto& m : meshes) {
    const auto pc = static_cast<std::uint32_t>(m.positions.size());
    const auto nc = static_cast<std::uint32_t>(m.normals.size());
    const auto ic = static_cast<std::uint32_t>(m.indices.size());
    put_u32(rec + 0, m.express_id);
    put_u32(rec + 4, po);
    put_u32(rec + 8, pc);
    put_u32(rec + 12, no);
    put_u32(rec + 16, nc);
    put_u32(rec + 20, io);
    put_u32(rec + 24, ic);
    std::memcpy(rec + 28, m.colour.data(), 16);
    po += pc;
    no += nc;
    io += ic;
    rec += kShardRecordBytes;
  }
  std::uint8_t* pool = rec;
  for (const auto& m : meshes) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!m.positions.empty()) std::memcpy(pool, m.positions.data(), 4 * m.positions.size());
    pool += 4 * m.positions.size();
  }
  for (const auto& m : meshes) {
    if (!m.normals.empty()) std::memcpy(pool, m.normals.data(), 4 * m.normals.size());
    pool += 4 * m.normals.size();
  }
  for (const auto& m : meshes) {
    if (!m.indices.empty()) std::memcpy(pool, m.indices.data(), 4 * m.indices.size());
    pool += 4 * m.indices.size();
  }
  return out;
}

// Takes the list by value so that the first mesh of each key can be moved into the result; later
// ones with the same key are appended to it.
std::vector<PackMesh> merge_by_element(std::vector<PackMesh> meshes) {
  std::vector<PackMesh> out;
  out.reserve(meshes.size());
  std::unordered_map<MergeKey, std::size_t, MergeKeyHash> at;
  at.reserve(meshes.size());
  for (auto& m : meshes) {
    // The map holds the place in the result, which is where a new mesh is about to be pushed. The
    // key is built before the mesh is moved away.
    auto [it, fresh] = at.try_emplace(key_of(m), out.size());
    if (fresh) {
      out.push_back(std::move(m));
      continue;
    }
    PackMesh& into = out[it->second];
    // This has to be read before the positions are appended, or the new indices would be shifted
    // by the mesh's own vertices as well.
    const auto base = static_cast<std::uint32_t>(into.positions.size() / 3);
    into.positions.insert(into.positions.end(), m.positions.begin(), m.positions.end());
    into.normals.insert(into.normals.end(), m.normals.begin(), m.normals.end());
    into.indices.reserve(into.indices.size() + m.indices.size());
    for (std::uint32_t idx : m.indices) into.indices.push_back(idx + base);
  }
  return out;
}

// Works on whole vertices: floats left over after the last full triple are dropped, so 10 position
// values give 3 vertices.
PackMesh convert_mesh(const MeshData& mesh) {
  PackMesh out;
  const std::size_t pv = mesh.positions.size() / 3;
  out.positions.resize(pv * 3);
  const auto [ox, oy, oz] = mesh.origin;
  for (std::size_t v = 0; v < pv; ++v) {
    const float* p = &mesh.positions[3 * v];
    out.positions[3 * v] = static_cast<float>(static_cast<double>(p[0]) + ox);
    out.positions[3 * v + 1] = static_cast<float>(static_cast<double>(p[2]) + oz);
    out.positions[3 * v + 2] = -static_cast<float>(static_cast<double>(p[1]) + oy);
  }
  const std::size_t nv = mesh.normals.size() / 3;
  out.normals.resize(nv * 3);
  for (std::size_t v = 0; v < nv; ++v) {
    const float* n = &mesh.normals[3 * v];
    out.normals[3 * v] = n[0];
    out.normals[3 * v + 1] = n[2];
    out.normals[3 * v + 2] = -n[1];
  }
  // The axis turn is a pure rotation, not a mirroring, so triangles keep their winding and the
  // indices can be taken as they are.
  out.indices = mesh.indices;
  out.colour = rgba(mesh);
  out.express_id = mesh.express_id;
  return out;
}

std::optional<std::uint64_t> shard_length_from_header(std::span<const std::uint8_t> header) {
  if (header.size() < kShardHeaderBytes) return std::nullopt;
  if (get_u32(header.data()) != kShardMagic || get_u32(header.data() + 4) != kShardVersion) return std::nullopt;
  // The counts are widened to 64 bits before the arithmetic, so even the largest 32-bit counts
  // cannot wrap the length. Counts of 1 mesh, 9, 9 and 3 words give 160.
  const std::uint64_t n = get_u32(header.data() + 8);
  const std::uint64_t p = get_u32(header.data() + 12);
  const std::uint64_t nn = get_u32(header.data() + 16);
  const std::uint64_t i = get_u32(header.data() + 20);
  return kShardHeaderBytes + kShardRecordBytes * n + 4 * (p + nn + i);
}

std::string shard_file_name(std::uint64_t index) { return fmt::format("shard_{:05}.bin", index); }

std::error_code write_shard(const fs::path& dir, std::uint64_t index, std::span<const std::uint8_t> bytes) {
  const fs::path final_path = dir / shard_file_name(index);
  fs::path tmp = final_path;
  tmp += ".tmp";
  {
    // The inner block closes the file before the rename, since Windows commonly refuses to rename
    // an open one. The final name appears only after the write and the flush succeeded, so a
    // reader does not meet a half-written shard under it.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::make_error_code(std::errc::io_error);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::make_error_code(std::errc::io_error);
  }
  std::error_code ec;
  fs::rename(tmp, final_path, ec);
  return ec;
}

bool instancing_enabled() {
  static const bool flag = env_text("OSTREL_INSTANCING") == std::optional<std::string>("1");
  return flag;
}

// Compares vertex by vertex in list order, so the same shape with its vertices in another order
// does not count as a match. Both meshes are taken at absolute positions, origin included; two
// empty meshes match.
bool group_reconstructs(const MeshData& templ, const MeshData& occurrence, const inst::InstanceOccurrence& occ) {
  if (templ.positions.size() != occurrence.positions.size()) return false;
  if (templ.positions.empty()) return true;
  // A trailing partial vertex cannot be compared: such meshes never reconstruct.
  if (templ.positions.size() % 3 != 0) return false;
  // The transform is read row by row, with the translation in entries 3, 7 and 11.
  const auto& t = occ.transform;
  for (std::size_t i = 0; i + 2 < templ.positions.size(); i += 3) {
    const double px = static_cast<double>(templ.positions[i]) + templ.origin[0];
    const double py = static_cast<double>(templ.positions[i + 1]) + templ.origin[1];
    const double pz = static_cast<double>(templ.positions[i + 2]) + templ.origin[2];
    const double qx = double(t[0]) * px + double(t[1]) * py + double(t[2]) * pz + double(t[3]);
    const double qy = double(t[4]) * px + double(t[5]) * py + double(t[6]) * pz + double(t[7]);
    const double qz = double(t[8]) * px + double(t[9]) * py + double(t[10]) * pz + double(t[11]);
    const double rx = static_cast<double>(occurrence.positions[i]) + occurrence.origin[0];
    const double ry = static_cast<double>(occurrence.positions[i + 1]) + occurrence.origin[1];
    const double rz = static_cast<double>(occurrence.positions[i + 2]) + occurrence.origin[2];
    const double d = std::sqrt((qx - rx) * (qx - rx) + (qy - ry) * (qy - ry) + (qz - rz) * (qz - rz));
    // Written as a negated comparison so that a NaN distance also fails.
    if (!(d <= 0.001)) return false;
  }
  return true;
}

// Collates twice. The first pass proposes groups, each of which is checked against its real
// vertices; the second runs over the members of the accepted groups alone, so that the blob's
// indices fit the list it is encoded from.
std::optional<Collation> collate_batch(std::span<const MeshData> meshes, const std::array<double, 3>& origin) {
  std::vector<std::size_t> cand;  // batch index of each candidate
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const auto& m = meshes[i];
    // Candidates have vertices, role 0 and an alpha of at least 0.99; other meshes stay in the
    // flat shards.
    if (!m.positions.empty() && m.role == 0 && m.color.a >= 0.99F) cand.push_back(i);
  }
  if (cand.empty()) return std::nullopt;
  std::vector<inst::InstanceMeshRef> refs;
  refs.reserve(cand.size());
  for (std::size_t i : cand) refs.push_back(ref_of(meshes[i]));
  const inst::Collated first = inst::collate_refs(refs, 2, origin);
  if (first.templates.empty()) return std::nullopt;

  std::vector<bool> accepted(cand.size(), false);
  std::size_t rejected = 0;
  for (const auto& t : first.templates) {
    bool ok = true;
    for (const auto& occ : t.occurrences) {
      // The collation's indices count candidates, not batch meshes: with candidates 0, 3 and 5,
      // index 1 means batch mesh 3. The range checks come first because the lookups after them are
      // unchecked.
      if (t.template_index >= cand.size() || occ.mesh_index >= cand.size() ||
          !group_reconstructs(meshes[cand[t.template_index]], meshes[cand[occ.mesh_index]], occ)) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      ++rejected;
      continue;
    }
    // Runs once the whole group has passed, so a single bad occurrence keeps all of its group out.
    // Candidates the first pass left ungrouped are never marked and stay flat too.
    for (const auto& occ : t.occurrences) accepted[occ.mesh_index] = true;
  }
  if (rejected > 0 && env_text("IFC_AUTO_OPEN")) {
    std::fprintf(stderr,
                 "[native-geo] instancing: %zu/%zu group(s) rejected — their occurrences do not reconstruct "
                 "from their template; drawn flat instead\n",
                 rejected, first.templates.size());
  }
  std::vector<std::size_t> kept;  // batch indices of the accepted candidates, in candidate order
  std::vector<inst::InstanceMeshRef> kept_refs;
  for (std::size_t c = 0; c < cand.size(); ++c) {
    if (!accepted[c]) continue;
    kept.push_back(cand[c]);
    kept_refs.push_back(refs[c]);
  }
  if (kept.empty()) return std::nullopt;
  // From here on, mesh indices refer to the kept list, no longer to the candidates.
  const inst::Collated second = inst::collate_refs(kept_refs, 2, origin);
  if (second.templates.empty()) return std::nullopt;
  auto blob = inst::encode_refs(kept_refs, second);
  if (!blob) return std::nullopt;  // beyond the format's counts: everything stays flat

  Collation out;
  out.blob = std::move(*blob);
  out.templates = first.templates.size();
  out.rejected = rejected;
  // Exactly the meshes the blob draws leave the flat shard.
  std::vector<bool> drawn(kept.size(), false);
  for (const auto& t : second.templates) {
    for (const auto& occ : t.occurrences) {
      if (occ.mesh_index < kept.size()) drawn[occ.mesh_index] = true;
    }
  }
  // Kept meshes that the second pass leaves ungrouped are counted as drawn by the blob as well, so
  // they must not appear in a flat shard again.
  for (std::size_t s : second.singles) {
    if (s < kept.size()) drawn[s] = true;
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (drawn[k]) out.blob_meshes.push_back(kept[k]);
  }
  return out;
}

korvo::core::IdHashSet instanced_ids(std::span<const std::uint8_t> blob) {
  korvo::core::IdHashSet ids;
  auto decoded = inst::decode_instanced(blob);
  if (!decoded) return ids;
  for (const auto& r : decoded->instances) ids.insert(r.express_id);
  return ids;
}

// Works in four steps: lift out instanced meshes, group the rest, cut the groups into shards, pack
// the shards. The mesh, vertex and triangle counts cover the flat groups and leave out what the
// blob draws.
PackedBatch pack_batch(std::span<const MeshData> meshes, std::uint32_t done, std::uint32_t total, bool instancing,
                       const std::array<double, 3>& origin, std::size_t shard_bytes, const ShardHook& each,
                       unsigned threads) {
  PackedBatch out;
  std::vector<bool> skip(meshes.size(), false);
  if (instancing) {
    if (auto c = collate_batch(meshes, origin)) {
      // A blob the decoder refuses draws nothing: then every mesh stays flat.
      if (inst::decode_instanced(c->blob)) {
        for (std::size_t i : c->blob_meshes) skip[i] = true;
      }
      out.blob = std::move(c->blob);
    }
  }
  // The meshes merge_by_element joins, by element and colour in order of first appearance.
  std::vector<Group> groups;
  // The map only finds a group's index; the order of the output comes from the vector, so it does
  // not depend on hashing.
  std::unordered_map<MergeKey, std::size_t, MergeKeyHash> at;
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const MeshData& m = meshes[i];
    if (skip[i] || m.positions.empty()) continue;
    const std::array<float, 4> colour = rgba(m);
    MergeKey key{m.express_id, {}};
    for (int c = 0; c < 4; ++c) key.bits[c] = std::bit_cast<std::uint32_t>(colour[c]);
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{m.express_id, colour, {}, 0, 0, 0});
    Group& g = groups[it->second];
    g.members.push_back(i);
    // Rounds down to whole vertices, just as pack_groups does when writing: 10 floats count as 9.
    g.positions += 3 * (m.positions.size() / 3);
    g.normals += 3 * (m.normals.size() / 3);
    g.indices += m.indices.size();
  }
  if (!out.blob && groups.empty()) return out;
  for (const auto& g : groups) {
    out.vertices += g.positions / 3;
    out.triangles += g.indices / 3;
  }
  out.meshes = groups.size();
  // Every mesh with vertices went into the blob. A shard without meshes is still sent, because the
  // blob travels with the batch's first shard.
  if (groups.empty()) {
    out.shards.push_back(pack_shard({}, done, total));  // beside the blob
    if (each) out.hooked.push_back(each(0, out.shards.back()));
    return out;
  }
  // Shard k holds the groups [cuts[k], cuts[k + 1]).
  std::vector<std::size_t> cuts{0};
  std::size_t bytes = kShardHeaderBytes;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const Group& g = groups[k];
    const std::size_t size = kShardRecordBytes + 4 * (g.positions + g.normals + g.indices);
    // The first test keeps a shard from being empty, so an oversized group gets one of its own.
    // With a limit of 1000 and groups of 600, 300 and 200 bytes, the sum runs 632, 932, 1132: the
    // cut falls before the third, giving cuts 0, 2, 3.
    if (k > cuts.back() && bytes + size > shard_bytes) {
      cuts.push_back(k);
      bytes = kShardHeaderBytes;
    }
    bytes += size;
  }
  cuts.push_back(groups.size());
  const std::size_t count = cuts.size() - 1;
  // Sized before any thread starts, so each worker fills its own elements and nothing reallocates
  // under another.
  out.shards.resize(count);
  if (each) out.hooked.resize(count);
  // A large batch's shards are tens of megabytes each, and writing fresh memory is slow enough that
  // the pipeline, which waits for its sink, gains from packing them side by side.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter gives each shard index to one worker, and quick workers simply take more
    // shards.
    for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
      out.shards[k] = pack_groups(meshes, std::span(groups).subspan(cuts[k], cuts[k + 1] - cuts[k]), done, total);
      // With several threads the hook runs concurrently for different shards, so it has to cope
      // with that.
      if (each) out.hooked[k] = each(k, out.shards[k]);
    }
  };
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread works too: 8 threads and 3 shards make 2 helpers, while
  // a thread count of 0 or 1 makes none.
  for (std::size_t t = 1; t < std::min<std::size_t>(threads, count); ++t) helpers.emplace_back(work);
  work();
  // The helpers use this call's locals by reference, so they must end before it returns.
  for (auto& h : helpers) h.join();
  return out;
}

}  // namespace ostrel::geometry_stream
