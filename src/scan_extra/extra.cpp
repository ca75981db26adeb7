#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <korvo/core/mapped_file.hpp>

#include "lib/env.hpp"
#include "scan_extra/extra.hpp"
#include "scan_native/bytes.hpp"
#include "scan_native/pool.hpp"
#include "scan_native/text_number.hpp"

namespace ostrel::scan_native::extra {

namespace {

enum class Role : std::uint8_t { Ignore, X, Y, Z, Red, Green, Blue, Packed, Intensity, Class };

Role role_of(std::string_view name) {
  if (name == "x") return Role::X;
  if (name == "y") return Role::Y;
  if (name == "z") return Role::Z;
  if (name == "r" || name == "red") return Role::Red;
  if (name == "g" || name == "green") return Role::Green;
  if (name == "b" || name == "blue") return Role::Blue;
  if (name == "rgb" || name == "rgba") return Role::Packed;
  if (name == "intensity") return Role::Intensity;
  if (name == "class" || name == "classification") return Role::Class;
  return Role::Ignore;
}

// Saturating conversions as the record mapping needs them (NaN gives 0).
std::uint32_t sat_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}
std::uint16_t sat_u16(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return UINT16_MAX;
  return static_cast<std::uint16_t>(v);
}
std::uint8_t sat_u8(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255.0) return UINT8_MAX;
  return static_cast<std::uint8_t>(v);
}

// How a value's bytes are read, decided once per field.
enum class Load : std::uint8_t { F32, F64, I8, U8, I16, U16, I32, U32 };

Load load_of(std::uint32_t size, char kind) {
  if (kind == 'F') return size == 4 ? Load::F32 : Load::F64;
  switch (size) {
    case 1: return kind == 'I' ? Load::I8 : Load::U8;
    case 2: return kind == 'I' ? Load::I16 : Load::U16;
    default: return kind == 'I' ? Load::I32 : Load::U32;
  }
}

template <class T>
inline T load_as(const std::uint8_t* p, bool big) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if (big) v = std::byteswap(v);
  return v;
}

inline double load_value(const std::uint8_t* p, Load l, bool big) noexcept {
  switch (l) {
    case Load::F32: return static_cast<double>(std::bit_cast<float>(load_as<std::uint32_t>(p, big)));
    case Load::F64: return std::bit_cast<double>(load_as<std::uint64_t>(p, big));
    case Load::I8: return static_cast<double>(static_cast<std::int8_t>(p[0]));
    case Load::U8: return static_cast<double>(p[0]);
    case Load::I16: return static_cast<double>(static_cast<std::int16_t>(load_as<std::uint16_t>(p, big)));
    case Load::U16: return static_cast<double>(load_as<std::uint16_t>(p, big));
    case Load::I32: return static_cast<double>(static_cast<std::int32_t>(load_as<std::uint32_t>(p, big)));
    case Load::U32: return static_cast<double>(load_as<std::uint32_t>(p, big));
  }
  return 0;
}

struct FieldPlan {
  Role role = Role::Ignore;
  Load load = Load::F32;
  std::size_t offset = 0;  // in a record (field-major data: offset × N)
  std::uint32_t size = 0;
  char kind = 'F';
  double divisor = 1;  // colour channels
  bool raw_pattern = false;  // a 4-byte packed colour: its raw bytes
};

struct Layout {
  std::vector<FieldPlan> fields;  // all fields, in order
  std::size_t record_size = 0;
  std::size_t token_count = 0;  // sum of counts (ascii)
  std::vector<std::size_t> first_token;
  bool all_channels = false;  // a packed colour, or red, green and blue each
};

Layout layout_of(const ExtraPlan& plan) {
  Layout l;
  for (const Field& f : plan.fields) {
    FieldPlan fp;
    fp.role = role_of(f.name);
    fp.offset = l.record_size;
    fp.size = f.size;
    fp.kind = f.kind;
    fp.divisor = f.kind == 'F' ? 1.0 : f.size == 2 ? 65535.0 : 255.0;
    fp.raw_pattern = fp.role == Role::Packed && f.size == 4;
    fp.load = load_of(f.size, f.kind);
    l.fields.push_back(fp);
    l.first_token.push_back(l.token_count);
    l.record_size += static_cast<std::size_t>(f.size) * f.count;
    l.token_count += f.count;
  }
  const auto has = [&](Role r) { return std::any_of(l.fields.begin(), l.fields.end(), [&](const FieldPlan& f) { return f.role == r; }); };
  l.all_channels = has(Role::Packed) || (has(Role::Red) && has(Role::Green) && has(Role::Blue));
  return l;
}

// Applies one field's value (and its 32-bit pattern) to the record.
inline void apply(const FieldPlan& f, double value, std::uint32_t pattern, Record& r) {
  switch (f.role) {
    case Role::X: r.x = value; break;
    case Role::Y: r.y = value; break;
    case Role::Z: r.z = value; break;
    case Role::Red:
    case Role::Green:
    case Role::Blue: {
      const int ch = f.role == Role::Red ? 0 : f.role == Role::Green ? 1 : 2;
      r.color[ch] = std::clamp(static_cast<float>(value / f.divisor), 0.0f, 1.0f);
      r.has_color = true;
      break;
    }
    case Role::Packed:
      r.color = {static_cast<float>((pattern >> 16) & 0xFF) / 255.0f, static_cast<float>((pattern >> 8) & 0xFF) / 255.0f,
                 static_cast<float>(pattern & 0xFF) / 255.0f};
      r.has_color = true;
      break;
    case Role::Intensity: r.intensity = sat_u16(std::round(value)); break;
    case Role::Class: r.classification = sat_u8(value); break;
    case Role::Ignore: break;
  }
}

std::uint32_t pattern_of(const FieldPlan& f, double value) {
  return f.kind == 'F' ? std::bit_cast<std::uint32_t>(static_cast<float>(value)) : sat_u32(value);
}

// Reads field f of a record starting at p (binary data).
inline void read_binary_field(const FieldPlan& f, const std::uint8_t* p, bool big, Record& r) {
  const double value = load_value(p, f.load, big);
  std::uint32_t pattern = 0;
  if (f.role == Role::Packed) {
    if (f.raw_pattern) {
      std::memcpy(&pattern, p, 4);
      if (big) pattern = std::byteswap(pattern);
    } else {
      pattern = pattern_of(f, value);
    }
  }
  apply(f, value, pattern, r);
}

template <class OnRecord>
std::expected<void, std::string> walk(const ExtraPlan& plan, std::string_view file, const std::atomic<bool>& cancel,
                                      OnRecord&& on_record) {
  if (file.size() < plan.header_length) return std::unexpected("Truncated scan header");
  const std::string_view data = file.substr(plan.header_length);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const Layout l = layout_of(plan);
  const std::uint64_t n = plan.count;
  std::vector<const FieldPlan*> used;
  for (const FieldPlan& f : l.fields) {
    if (f.role != Role::Ignore) used.push_back(&f);
  }

  if (plan.encoding == Encoding::BinaryLittle || plan.encoding == Encoding::BinaryBig) {
    if (l.record_size != 0 && n > std::numeric_limits<std::uint64_t>::max() / l.record_size) {
      return std::unexpected("Scan size overflow");
    }
    if (data.size() < n * l.record_size) return std::unexpected("Truncated binary scan");
    const bool big = plan.encoding == Encoding::BinaryBig;
    for (std::uint64_t k = 0; k < n; ++k) {
      if (cancel.load(std::memory_order_relaxed)) return {};
      Record r;
      const std::uint8_t* rec = bytes + k * l.record_size;
      for (const FieldPlan* f : used) read_binary_field(*f, rec + f->offset, big, r);
      if (!on_record(k, r)) return {};
    }
    return {};
  }

  if (plan.encoding == Encoding::BinaryCompressed) {
    if (data.size() < 8) return std::unexpected("Truncated PCD compression header");
    std::uint32_t c = 0, u = 0;
    std::memcpy(&c, bytes, 4);
    std::memcpy(&u, bytes + 4, 4);
    const bool overflow = l.record_size != 0 && n > std::numeric_limits<std::uint64_t>::max() / l.record_size;
    // LZF turns at most 3 input bytes into 264 output bytes; a larger claim is refused before any
    // memory is set aside for it.
    if (overflow || u != n * l.record_size || static_cast<std::uint64_t>(u) > 88ull * c + 264) {
      return std::unexpected("Invalid PCD decompressed size");
    }
    if (data.size() - 8 < c) return std::unexpected("Truncated PCD compressed data");
    auto raw = lzf(std::span<const std::uint8_t>(bytes + 8, c), u, cancel);
    if (!raw) return std::unexpected(raw.error());
    const std::uint8_t* base = raw->data();
    for (std::uint64_t k = 0; k < n; ++k) {
      if (cancel.load(std::memory_order_relaxed)) return {};
      Record r;
      for (const FieldPlan* f : used) {
        // Field-major: all of a field's values follow each other.
        const std::size_t elem = static_cast<std::size_t>(f->size) * plan.fields[static_cast<std::size_t>(f - l.fields.data())].count;
        read_binary_field(*f, base + f->offset * n + k * elem, false, r);
      }
      if (!on_record(k, r)) return {};
    }
    return {};
  }

  // Ascii: one record per line that holds tokens.
  std::uint64_t k = 0;
  std::size_t at = 0;
  std::vector<std::string_view> toks;
  while (k < n) {
    if (cancel.load(std::memory_order_relaxed)) return {};
    if (at >= data.size()) return std::unexpected("Scan has fewer records than declared");
    const std::size_t nl = data.find('\n', at);
    const std::size_t stop = nl == std::string_view::npos ? data.size() : nl;
    const std::string_view line = data.substr(at, stop - at);
    at = stop + 1;
    if (!ostrel::valid_utf8(line)) return std::unexpected("Non-UTF8 scan record");
    toks.clear();
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t b = i;
      while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) toks.push_back(line.substr(b, i - b));
      if (toks.size() > l.token_count) break;
    }
    if (toks.empty()) continue;
    if (toks.size() < l.token_count) return std::unexpected("Truncated ASCII scan record");
    Record r;
    for (std::size_t f = 0; f < l.fields.size(); ++f) {
      const auto v = parse_decimal(toks[l.first_token[f]]);
      if (!v) return std::unexpected("Invalid ASCII scan number");
      apply(l.fields[f], *v, pattern_of(l.fields[f], *v), r);
    }
    if (!on_record(k, r)) return {};
    ++k;
  }
  return {};
}

// A block of records, field by field: the columns that the chunks are filled from.
struct Columns {
  std::size_t count = 0;
  bool color = false;  // the layout has a colour field: every record has colour
  std::vector<double> x, y, z;
  std::vector<float> r, g, b;
  std::vector<std::uint16_t> intensity;
  std::vector<std::uint8_t> cls;
  void reset(std::size_t n) {
    count = n;
    x.assign(n, 0), y.assign(n, 0), z.assign(n, 0);
    if (color) r.assign(n, 1), g.assign(n, 1), b.assign(n, 1);
    intensity.assign(n, 0);
    cls.assign(n, 0);
  }
};

constexpr std::size_t kBlockRecords = 4096;

// Calls f(k, value, pattern) for n values `step` bytes apart, the load chosen once.
template <class F>
void each_value(const FieldPlan& fp, const std::uint8_t* p, std::size_t step, std::size_t n, bool big, F&& f) {
  const auto run = [&](auto load) {
    for (std::size_t k = 0; k < n; ++k, p += step) {
      const double v = load(p);
      std::uint32_t pattern = 0;
      if (fp.role == Role::Packed) {
        if (fp.raw_pattern) pattern = load_as<std::uint32_t>(p, big);
        else pattern = pattern_of(fp, v);
      }
      f(k, v, pattern);
    }
  };
  switch (fp.load) {
    case Load::F32: run([&](const std::uint8_t* q) { return static_cast<double>(std::bit_cast<float>(load_as<std::uint32_t>(q, big))); }); break;
    case Load::F64: run([&](const std::uint8_t* q) { return std::bit_cast<double>(load_as<std::uint64_t>(q, big)); }); break;
    case Load::I8: run([](const std::uint8_t* q) { return static_cast<double>(static_cast<std::int8_t>(q[0])); }); break;
    case Load::U8: run([](const std::uint8_t* q) { return static_cast<double>(q[0]); }); break;
    case Load::I16: run([&](const std::uint8_t* q) { return static_cast<double>(static_cast<std::int16_t>(load_as<std::uint16_t>(q, big))); }); break;
    case Load::U16: run([&](const std::uint8_t* q) { return static_cast<double>(load_as<std::uint16_t>(q, big)); }); break;
    case Load::I32: run([&](const std::uint8_t* q) { return static_cast<double>(static_cast<std::int32_t>(load_as<std::uint32_t>(q, big))); }); break;
    case Load::U32: run([&](const std::uint8_t* q) { return static_cast<double>(load_as<std::uint32_t>(q, big)); }); break;
  }
}

// One field's values of a block into the columns, with the record mapping's rules.
void fill_column(const FieldPlan& f, const std::uint8_t* p, std::size_t step, bool big, Columns& c) {
  const std::size_t n = c.count;
  switch (f.role) {
    case Role::X: each_value(f, p, step, n, big, [&](std::size_t k, double v, std::uint32_t) { c.x[k] = v; }); break;
    case Role::Y: each_value(f, p, step, n, big, [&](std::size_t k, double v, std::uint32_t) { c.y[k] = v; }); break;
    case Role::Z: each_value(f, p, step, n, big, [&](std::size_t k, double v, std::uint32_t) { c.z[k] = v; }); break;
    case Role::Red:
    case Role::Green:
    case Role::Blue: {
      std::vector<float>& ch = f.role == Role::Red ? c.r : f.role == Role::Green ? c.g : c.b;
      each_value(f, p, step, n, big, [&](std::size_t k, double v, std::uint32_t) {
        ch[k] = std::clamp(static_cast<float>(v / f.divisor), 0.0f, 1.0f);
      });
      break;
    }
    case Role::Packed:
      each_value(f, p, step, n, big, [&](std::size_t k, double, std::uint32_t pattern) {
        c.r[k] = static_cast<float>((pattern >> 16) & 0xFF) / 255.0f;
        c.g[k] = static_cast<float>((pattern >> 8) & 0xFF) / 255.0f;
        c.b[k] = static_cast<float>(pattern & 0xFF) / 255.0f;
      });
      break;
    case Role::Intensity:
      each_value(f, p, step, n, big, [&](std::size_t k, double v, std::uint32_t) { c.intensity[k] = sat_u16(std::round(v)); });
      break;
    case Role::Class: each_value(f, p, step, n, big, [&](std::size_t k, double v, std::uint32_t) { c.cls[k] = sat_u8(v); }); break;
    case Role::Ignore: break;
  }
}

// Binary data as the fast decoder reads it: every field's values lie `step` bytes apart.
struct BinaryData {
  const std::uint8_t* base = nullptr;
  bool field_major = false;
  bool big = false;
  std::vector<std::uint8_t> raw;  // the decompressed data of binary_compressed
};

// Checks the data against the plan and, for binary_compressed, decompresses it. The texts are the
// record walk's.
std::expected<BinaryData, std::string> binary_data(const ExtraPlan& plan, const Layout& l, std::string_view file,
                                                  const std::atomic<bool>& cancel) {
  if (file.size() < plan.header_length) return std::unexpected("Truncated scan header");
  const std::string_view data = file.substr(plan.header_length);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::uint64_t n = plan.count;
  const bool overflow = l.record_size != 0 && n > std::numeric_limits<std::uint64_t>::max() / l.record_size;
  BinaryData d;
  d.base = bytes;
  if (plan.encoding == Encoding::BinaryCompressed) {
    if (data.size() < 8) return std::unexpected("Truncated PCD compression header");
    std::uint32_t cs = 0, u = 0;
    std::memcpy(&cs, bytes, 4);
    std::memcpy(&u, bytes + 4, 4);
    // LZF turns at most 3 input bytes into 264 output bytes; a larger claim is refused before any
    // memory is set aside for it.
    if (overflow || u != n * l.record_size || static_cast<std::uint64_t>(u) > 88ull * cs + 264) {
      return std::unexpected("Invalid PCD decompressed size");
    }
    if (data.size() - 8 < cs) return std::unexpected("Truncated PCD compressed data");
    auto out = lzf(std::span<const std::uint8_t>(bytes + 8, cs), u, cancel);
    if (!out) return std::unexpected(out.error());
    d.raw = std::move(*out);
    d.base = d.raw.data();
    d.field_major = true;
    return d;
  }
  if (overflow) return std::unexpected("Scan size overflow");
  if (data.size() < n * l.record_size) return std::unexpected("Truncated binary scan");
  d.big = plan.encoding == Encoding::BinaryBig;
  return d;
}

// The records of the data in blocks of columns: on_block(first record, columns) returns false to
// stop. Binary data is read field by field; ascii data goes through the record walk.
template <class OnBlock>
std::expected<void, std::string> walk_blocks(const ExtraPlan& plan, std::string_view file, const std::atomic<bool>& cancel,
                                             OnBlock&& on_block) {
  const Layout l = layout_of(plan);
  Columns c;
  c.color = std::any_of(l.fields.begin(), l.fields.end(), [](const FieldPlan& f) {
    return f.role == Role::Red || f.role == Role::Green || f.role == Role::Blue || f.role == Role::Packed;
  });
  const std::uint64_t n = plan.count;
  if (plan.encoding == Encoding::Ascii) {
    std::uint64_t first = 0;
    c.reset(kBlockRecords);
    std::size_t k = 0;
    bool stopped = false;
    auto walked = walk(plan, file, cancel, [&](std::uint64_t index, const Record& r) {
      if (k == 0) first = index;
      c.x[k] = r.x, c.y[k] = r.y, c.z[k] = r.z;
      if (c.color) c.r[k] = r.color[0], c.g[k] = r.color[1], c.b[k] = r.color[2];
      c.intensity[k] = r.intensity;
      c.cls[k] = r.classification;
      if (++k < kBlockRecords) return true;
      k = 0;
      if (!on_block(first, c)) {
        stopped = true;
        return false;
      }
      return true;
    });
    if (!walked) return walked;
    if (!stopped && k > 0 && !cancel.load(std::memory_order_relaxed)) {
      c.count = k;
      (void)on_block(first, c);
    }
    return {};
  }
  auto d = binary_data(plan, l, file, cancel);
  if (!d) return std::unexpected(std::move(d.error()));
  const std::uint8_t* base = d->base;
  const bool field_major = d->field_major;
  const bool big = d->big;
  for (std::uint64_t first = 0; first < n; first += kBlockRecords) {
    if (cancel.load(std::memory_order_relaxed)) return {};
    c.reset(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockRecords, n - first)));
    for (std::size_t i = 0; i < l.fields.size(); ++i) {
      const FieldPlan& f = l.fields[i];
      if (f.role == Role::Ignore) continue;
      if (field_major) {
        // All of a field's values follow each other.
        const std::size_t elem = static_cast<std::size_t>(f.size) * plan.fields[i].count;
        fill_column(f, base + f.offset * n + first * elem, elem, false, c);
      } else {
        fill_column(f, base + first * l.record_size + f.offset, l.record_size, big, c);
      }
    }
    if (!on_block(first, c)) return {};
  }
  return {};
}

// A value of type T stored at p, widened to double.
template <class T, bool Big>
inline double load_typed(const std::uint8_t* p) noexcept {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (Big && sizeof(U) > 1) u = std::byteswap(u);
  return static_cast<double>(std::bit_cast<T>(u));
}

// Calls fn.template operator()<T, Big>() with the value type of the load: the loops below are
// compiled once per type and byte order, with nothing decided per value.
template <class F>
void with_load(Load l, bool big, F&& fn) {
  const auto order = [&]<class T>() {
    if (big) fn.template operator()<T, true>();
    else fn.template operator()<T, false>();
  };
  switch (l) {
    case Load::F32: order.template operator()<float>(); break;
    case Load::F64: order.template operator()<double>(); break;
    case Load::I8: order.template operator()<std::int8_t>(); break;
    case Load::U8: order.template operator()<std::uint8_t>(); break;
    case Load::I16: order.template operator()<std::int16_t>(); break;
    case Load::U16: order.template operator()<std::uint16_t>(); break;
    case Load::I32: order.template operator()<std::int32_t>(); break;
    case Load::U32: order.template operator()<std::uint32_t>(); break;
  }
}

// Kept records decoded per piece on the pool: a piece is large enough to outweigh handing it over.
constexpr std::size_t kPiecePoints = 16'384;
// The most bytes of records read in at once: by the open pass, and by one piece of the decoder.
constexpr std::uint64_t kWindowBytes = 8u << 20;
constexpr std::uint64_t kPieceWindowBytes = 1u << 20;

// A one-byte colour channel's value (of type T, signed or not) for each of its 256 bit patterns, as
// the record mapping computes it: value / 255 clamped to 0..1 (the divisor of every 1-byte channel).
template <class T>
const std::array<float, 256>& byte_channel_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      const double v = static_cast<double>(std::bit_cast<T>(static_cast<std::uint8_t>(b)));
      t[b] = std::clamp(static_cast<float>(v / 255.0), 0.0f, 1.0f);
    }
    return t;
  }();
  return table;
}

// A packed colour's byte as a channel, as the record mapping computes it.
const std::array<float, 256>& packed_channel_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<float>(b) / 255.0f;
    return t;
  }();
  return table;
}

struct PieceOut {
  float* pos;
  float* col;  // or null
  std::uint16_t* intensity;
  std::uint8_t* cls;
  std::array<double, 3> lo, hi;
};

// Decodes kept records [j0, j0 + m) (record j·stride each) into the output arrays at their start,
// field by field, and the positions with their bounds last. The same mapping as the record walk.
// Record-major data is read from `rec0`, the first kept record's bytes; field-major data from `d`.
void decode_piece(const Layout& l, const ExtraPlan& plan, const BinaryData& d, const std::uint8_t* rec0, std::uint64_t j0,
                  std::size_t m, std::uint64_t stride, const std::array<double, 3>& origin, bool want_color, PieceOut& out) {
  thread_local std::vector<double> xyz;
  xyz.resize(3 * m);
  double* xs = xyz.data();
  double* ys = xs + m;
  double* zs = ys + m;
  // Every layout has x, y and z, and the intensity and class arrays exist only when their field
  // does: only colour channels can be missing (a file with red alone), and they default to full.
  if (want_color && !l.all_channels) std::fill(out.col, out.col + 3 * m, 1.0f);
  const std::uint64_t n = plan.count;
  for (std::size_t i = 0; i < l.fields.size(); ++i) {
    const FieldPlan& f = l.fields[i];
    if (f.role == Role::Ignore) continue;
    if ((f.role == Role::Red || f.role == Role::Green || f.role == Role::Blue || f.role == Role::Packed) && !want_color) continue;
    if (f.role == Role::Intensity && out.intensity == nullptr) continue;
    if (f.role == Role::Class && out.cls == nullptr) continue;
    const std::size_t elem = static_cast<std::size_t>(f.size) * plan.fields[i].count;
    // Kept records lie `kstep` bytes apart (unused, and possibly wrapped, when there is one).
    const std::uint8_t* p0 = d.field_major ? d.base + f.offset * n + j0 * stride * elem : rec0 + f.offset;
    const std::size_t kstep = static_cast<std::size_t>(stride * (d.field_major ? elem : l.record_size));
    with_load(f.load, d.big, [&]<class T, bool Big>() {
      const auto each = [&](auto&& put) {
        for (std::size_t k = 0; k < m; ++k) put(k, p0 + k * kstep);
      };
      switch (f.role) {
        case Role::X: each([&](std::size_t k, const std::uint8_t* p) { xs[k] = load_typed<T, Big>(p); }); break;
        case Role::Y: each([&](std::size_t k, const std::uint8_t* p) { ys[k] = load_typed<T, Big>(p); }); break;
        case Role::Z: each([&](std::size_t k, const std::uint8_t* p) { zs[k] = load_typed<T, Big>(p); }); break;
        case Role::Red:
        case Role::Green:
        case Role::Blue: {
          float* c = out.col + (f.role == Role::Red ? 0 : f.role == Role::Green ? 1 : 2);
          const double divisor = f.divisor;
          bool done = false;
          if constexpr (sizeof(T) == 1) {
            // A byte has 256 values: each looked up instead of divided.
            if (divisor == 255.0) {
              const std::array<float, 256>& table = byte_channel_table<T>();
              each([&](std::size_t k, const std::uint8_t* p) { c[3 * k] = table[*p]; });
              done = true;
            }
          }
          if (!done) {
            each([&](std::size_t k, const std::uint8_t* p) {
              c[3 * k] = std::clamp(static_cast<float>(load_typed<T, Big>(p) / divisor), 0.0f, 1.0f);
            });
          }
          break;
        }
        case Role::Packed: {
          const std::array<float, 256>& table = packed_channel_table();
          each([&](std::size_t k, const std::uint8_t* p) {
            std::uint32_t pattern;
            if (f.raw_pattern) pattern = load_as<std::uint32_t>(p, Big);
            else pattern = pattern_of(f, load_typed<T, Big>(p));
            float* c = out.col + 3 * k;
            c[0] = table[(pattern >> 16) & 0xFF];
            c[1] = table[(pattern >> 8) & 0xFF];
            c[2] = table[pattern & 0xFF];
          });
          break;
        }
        case Role::Intensity:
          each([&](std::size_t k, const std::uint8_t* p) { out.intensity[k] = sat_u16(std::round(load_typed<T, Big>(p))); });
          break;
        case Role::Class: each([&](std::size_t k, const std::uint8_t* p) { out.cls[k] = sat_u8(load_typed<T, Big>(p)); }); break;
        case Role::Ignore: break;
      }
    });
  }
  const auto [gx, gy, gz] = origin;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (std::size_t k = 0; k < m; ++k) {
    const double x = xs[k] - gx, y = ys[k] - gy, z = zs[k] - gz;
    out.pos[3 * k] = static_cast<float>(x);
    out.pos[3 * k + 1] = static_cast<float>(y);
    out.pos[3 * k + 2] = static_cast<float>(z);
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) continue;
    lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y), lo[2] = std::min(lo[2], z);
    hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y), hi[2] = std::max(hi[2], z);
  }
  out.lo = lo;
  out.hi = hi;
}

// A thread's buffer for the records it reads in, grown as needed and never cleared: every byte
// used is read from the file first.
std::uint8_t* record_buffer(std::size_t bytes) {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  thread_local std::size_t capacity = 0;
  if (bytes > capacity) {
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    capacity = bytes;
  }
  return buffer.get();
}

// Decodes the `m` kept records from kept index j0 of record-major data in the file into `out`,
// reading them in runs that fit a piece window. Each piece reads its own records, so that the
// copying-in is spread over the pool instead of going before it on one thread. The error is the
// read's text.
std::expected<void, std::string> decode_read_piece(const Layout& l, const ExtraPlan& plan, const BinaryData& d,
                                                   const ReadFile& source, std::uint64_t j0, std::size_t m,
                                                   std::uint64_t stride, const std::array<double, 3>& origin, bool want_color,
                                                   PieceOut& out) {
  const std::size_t rs = l.record_size;
  const std::uint64_t apart = stride * rs;  // kept records lie within the file, so no overflow
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (std::size_t r0 = 0; r0 < m;) {
    // As many kept records as fit the window (at least one).
    std::size_t rm = m - r0;
    if (rm > 1) rm = static_cast<std::size_t>(std::min<std::uint64_t>(rm, 1 + (kPieceWindowBytes > rs ? (kPieceWindowBytes - rs) / apart : 0)));
    const std::uint64_t first = (j0 + r0) * stride;
    const std::uint64_t bytes = (static_cast<std::uint64_t>(rm) - 1) * apart + rs;
    std::uint8_t* window = record_buffer(static_cast<std::size_t>(bytes));
    auto got = source.read_at(plan.header_length + first * rs, std::span(window, static_cast<std::size_t>(bytes)));
    if (!got) return std::unexpected(got.error());
    if (*got < bytes) return std::unexpected("the file was cut short while it was read");
    PieceOut run{out.pos + 3 * r0, out.col != nullptr ? out.col + 3 * r0 : nullptr,
                 out.intensity != nullptr ? out.intensity + r0 : nullptr, out.cls != nullptr ? out.cls + r0 : nullptr, {}, {}};
    decode_piece(l, plan, d, window, j0 + r0, rm, stride, origin, want_color, run);
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], run.lo[a]);
      hi[a] = std::max(hi[a], run.hi[a]);
    }
    r0 += rm;
  }
  out.lo = lo;
  out.hi = hi;
  return {};
}

// The decoder for binary data: each chunk's kept records decoded in pieces on the pool, straight
// into the chunk's reply layout.
std::expected<void, std::string> decode_binary(const ExtraPlan& plan, const DecodeContext& ctx,
                                               const korvo::core::MappedFile& mapped, bool& stopped) {
  const Layout l = layout_of(plan);
  auto data = binary_data(plan, l, mapped.bytes(), *ctx.cancel);
  if (!data) return std::unexpected(data.error());
  const Flags fl = flags_of(plan);
  const std::uint64_t kept = strided_count(plan.count, ctx.stride);
  const std::uint64_t stride = ctx.stride;
  const std::size_t rs = l.record_size;
  // Records read in instead of through the mapping: on a virtual machine, mapping a file in page
  // by page costs several times more than copying it in.
  std::optional<ReadFile> source;
  if (!data->field_major) {
    if (auto f = ReadFile::open(plan.path)) source.emplace(std::move(*f));
  }
  std::vector<PieceOut> pieces;
  std::vector<std::string> failures;
  for (std::uint64_t j = 0; j < kept;) {
    if (ctx.cancelled()) return {};
    const std::size_t m = ctx.reserve_for(kept - j);
    ChunkFiller chunk(m, fl.color, fl.intensity, fl.classification);
    const std::size_t count = (m + kPiecePoints - 1) / kPiecePoints;
    pieces.assign(count, PieceOut{});
    failures.assign(count, std::string());
    parallel_indices(count, [&](std::size_t p) {
      const std::size_t at = p * kPiecePoints;
      const std::size_t len = std::min(kPiecePoints, m - at);
      PieceOut& out = pieces[p];
      out.pos = chunk.positions() + 3 * at;
      out.col = fl.color ? chunk.colors() + 3 * at : nullptr;
      out.intensity = fl.intensity ? chunk.intensities() + at : nullptr;
      out.cls = fl.classification ? chunk.classes() + at : nullptr;
      if (source) {
        auto done = decode_read_piece(l, plan, *data, *source, j + at, len, stride, ctx.origin, fl.color, out);
        if (!done) failures[p] = std::move(done.error());
        return;
      }
      const std::uint8_t* r0 = data->field_major ? nullptr : data->base + (j + at) * stride * rs;
      decode_piece(l, plan, *data, r0, j + at, len, stride, ctx.origin, fl.color, out);
    });
    // The first failure in file order, as reading front to back would meet it.
    for (const std::string& f : failures) {
      if (!f.empty()) return std::unexpected(f);
    }
    for (std::size_t p = 0; p < count; ++p) {
      chunk.added(p + 1 < count ? kPiecePoints : m - p * kPiecePoints, pieces[p].lo, pieces[p].hi);
    }
    j += m;
    // A file cut short while mapped reads as zeros: a last chunk short of the chunk size is not
    // sent then.
    if (j == kept && m < ctx.points_per_chunk && mapped.damaged()) return std::unexpected("the file was cut short while it was read");
    if (!ctx.emit(chunk.take())) {
      stopped = true;
      return {};
    }
  }
  if (mapped.damaged()) return std::unexpected("the file was cut short while it was read");
  return {};
}

// The bounds of the records' finite x, y, z triples of record-major binary data, read from the file
// in windows and measured piece by piece on the pool (the open pass): the figures of the record
// walk, since a minimum or maximum does not depend on the order it is taken in.
std::expected<std::array<std::array<double, 3>, 2>, std::string> binary_bounds(const ExtraPlan& plan) {
  const Layout l = layout_of(plan);
  auto file = ReadFile::open(plan.path);
  if (!file) return std::unexpected(file.error());
  if (file->size() < plan.header_length) return std::unexpected("Truncated scan header");
  const std::uint64_t n = plan.count;
  const std::size_t rs = l.record_size;
  if (rs != 0 && n > std::numeric_limits<std::uint64_t>::max() / rs) return std::unexpected("Scan size overflow");
  if (file->size() - plan.header_length < n * rs) return std::unexpected("Truncated binary scan");
  file->advise_sequential();
  BinaryData d;
  d.big = plan.encoding == Encoding::BinaryBig;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<std::array<double, 3>, 2> box{{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}}};
  const std::uint64_t per_window = std::max<std::uint64_t>(1, kWindowBytes / std::max<std::size_t>(rs, 1));
  std::vector<std::uint8_t> window;
  std::vector<PieceOut> pieces;
  for (std::uint64_t first = 0; first < n; first += per_window) {
    const auto m = static_cast<std::size_t>(std::min(per_window, n - first));
    window.resize(m * rs);
    auto got = file->read_at(plan.header_length + first * rs, window);
    if (!got) return std::unexpected(got.error());
    if (*got < window.size()) return std::unexpected("the file was cut short while it was read");
    const std::size_t count = (m + kPiecePoints - 1) / kPiecePoints;
    pieces.assign(count, PieceOut{});
    parallel_indices(count, [&](std::size_t p) {
      const std::size_t at = p * kPiecePoints;
      const std::size_t len = std::min(kPiecePoints, m - at);
      thread_local std::vector<float> positions;
      positions.resize(3 * len);
      PieceOut& out = pieces[p];
      out.pos = positions.data();
      out.col = nullptr;
      out.intensity = nullptr;
      out.cls = nullptr;
      // Origin zero: the values themselves, as the record walk measures them.
      decode_piece(l, plan, d, window.data() + at * rs, first + at, len, 1, {0, 0, 0}, false, out);
    });
    for (const PieceOut& p : pieces) {
      for (int a = 0; a < 3; ++a) {
        box[0][a] = std::min(box[0][a], p.lo[a]);
        box[1][a] = std::max(box[1][a], p.hi[a]);
      }
    }
  }
  return box;
}

}  // namespace

double scalar(std::span<const std::uint8_t> bytes, char kind, bool big_endian) noexcept {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = big_endian ? bytes[n - 1 - i] : bytes[i];
    w |= static_cast<std::uint64_t>(b) << (8 * i);
  }
  if (kind == 'F') {
    if (n == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(w)));
    if (n == 8) return std::bit_cast<double>(w);
    return static_cast<double>(w);
  }
  if (kind == 'I') {
    switch (n) {
      case 1: return static_cast<double>(static_cast<std::int8_t>(w));
      case 2: return static_cast<double>(static_cast<std::int16_t>(w));
      case 4: return static_cast<double>(static_cast<std::int32_t>(w));
      case 8: return static_cast<double>(static_cast<std::int64_t>(w));
      default: return static_cast<double>(w);
    }
  }
  return static_cast<double>(w);
}

std::expected<std::vector<std::uint8_t>, std::string> lzf(std::span<const std::uint8_t> input, std::size_t expected_size,
                                                          const std::atomic<bool>& cancel) {
  std::vector<std::uint8_t> out;
  try {
    out.reserve(expected_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected("PCD decompression allocation failed");
  } catch (const std::length_error&) {
    return std::unexpected("PCD decompression allocation failed");
  }
  std::size_t i = 0;
  while (i < input.size()) {
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected("Scan loading cancelled");
    const unsigned c = input[i++];
    if (c < 32) {
      const std::size_t run = c + 1;
      if (out.size() + run > expected_size) return std::unexpected("PCD LZF output overflow");
      if (input.size() - i < run) return std::unexpected("Truncated PCD LZF literal");
      out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(i), input.begin() + static_cast<std::ptrdiff_t>(i + run));
      i += run;
      continue;
    }
    std::size_t len = c >> 5;
    if (len == 7) {
      if (i >= input.size()) return std::unexpected("Truncated PCD LZF length");
      len += input[i++];
    }
    if (i >= input.size()) return std::unexpected("Truncated PCD LZF offset");
    const std::size_t distance = ((c & 31u) << 8) + input[i++] + 1;
    if (distance > out.size() || out.size() + len + 2 > expected_size) return std::unexpected("Invalid PCD LZF back reference");
    // One byte at a time: an overlapping reference repeats its pattern.
    std::size_t from = out.size() - distance;
    for (std::size_t k = 0; k < len + 2; ++k) out.push_back(out[from++]);
  }
  if (out.size() != expected_size) return std::unexpected("Truncated PCD decompressed data");
  return out;
}

std::expected<void, std::string> check_layout(const ExtraPlan& plan) {
  const std::string bad = "Invalid scan point count or field layout";
  if (plan.count == 0 || plan.fields.empty()) return std::unexpected(bad);
  for (const Field& f : plan.fields) {
    if (f.count == 0 || f.count > kMaxFieldCount) return std::unexpected(bad);
    if (f.kind == 'F') {
      if (f.size != 4 && f.size != 8) return std::unexpected(bad);
    } else if (f.kind == 'I' || f.kind == 'U') {
      if (f.size != 1 && f.size != 2 && f.size != 4) return std::unexpected(bad);
    } else {
      return std::unexpected(bad);
    }
  }
  for (std::string_view axis : {"x", "y", "z"}) {
    if (std::none_of(plan.fields.begin(), plan.fields.end(), [&](const Field& f) { return f.name == axis; })) {
      return std::unexpected(fmt::format("Scan is missing {}", axis));
    }
  }
  return {};
}

Flags flags_of(const ExtraPlan& plan) {
  Flags fl;
  for (const Field& f : plan.fields) {
    fl.color = fl.color || f.name == "r" || f.name == "red" || f.name == "rgb" || f.name == "rgba";
    fl.intensity = fl.intensity || f.name == "intensity";
    fl.classification = fl.classification || f.name == "class" || f.name == "classification";
  }
  return fl;
}

std::expected<void, std::string> rows(const ExtraPlan& plan, std::string_view file, const std::atomic<bool>& cancel,
                                      const std::function<bool(std::uint64_t, const Record&)>& on_record) {
  return walk(plan, file, cancel, on_record);
}

std::expected<std::pair<ExtraPlan, OpenSummary>, std::string> open(const std::string& path, Container container,
                                                                  const std::array<double, 3>& origin) {
  auto plan = read_header(path, container);
  if (!plan) return std::unexpected(plan.error());
  if (auto ok = check_layout(*plan); !ok) return std::unexpected(ok.error());
  Chunk bounds;  // only its bounds are used
  if (plan->encoding == Encoding::BinaryLittle || plan->encoding == Encoding::BinaryBig) {
    auto box = binary_bounds(*plan);
    if (!box) return std::unexpected(box.error());
    bounds.bounds_min = (*box)[0];
    bounds.bounds_max = (*box)[1];
  } else {
    auto mapped = korvo::core::MappedFile::open(path);
    if (!mapped) return std::unexpected(mapped.error().message());
    const std::atomic<bool> never{false};
    auto walked = walk_blocks(*plan, mapped->bytes(), never, [&](std::uint64_t, const Columns& c) {
      for (std::size_t k = 0; k < c.count; ++k) bounds.widen(c.x[k], c.y[k], c.z[k]);
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (mapped->damaged()) return std::unexpected("the file was cut short while it was read");
  }
  const Flags fl = flags_of(*plan);
  OpenSummary s;
  s.count = plan->count;
  for (int a = 0; a < 3; ++a) {
    s.bbox_min[a] = bounds.bounds_min[a] - origin[a];
    s.bbox_max[a] = bounds.bounds_max[a] - origin[a];
  }
  s.has_color = fl.color;
  s.has_intensity = fl.intensity;
  s.has_classification = fl.classification;
  return std::pair{std::move(*plan), s};
}

std::expected<void, std::string> decode(const ExtraPlan& plan, const DecodeContext& ctx) {
  auto mapped = korvo::core::MappedFile::open(plan.path);
  if (!mapped) return std::unexpected(mapped.error().message());
  if (plan.encoding != Encoding::Ascii) {
    bool stopped = false;
    return decode_binary(plan, ctx, *mapped, stopped);
  }
  const Flags fl = flags_of(plan);
  const auto [gx, gy, gz] = ctx.origin;
  std::uint64_t left = strided_count(plan.count, ctx.stride);
  std::optional<ChunkFiller> chunk;
  chunk.emplace(ctx.reserve_for(left), fl.color, fl.intensity, fl.classification);
  bool stopped = false;
  std::uint64_t skip = 0;  // records until the next kept one (a countdown instead of a division)
  auto walked = walk_blocks(plan, mapped->bytes(), *ctx.cancel, [&](std::uint64_t, const Columns& c) {
    for (std::size_t k = 0; k < c.count; ++k) {
      if (skip != 0) {
        --skip;
        continue;
      }
      skip = ctx.stride - 1;
      if (chunk->full()) {
        // A file that holds more records than opening counted: the chunk grows by one more.
        if (!ctx.emit(chunk->take())) {
          stopped = true;
          return false;
        }
        chunk.emplace(std::max<std::size_t>(1, ctx.reserve_for(left)), fl.color, fl.intensity, fl.classification);
      }
      chunk->add(c.x[k] - gx, c.y[k] - gy, c.z[k] - gz);
      if (fl.color) {
        if (c.color) chunk->color(c.r[k], c.g[k], c.b[k]);
        else chunk->color(1.0f, 1.0f, 1.0f);
      }
      if (fl.intensity) chunk->intensity(c.intensity[k]);
      if (fl.classification) chunk->classification(c.cls[k]);
      if (left > 0) --left;
      if (chunk->size() < ctx.points_per_chunk) continue;
      if (!ctx.emit(chunk->take())) {
        stopped = true;
        return false;
      }
      chunk.emplace(ctx.reserve_for(left), fl.color, fl.intensity, fl.classification);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (stopped || ctx.cancelled()) return {};
  if (mapped->damaged()) return std::unexpected("the file was cut short while it was read");
  if (chunk->size() > 0) (void)ctx.emit(chunk->take());
  return {};
}

}  // namespace ostrel::scan_native::extra
