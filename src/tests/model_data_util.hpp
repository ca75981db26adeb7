/*
 * Builds the input of the model data tests and takes their binary replies apart again. STEP text
 * made from a few DATA lines is either turned into a model in memory or written into a temporary
 * directory for commands that take a path. Replies are read front to back by a bounds-checked
 * cursor, and the store payload is parsed with it into plain structs that tests can search. The
 * cursor does not own the bytes, so a reply has to outlive its reader. A payload that is too short
 * or too long throws, which fails the test that parses it.
 */
#pragma once
// Helpers of the model data tests: small STEP files, temporary directories, and readers of the
// binary replies (written here from the byte layouts, independently of the writers).

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native_model/native_model.hpp"

namespace ostrel::testing {

// A whole STEP file around the DATA lines.
inline std::string step_file(std::string_view data, std::string_view schema = "IFC4") {
  std::string out =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
      "FILE_NAME('t.ifc','2024-01-01T00:00:00',(''),(''),'test','test','');\nFILE_SCHEMA(('";
  out += schema;
  out += "'));\nENDSEC;\nDATA;\n";
  // Goes in unchanged, so the caller ends the last line with a newline; otherwise `ENDSEC;` would
  // follow on the same line.
  out += data;
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

inline native_model::ModelRef model_of(std::string_view data) {
  return native_model::NativeModel::from_bytes(step_file(data));
}

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view tag) {
    static int counter = 0;
    // The tag, the process id and a counter make the name, for example `ostrel_fifo_4711_0`, so
    // test programs running side by side and several objects in one program do not share a
    // directory.
    path_ = std::filesystem::temp_directory_path() /
            ("ostrel_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // A run that ended early may have left a directory under a process id that is now in use
    // again.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The form with an error code does not throw, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view content) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Reads little-endian fields; throws when the payload ends early (a test failure).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <class T>
  T get() {
    if (at_ + sizeof(T) > bytes_.size()) throw std::out_of_range("payload ends early");
    T v;
    // Copied because fields are not aligned: a record's 64-bit offset follows a one-byte flag. The
    // bytes are taken in the machine's own order, which is the payload's only on a little-endian
    // machine.
    std::memcpy(&v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint32_t u32() { return get<std::uint32_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  double f64() { return get<double>(); }
  std::string bytes(std::size_t n) {
    if (at_ + n > bytes_.size()) throw std::out_of_range("payload ends early");
    std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return s;
  }
  std::string text() { return bytes(u32()); }
  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> out(u32());
    for (auto& id : out) id = u32();
    return out;
  }
  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct StoreRecord {
  std::uint32_t id;
  bool has_representation;
  std::uint64_t offset;
  std::uint32_t length;
  std::string type, global_id, name, description, object_type;
};

struct StoreEdge {
  std::uint32_t relating;
  std::uint8_t kind;
  std::uint32_t relationship;
  std::vector<std::uint32_t> related;
  friend bool operator==(const StoreEdge&, const StoreEdge&) = default;
};

struct Store {
  std::uint32_t version = 0;
  std::uint32_t project_id = 0;
  std::vector<StoreRecord> records;
  std::vector<StoreEdge> edges;
  std::map<std::string, std::vector<std::uint32_t>> groups;
  // Six elements so that the tag itself is the index; element 0 stays empty.
  std::map<std::uint32_t, std::vector<std::uint32_t>> maps[6];  // by tag 1..5
  std::string header;
  // Stays at -1 when the payload is parsed without its tail.
  double scale = -1;

  // The pointer goes into `records` and holds only until that vector changes; an unknown id gives
  // null.
  [[nodiscard]] const StoreRecord* record(std::uint32_t id) const {
    for (const auto& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  [[nodiscard]] std::vector<StoreEdge> edges_of(std::uint32_t relationship) const {
    std::vector<StoreEdge> out;
    for (const auto& e : edges) {
      if (e.relationship == relationship) out.push_back(e);
    }
    return out;
  }
};

// Parses a whole payload (with_tail: the header text and scale that get_native_store appends).
inline Store parse_store(std::span<const std::uint8_t> bytes, bool with_tail = true) {
  Reader r(bytes);
  Store s;
  if (r.bytes(4) != "QXVB") throw std::runtime_error("bad magic");
  s.version = r.u32();
  // The record count stands before the project id, so it is kept here until the records begin.
  const std::uint32_t records = r.u32();
  s.project_id = r.u32();
  for (std::uint32_t i = 0; i < records; ++i) {
    StoreRecord rec;
    rec.id = r.u32();
    rec.has_representation = r.u8() != 0;
    rec.offset = r.u64();
    rec.length = r.u32();
    rec.type = r.text();
    rec.global_id = r.text();
    rec.name = r.text();
    rec.description = r.text();
    rec.object_type = r.text();
    s.records.push_back(std::move(rec));
  }
  const std::uint32_t edges = r.u32();
  for (std::uint32_t i = 0; i < edges; ++i) {
    StoreEdge e;
    e.relating = r.u32();
    e.kind = r.u8();
    e.relationship = r.u32();
    e.related = r.ids();
    s.edges.push_back(std::move(e));
  }
  const std::uint32_t groups = r.u32();
  for (std::uint32_t i = 0; i < groups; ++i) {
    // Read into a variable first: in an assignment the right side is evaluated before the left, so
    // `s.groups[r.text()] = r.ids()` would read the ids before the keyword. The object id of the
    // maps below is read ahead for the same reason.
    std::string keyword = r.text();
    s.groups[keyword] = r.ids();
  }
  if (r.u8() != 5) throw std::runtime_error("map count");
  for (int tag = 1; tag <= 5; ++tag) {
    if (r.u8() != tag) throw std::runtime_error("map tag");
    const std::uint32_t entries = r.u32();
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint32_t object = r.u32();
      s.maps[tag][object] = r.ids();
    }
  }
  if (with_tail) {
    s.header = r.text();
    s.scale = r.f64();
  }
  // Catches a wrong `with_tail` as well: a payload that has the tail but is parsed without it ends
  // up here.
  if (!r.done()) throw std::runtime_error("trailing bytes");
  return s;
}

}  // namespace ostrel::testing
