#include "scan_native/las/laz_items.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>

#include "scan_native/bytes.hpp"

namespace ostrel::scan_native::las {

namespace {

#if defined(__x86_64__)
const bool kWideProcessor = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3") != 0;
}();
// The copy of a record loop for x86-64-v3 processors; the always-inlined steps of the decoder and
// the items are compiled into it for those.
#define OSTREL_LAZ_WIDE gnu::target("arch=x86-64-v3"), gnu::noinline
#else
const bool kWideProcessor = false;
#define OSTREL_LAZ_WIDE gnu::noinline
#endif
std::atomic<bool> wide_copies{kWideProcessor};

// Whether the record loops run their copies compiled for x86-64-v3 processors: the decoder's steps
// in fewer instructions there (a leading-zero count without the bit scan's correction, shifts by a
// count in any register, loads that swap bytes; callgrind on lone-star: record loop 535.9 M ->
// 510.8 M instructions, las_with_several_extra_byte_bloc's layers 1,610 M -> 1,564 M).
bool wide_decoding() noexcept { return wide_copies.load(std::memory_order_relaxed); }

}  // namespace

bool set_wide_decoding(bool on) noexcept {
  wide_copies.store(on && kWideProcessor, std::memory_order_relaxed);
  return wide_decoding();
}

namespace {

// Contexts of the point cores by return number r (rows: number of returns n). Files that number
// returns from 0, or mix r and n up, land in contexts of their own.
constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8}, {14, 0, 1, 3, 6, 10, 10, 9},   {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},   {11, 6, 7, 8, 9, 13, 13, 12},  {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15},
};
// How deep a return lies in its pulse (n - r, completed the same way).
constexpr std::uint8_t kReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2}, {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};
// The same for the 4-bit return fields of formats 6 to 10, in 6 and 8 contexts.
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};
constexpr std::uint8_t kReturnLevel8[16][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7},
    {2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7}, {3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7},
    {4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7}, {5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7},
    {6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7}, {7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7},
    {7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7}, {7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6},
    {7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5}, {7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4},
    {7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3}, {7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2},
    {7, 7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0},
};

template <class T>
void store(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof(T));
}

// A model created on its first use: a file touches few of the many it could. Models of more than
// 16 symbols have a table anyway, so they are made as models the decoder reads without asking.
template <std::uint32_t Symbols>
class LazyModels {
 public:
  using Model = std::conditional_t<(Symbols > 16), TabledSymbolModel, SymbolModel>;
  explicit LazyModels(std::size_t n) : models_(n) {}
  Model& operator[](std::size_t i) {
    auto& m = models_[i];
    if (!m) m.emplace(Symbols);
    return *m;
  }

 private:
  std::vector<std::optional<Model>> models_;
};

std::uint32_t zero_bit0(std::uint32_t v) { return v & 0xFFFFFFFEu; }

// --- GPS time: up to four interleaved sequences of times, each predicted by a multiple of its
// last difference. The two record families code the same idea with slightly different symbols.

struct GpsSequences {
  std::array<std::uint64_t, 4> times{};
  std::array<std::int32_t, 4> diffs{};
  std::array<std::int32_t, 4> extremes{};
  unsigned last = 0;
  unsigned next = 0;
};

constexpr std::int32_t kGpsMulti = 500;
constexpr std::int32_t kGpsMultiMinus = -10;
// A stream switches sequences at most once per record; more switches mean corrupt input.
constexpr int kGpsMaxSwitches = 4;

// The time difference for a decoded multiplier below the "full" codes: a correction of the last
// difference times a factor the multiplier gives, in a context it gives too (1 repeats the last
// difference). One correction step whatever the multiplier: each inlined copy lengthens the loop of
// records, which already outgrows the instruction cache. Inlined, as is every function here that
// takes the decoder, so that a run of records keeps it in registers.
template <class Decoder>
[[gnu::always_inline]] inline std::int32_t gps_multiplied_diff(GpsSequences& s, std::int32_t multi, IntegerDecompressor& ic, Decoder& dec) {
  std::int32_t& last_diff = s.diffs[s.last];
  std::int32_t& extreme = s.extremes[s.last];
  std::int32_t factor;
  unsigned context;
  // Whether the difference counts towards replacing the last one (the multipliers at the ends).
  bool extremal = false;
  if (multi == 1) {
    factor = 1, context = 1;
  } else if (multi == 0) {
    factor = 0, context = 7, extremal = true;
  } else if (multi < kGpsMulti) {
    factor = multi, context = multi < 10 ? 2 : 3;
  } else if (multi == kGpsMulti) {
    factor = kGpsMulti, context = 4, extremal = true;
  } else if (kGpsMulti - multi > kGpsMultiMinus) {
    factor = kGpsMulti - multi, context = 5;
  } else {
    factor = kGpsMultiMinus, context = 6, extremal = true;
  }
  const auto prediction = static_cast<std::int32_t>(static_cast<std::uint32_t>(factor) * static_cast<std::uint32_t>(last_diff));
  const std::int32_t d = ic.decompress(dec, prediction, context);
  if (multi == 1) {
    extreme = 0;
  } else if (extremal && ++extreme > 3) {
    last_diff = d, extreme = 0;
  }
  return d;
}

// A time that starts a new sequence: its high word predicted from the last sequence's, its low word raw.
template <class Decoder>
[[gnu::always_inline]] inline void gps_new_sequence(GpsSequences& s, IntegerDecompressor& ic, Decoder& dec) {
  s.next = (s.next + 1) & 3;
  const auto high = static_cast<std::uint32_t>(ic.decompress(dec, static_cast<std::int32_t>(s.times[s.last] >> 32), 8));
  s.times[s.next] = (static_cast<std::uint64_t>(high) << 32) | dec.read_int();
  s.last = s.next;
  s.diffs[s.last] = 0;
  s.extremes[s.last] = 0;
}

// --- Pointwise items (formats 0 to 5) ------------------------------------------------------------

class Point10 final : public PointwiseItem {
 public:
  static constexpr std::size_t kSize = 20;
  // The change bits, the return bits, the classification, the scan angle and the user data one
  // step each, the intensity, the source and x, y and z a correction each.
  static constexpr std::size_t kMaxSteps = 5 + 5 * IntegerDecompressor::kMaxSteps;

  Point10()
      : changed_(64), scan_angle_{TabledSymbolModel(256), TabledSymbolModel(256)}, bit_byte_(256), classification_(256),
        user_data_(256), ic_intensity_(16, 4), ic_source_(16, 1), ic_dx_(32, 2), ic_dy_(32, 22), ic_z_(32, 20) {}

  void first(const std::uint8_t* raw) override {
    f_.x = load_le<std::int32_t>(raw);
    f_.y = load_le<std::int32_t>(raw + 4);
    f_.z = load_le<std::int32_t>(raw + 8);
    f_.intensity = 0;  // the first record's intensity does not predict the next one
    f_.bits = raw[14];
    f_.cls = raw[15];
    f_.angle = raw[16];
    f_.user = raw[17];
    f_.source = load_le<std::uint16_t>(raw + 18);
  }

  void next(ArithmeticDecoder& dec, std::uint8_t* out) override { decode(dec, out); }

  template <class Decoder>
  [[gnu::always_inline]] void decode(Decoder& dec, std::uint8_t* out) noexcept {
    const std::uint32_t changed = dec.decode_symbol(changed_);
    if (changed & 32) f_.bits = static_cast<std::uint8_t>(dec.decode_symbol(bit_byte_[f_.bits]));
    const unsigned r = f_.bits & 7, n = (f_.bits >> 3) & 7;
    const unsigned m = kReturnMap[n][r], l = kReturnLevel[n][r];
    if (changed != 0) {
      if (changed & 16) {
        f_.intensity = static_cast<std::uint16_t>(ic_intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
        last_intensity_[m] = f_.intensity;
      } else {
        f_.intensity = last_intensity_[m];
      }
      if (changed & 8) f_.cls = static_cast<std::uint8_t>(dec.decode_symbol(classification_[f_.cls]));
      if (changed & 4) {
        const std::uint32_t d = dec.decode_symbol(scan_angle_[(f_.bits >> 6) & 1]);
        f_.angle = static_cast<std::uint8_t>(f_.angle + d);
      }
      if (changed & 2) f_.user = static_cast<std::uint8_t>(dec.decode_symbol(user_data_[f_.user]));
      if (changed & 1) f_.source = static_cast<std::uint16_t>(ic_source_.decompress(dec, f_.source, 0));
    }
    const std::int32_t dx = ic_dx_.decompress(dec, x_median_[m].get(), n == 1);
    f_.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(f_.x) + static_cast<std::uint32_t>(dx));
    x_median_[m].add(dx);
    std::uint32_t k = ic_dx_.k();
    const std::int32_t dy = ic_dy_.decompress(dec, y_median_[m].get(), (n == 1) + (k < 20 ? zero_bit0(k) : 20));
    f_.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(f_.y) + static_cast<std::uint32_t>(dy));
    y_median_[m].add(dy);
    k = (ic_dx_.k() + ic_dy_.k()) / 2;
    f_.z = ic_z_.decompress(dec, last_height_[l], (n == 1) + (k < 18 ? zero_bit0(k) : 18));
    last_height_[l] = f_.z;

    // The fields lie as the record has them: one copy of 20 bytes, where field by field it took a
    // load and a store each.
    std::memcpy(out, &f_, kSize);
  }

 private:
  // The last record's fields, laid out as the record is: without padding, in the record's order, so
  // the struct's bytes are those that storing each field at its place wrote.
  struct Fields {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t bits = 0, cls = 0, angle = 0, user = 0;
    std::uint16_t source = 0;
  };
  static_assert(sizeof(Fields) == kSize && offsetof(Fields, intensity) == 12 && offsetof(Fields, bits) == 14 &&
                offsetof(Fields, user) == 17 && offsetof(Fields, source) == 18);
  Fields f_;
  std::array<std::uint16_t, 16> last_intensity_{};
  std::array<StreamingMedian5, 16> x_median_{}, y_median_{};
  std::array<std::int32_t, 8> last_height_{};
  TabledSymbolModel changed_;
  TabledSymbolModel scan_angle_[2];
  LazyModels<256> bit_byte_, classification_, user_data_;
  IntegerDecompressor ic_intensity_, ic_source_, ic_dx_, ic_dy_, ic_z_;
};

class GpsTime11 final : public PointwiseItem {
 public:
  static constexpr std::size_t kSize = 8;
  // Up to four switches of sequence before the last one allowed, then a multiplier and a new
  // sequence: its high word a correction, its low word raw (two steps).
  static constexpr std::size_t kMaxSteps = kGpsMaxSwitches + 1 + IntegerDecompressor::kMaxSteps + 2;
  GpsTime11() : multi_(static_cast<std::uint32_t>(kGpsMulti - kGpsMultiMinus + 6)), zero_diff_(6), ic_(32, 9) {}

  void first(const std::uint8_t* raw) override { s_.times[0] = load_le<std::uint64_t>(raw); }

  void next(ArithmeticDecoder& dec, std::uint8_t* out) override { decode(dec, out); }

  template <class Decoder>
  [[gnu::always_inline]] void decode(Decoder& dec, std::uint8_t* out) noexcept {
    constexpr std::int32_t kUnchanged = kGpsMulti - kGpsMultiMinus + 1;
    constexpr std::int32_t kCodeFull = kGpsMulti - kGpsMultiMinus + 2;
    for (int switches = 0;; ++switches) {
      if (switches > kGpsMaxSwitches) {
        ok_ = false;
        break;
      }
      if (s_.diffs[s_.last] == 0) {
        const auto multi = static_cast<std::int32_t>(dec.decode_symbol(zero_diff_));
        if (multi == 1) {
          s_.diffs[s_.last] = ic_.decompress(dec, 0, 0);
          s_.times[s_.last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(s_.diffs[s_.last]));
          s_.extremes[s_.last] = 0;
        } else if (multi == 2) {
          gps_new_sequence(s_, ic_, dec);
        } else if (multi > 2) {
          s_.last = (s_.last + static_cast<unsigned>(multi) - 2) & 3;
          continue;
        }
        break;
      }
      const auto multi = static_cast<std::int32_t>(dec.decode_symbol(multi_));
      if (multi < kUnchanged) {
        const std::int32_t d = gps_multiplied_diff(s_, multi, ic_, dec);
        s_.times[s_.last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      } else if (multi == kCodeFull) {
        gps_new_sequence(s_, ic_, dec);
      } else if (multi > kCodeFull) {
        s_.last = (s_.last + static_cast<unsigned>(multi - kCodeFull)) & 3;
        continue;
      }
      break;
    }
    store(out, s_.times[s_.last]);
  }

  [[nodiscard]] bool ok() const override { return ok_; }

 private:
  GpsSequences s_;
  TabledSymbolModel multi_;
  SymbolModel zero_diff_;
  IntegerDecompressor ic_;
  bool ok_ = true;
};

struct Rgb {
  std::uint16_t r = 0, g = 0, b = 0;
};

Rgb load_rgb(const std::uint8_t* p) {
  return {load_le<std::uint16_t>(p), load_le<std::uint16_t>(p + 2), load_le<std::uint16_t>(p + 4)};
}

void store_rgb(std::uint8_t* p, const Rgb& c) {
  store(p, c.r);
  store(p + 2, c.g);
  store(p + 4, c.b);
}

std::uint8_t clamp_u8(std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Colour: which bytes changed, then each changed byte as a correction of a prediction that follows
// red's change.
struct RgbModels {
  TabledSymbolModel used{128};
  TabledSymbolModel low_r{256}, high_r{256}, low_g{256}, high_g{256}, low_b{256}, high_b{256};
};

// Which bytes changed, then one step for each of the six.
constexpr std::size_t kRgbMaxSteps = 7;
template <class Decoder>
[[gnu::always_inline]] inline Rgb decode_rgb(Decoder& dec, RgbModels& m, const Rgb& last) {
  const std::uint32_t sym = dec.decode_symbol(m.used);
  Rgb c;
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  if (sym & 1) c.r = static_cast<std::uint8_t>(dec.decode_symbol(m.low_r) + lo(last.r));
  else c.r = last.r & 0xFF;
  if (sym & 2) c.r |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(dec.decode_symbol(m.high_r) + hi(last.r)) << 8);
  else c.r |= last.r & 0xFF00;
  if (sym & 64) {
    std::int32_t diff = lo(c.r) - lo(last.r);
    if (sym & 4) c.g = static_cast<std::uint8_t>(dec.decode_symbol(m.low_g) + clamp_u8(diff + lo(last.g)));
    else c.g = last.g & 0xFF;
    if (sym & 16) {
      const std::uint32_t corr = dec.decode_symbol(m.low_b);
      diff = (diff + lo(c.g) - lo(last.g)) / 2;
      c.b = static_cast<std::uint8_t>(corr + clamp_u8(diff + lo(last.b)));
    } else {
      c.b = last.b & 0xFF;
    }
    diff = hi(c.r) - hi(last.r);
    if (sym & 8) {
      c.g |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(dec.decode_symbol(m.high_g) + clamp_u8(diff + hi(last.g))) << 8);
    } else {
      c.g |= last.g & 0xFF00;
    }
    if (sym & 32) {
      const std::uint32_t corr = dec.decode_symbol(m.high_b);
      diff = (diff + hi(c.g) - hi(last.g)) / 2;
      c.b |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(corr + clamp_u8(diff + hi(last.b))) << 8);
    } else {
      c.b |= last.b & 0xFF00;
    }
  } else {
    c.g = c.r;
    c.b = c.r;
  }
  return c;
}

class Rgb12 final : public PointwiseItem {
 public:
  static constexpr std::size_t kSize = 6;
  static constexpr std::size_t kMaxSteps = kRgbMaxSteps;
  void first(const std::uint8_t* raw) override { last_ = load_rgb(raw); }
  void next(ArithmeticDecoder& dec, std::uint8_t* out) override { decode(dec, out); }
  template <class Decoder>
  [[gnu::always_inline]] void decode(Decoder& dec, std::uint8_t* out) noexcept {
    last_ = decode_rgb(dec, models_, last_);
    store_rgb(out, last_);
  }

 private:
  Rgb last_;
  RgbModels models_;
};

class Bytes10 final : public PointwiseItem {
 public:
  explicit Bytes10(std::size_t n) : last_(n, 0) {
    models_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) models_.emplace_back(256);
  }
  void first(const std::uint8_t* raw) override { std::memcpy(last_.data(), raw, last_.size()); }
  void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
    for (std::size_t i = 0; i < last_.size(); ++i) last_[i] = static_cast<std::uint8_t>(last_[i] + dec.decode_symbol(models_[i]));
    std::memcpy(out, last_.data(), last_.size());
  }

 private:
  std::vector<std::uint8_t> last_;
  std::vector<TabledSymbolModel> models_;
};

// Wave packet descriptors: index, offset, size, return point and the direction, each predicted
// from the previous packet.
struct WavePacket {
  std::uint8_t index = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t return_point = 0, dx = 0, dy = 0, dz = 0;  // the f32 bits
};

WavePacket load_wave(const std::uint8_t* p) {
  return {p[0],
          load_le<std::uint64_t>(p + 1),
          load_le<std::uint32_t>(p + 9),
          load_le<std::uint32_t>(p + 13),
          load_le<std::uint32_t>(p + 17),
          load_le<std::uint32_t>(p + 21),
          load_le<std::uint32_t>(p + 25)};
}

void store_wave(std::uint8_t* p, const WavePacket& w) {
  p[0] = w.index;
  store(p + 1, w.offset);
  store(p + 9, w.size);
  store(p + 13, w.return_point);
  store(p + 17, w.dx);
  store(p + 21, w.dy);
  store(p + 25, w.dz);
}

class WaveDecoder {
 public:
  // The index and the kind of offset one step each, the offset a correction or raw (four steps),
  // then the size, the return point and the three directions a correction each.
  static constexpr std::size_t kMaxSteps = 2 + 5 * IntegerDecompressor::kMaxSteps + 4;
  WaveDecoder()
      : index_(256), offset_diff_{SymbolModel(4), SymbolModel(4), SymbolModel(4), SymbolModel(4)}, ic_offset_(32),
        ic_size_(32), ic_return_(32), ic_xyz_(32, 3) {}

  template <class Decoder>
  WavePacket decode(Decoder& dec, const WavePacket& last) {
    WavePacket w;
    w.index = static_cast<std::uint8_t>(dec.decode_symbol(index_));
    last_sym_ = std::min<std::uint32_t>(dec.decode_symbol(offset_diff_[last_sym_]), 3);
    switch (last_sym_) {
      case 0: w.offset = last.offset; break;
      case 1: w.offset = last.offset + last.size; break;
      case 2:
        last_offset_diff_ = ic_offset_.decompress(dec, last_offset_diff_, 0);
        w.offset = last.offset + static_cast<std::uint64_t>(static_cast<std::int64_t>(last_offset_diff_));
        break;
      default: w.offset = dec.read_int64(); break;
    }
    w.size = static_cast<std::uint32_t>(ic_size_.decompress(dec, static_cast<std::int32_t>(last.size), 0));
    w.return_point = static_cast<std::uint32_t>(ic_return_.decompress(dec, static_cast<std::int32_t>(last.return_point), 0));
    w.dx = static_cast<std::uint32_t>(ic_xyz_.decompress(dec, static_cast<std::int32_t>(last.dx), 0));
    w.dy = static_cast<std::uint32_t>(ic_xyz_.decompress(dec, static_cast<std::int32_t>(last.dy), 1));
    w.dz = static_cast<std::uint32_t>(ic_xyz_.decompress(dec, static_cast<std::int32_t>(last.dz), 2));
    return w;
  }

 private:
  TabledSymbolModel index_;
  SymbolModel offset_diff_[4];
  IntegerDecompressor ic_offset_, ic_size_, ic_return_, ic_xyz_;
  std::int32_t last_offset_diff_ = 0;
  std::uint32_t last_sym_ = 0;
};

class WavePacket13 final : public PointwiseItem {
 public:
  void first(const std::uint8_t* raw) override { last_ = load_wave(raw); }
  void next(ArithmeticDecoder& dec, std::uint8_t* out) override {
    last_ = decoder_.decode(dec, last_);
    store_wave(out, last_);
  }

 private:
  WavePacket last_;
  WaveDecoder decoder_;
};

// Any pointwise items, one call each per record.
class AnyRecords final : public PointwiseRecords {
 public:
  explicit AnyRecords(std::span<const LazItem> items) {
    for (const LazItem& item : items) {
      items_.push_back(make_pointwise_item(item));
      sizes_.push_back(item.size);
    }
  }
  [[nodiscard]] bool known() const {
    return std::all_of(items_.begin(), items_.end(), [](const auto& i) { return i != nullptr; });
  }
  void first(const std::uint8_t* raw) override {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      items_[i]->first(raw);
      raw += sizes_[i];
    }
  }
  void next(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t count, std::size_t stride) override {
    for (std::size_t r = 0; r < count; ++r, out += stride) {
      std::uint8_t* at = out;
      for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i]->next(dec, at);
        at += sizes_[i];
      }
    }
  }
  [[nodiscard]] bool ok() const override {
    return std::all_of(items_.begin(), items_.end(), [](const auto& i) { return i->ok(); });
  }

 private:
  std::vector<std::unique_ptr<PointwiseItem>> items_;
  std::vector<std::size_t> sizes_;
};

// The usual item sets (the point, then GPS time and colour as the format has them), decoded in
// one loop without a call per item. The loop works on a copy of the decoder: through a reference
// its registers would go back to memory at every count a model keeps (a 32-bit store the compiler
// cannot tell apart from them), and those round trips lie on the decoder's chain of dependences.
// Records of two chunks decoded by turns in one loop, each chunk with its own decoder, so that the
// two chains overlap on one thread, were no faster: the loop's code, 27 KB for a point and its
// time, grew past the instruction cache, and the two decoders' registers spilled (12% more
// instructions for lone-star's records).
template <class... Items>
class FixedRecords final : public PointwiseRecords {
 public:
  void first(const std::uint8_t* raw) override { first_items(raw, kIndices); }
  void next(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t count, std::size_t stride) override {
    if (wide_decoding()) next_wide(dec, out, count, stride);
    else run(dec, out, count, stride);
  }
  [[nodiscard]] bool ok() const override { return ok_items(kIndices); }

 private:
  [[gnu::always_inline]] void run(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t count, std::size_t stride) noexcept {
    ArithmeticDecoder d = dec;
    // The records in order, one after another: the place of the next follows from the last's.
    run_records<kMaxSteps>(d, count, [&](auto& step, std::size_t) __attribute__((always_inline)) {
      decode_items(step, out, kIndices);
      out += stride;
    });
    dec = d;
  }
  [[OSTREL_LAZ_WIDE]] void next_wide(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t count, std::size_t stride) noexcept {
    run(dec, out, count, stride);
  }
  static constexpr auto kIndices = std::index_sequence_for<Items...>{};
  static constexpr std::size_t kMaxSteps = (Items::kMaxSteps + ...);
  // Each item's place in the record.
  static constexpr std::array<std::size_t, sizeof...(Items)> kOffsets = [] {
    std::array<std::size_t, sizeof...(Items)> at{};
    const std::array<std::size_t, sizeof...(Items)> sizes{Items::kSize...};
    for (std::size_t i = 1; i < at.size(); ++i) at[i] = at[i - 1] + sizes[i - 1];
    return at;
  }();

  template <std::size_t... I>
  void first_items(const std::uint8_t* raw, std::index_sequence<I...>) {
    (std::get<I>(items_).first(raw + kOffsets[I]), ...);
  }
  template <class Decoder, std::size_t... I>
  [[gnu::always_inline]] void decode_items(Decoder& d, std::uint8_t* out, std::index_sequence<I...>) noexcept {
    (std::get<I>(items_).decode(d, out + kOffsets[I]), ...);
  }
  template <std::size_t... I>
  [[nodiscard]] bool ok_items(std::index_sequence<I...>) const {
    return (std::get<I>(items_).ok() && ...);
  }

  std::tuple<Items...> items_;
};

}  // namespace

std::unique_ptr<PointwiseRecords> make_pointwise_records(std::span<const LazItem> items) {
  const auto is = [&](std::initializer_list<LazItemType> types) {
    if (items.size() != types.size()) return false;
    std::size_t i = 0;
    for (const LazItemType t : types) {
      if (items[i].type != t || make_pointwise_item(items[i]) == nullptr) return false;
      ++i;
    }
    return true;
  };
  using T = LazItemType;
  if (is({T::Point10})) return std::make_unique<FixedRecords<Point10>>();
  if (is({T::Point10, T::GpsTime11})) return std::make_unique<FixedRecords<Point10, GpsTime11>>();
  if (is({T::Point10, T::Rgb12})) return std::make_unique<FixedRecords<Point10, Rgb12>>();
  if (is({T::Point10, T::GpsTime11, T::Rgb12})) return std::make_unique<FixedRecords<Point10, GpsTime11, Rgb12>>();
  auto any = std::make_unique<AnyRecords>(items);
  if (!any->known()) return nullptr;
  return any;
}

bool take_layer(ByteInput& in, std::uint32_t size, ArithmeticDecoder& dec, bool& present) {
  present = false;
  if (size == 0) return true;
  if (in.left() < size) return false;
  dec.start(std::span<const std::uint8_t>(in.position(), size));
  in.skip(size);
  present = true;
  return true;
}

namespace {

// --- Layered items (formats 6 to 10) -------------------------------------------------------------

struct Point14State {
  std::int32_t x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0, scan_angle = 0, source = 0;
  std::uint8_t returns = 0;  // return number (low 4 bits), number of returns (high 4 bits)
  std::uint8_t flags = 0;    // classification flags, scanner channel, scan direction, edge
  std::uint8_t classification = 0, user = 0;
  std::uint64_t gps = 0;

  [[nodiscard]] unsigned channel() const { return (flags >> 4) & 3; }

  static Point14State load(const std::uint8_t* p) {
    Point14State s;
    s.x = load_le<std::int32_t>(p);
    s.y = load_le<std::int32_t>(p + 4);
    s.z = load_le<std::int32_t>(p + 8);
    s.intensity = load_le<std::uint16_t>(p + 12);
    s.returns = p[14];
    s.flags = p[15];
    s.classification = p[16];
    s.user = p[17];
    s.scan_angle = load_le<std::uint16_t>(p + 18);
    s.source = load_le<std::uint16_t>(p + 20);
    s.gps = load_le<std::uint64_t>(p + 22);
    return s;
  }
};

// The point item's first layer (x, y and the returns, with the change bits and the scanner
// channel) for one channel: what it predicts from and its models.
struct XyContext {
  // From the first record, or (a channel used for the first time) from the last point of the
  // channel the point left.
  XyContext(std::int32_t x0, std::int32_t y0, std::uint8_t returns0)
      : x(x0), y(y0), returns(returns0), number_of_returns(16), return_number(16), return_gps_same(13), dx(32, 2), dy(32, 22) {
    for (int i = 0; i < 8; ++i) changed.emplace_back(128);
  }
  [[nodiscard]] unsigned r() const { return returns & 15; }
  [[nodiscard]] unsigned n() const { return returns >> 4; }

  std::int32_t x = 0, y = 0;
  std::uint8_t returns = 0;
  bool gps_changed = false;
  std::array<StreamingMedian5, 12> x_median{}, y_median{};
  std::vector<TabledSymbolModel> changed;
  SymbolModel scanner_channel{3};
  LazyModels<16> number_of_returns, return_number;
  SymbolModel return_gps_same;
  IntegerDecompressor dx, dy;
};

// The states of the point item's other layers, one per channel. Each starts from its value in the
// first record, and a channel used for the first time from the last value of the channel the point
// left (its `seed`), with fresh models.
struct ZState {
  explicit ZState(std::int32_t v) : value(v), ic(32, 20) { last.fill(v); }
  [[nodiscard]] std::int32_t seed() const { return value; }
  std::int32_t value;
  std::array<std::int32_t, 8> last{};
  IntegerDecompressor ic;
};

template <std::uint32_t Symbols, class T>
struct ByteState {
  explicit ByteState(T v) : value(v), models(64) {}
  [[nodiscard]] T seed() const { return value; }
  T value;
  LazyModels<Symbols> models;
};
using ClassState = ByteState<256, std::uint8_t>;
using FlagsState = ByteState<64, std::uint8_t>;
using UserState = ByteState<256, std::uint8_t>;

struct IntensityState {
  explicit IntensityState(std::uint16_t v) : value(v), ic(16, 4) { last.fill(v); }
  [[nodiscard]] std::uint16_t seed() const { return value; }
  std::uint16_t value;
  std::array<std::uint16_t, 8> last{};
  IntegerDecompressor ic;
};

template <unsigned Contexts>
struct ShortState {
  explicit ShortState(std::uint16_t v) : value(v), ic(16, Contexts) {}
  [[nodiscard]] std::uint16_t seed() const { return value; }
  std::uint16_t value;
  IntegerDecompressor ic;
};
using AngleState = ShortState<2>;
using SourceState = ShortState<1>;

struct GpsState {
  explicit GpsState(std::uint64_t v)
      : value(v), multi(static_cast<std::uint32_t>(kGpsMulti - kGpsMultiMinus + 5)), no_diff(5), ic(32, 9) {
    seq.times[0] = v;
  }
  [[nodiscard]] std::uint64_t seed() const { return value; }
  std::uint64_t value;
  GpsSequences seq;
  TabledSymbolModel multi;
  SymbolModel no_diff;
  IntegerDecompressor ic;
};

// One state per channel, made when the channel is first used.
template <class S>
class PerChannel {
 public:
  template <class V>
  void start(unsigned channel, V value) {
    for (auto& s : states_) s.reset();
    states_[channel] = std::make_unique<S>(value);
  }
  S& enter(const LayeredPoint& p) {
    if (p.entered != kNotEntered) states_[p.context] = std::make_unique<S>(states_[p.entered]->seed());
    return *states_[p.context];
  }

 private:
  std::array<std::unique_ptr<S>, 4> states_;
};

class Point14 final : public LayeredItem {
 public:
  void first(const std::uint8_t* raw, unsigned& context) override {
    const Point14State p = Point14State::load(raw);
    current_ = p.channel();
    context = current_;
    for (auto& c : xy_) c.reset();
    xy_[current_] = std::make_unique<XyContext>(p.x, p.y, p.returns);
    z_.start(current_, p.z);
    class_.start(current_, p.classification);
    flags_.start(current_, p.flags);
    intensity_.start(current_, p.intensity);
    angle_.start(current_, p.scan_angle);
    user_.start(current_, p.user);
    source_.start(current_, p.source);
    gps_.start(current_, p.gps);
  }

  void read_sizes(ByteInput& in) override {
    for (auto& s : sizes_) {
      std::uint8_t b[4];
      in.read(b, 4);
      s = load_le<std::uint32_t>(b);
    }
  }

  bool read_layers(ByteInput& in) override {
    for (std::size_t i = 0; i < kLayers; ++i) {
      if (!take_layer(in, sizes_[i], dec_[i], present_[i])) return false;
    }
    return true;
  }

  void keep(std::uint32_t fields) override {
    // The first layer (x, y, the returns) is what every other layer predicts from: always decoded.
    constexpr std::array<std::uint32_t, kLayers> kField{0,
                                                        kFieldZ,
                                                        kFieldClassification,
                                                        kFieldFlags,
                                                        kFieldIntensity,
                                                        kFieldScanAngle,
                                                        kFieldUserData,
                                                        kFieldPointSource,
                                                        kFieldGpsTime};
    for (std::size_t i = 1; i < kLayers; ++i) {
      if ((fields & kField[i]) == 0) present_[i] = false;
    }
  }

  void lead(std::span<LayeredPoint> points, std::uint8_t* out, std::size_t stride) override {
    if (wide_decoding()) lead_wide(points, out, stride);
    else lead_records(points, out, stride);
  }

  [[nodiscard]] unsigned parts() const override { return 5; }

  void decode(unsigned part, std::span<const LayeredPoint> points) override {
    decode_as(part, points, std::make_index_sequence<5>{});
  }

  void write(std::uint8_t* out, std::size_t stride, std::size_t count) const override {
    for (std::size_t i = 0; i < count; ++i, out += stride) {
      store(out + 8, z_column_[i]);
      store(out + 12, intensity_column_[i]);
      out[15] = flags_column_[i];
      out[16] = class_column_[i];
      out[17] = user_column_[i];
      store(out + 18, angle_column_[i]);
      store(out + 20, source_column_[i]);
      store(out + 22, gps_column_[i]);
    }
  }

  [[nodiscard]] bool ok() const override {
    if (!ok_) return false;
    for (std::size_t i = 0; i < kLayers; ++i) {
      if (present_[i] && dec_[i].overrun()) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kLayers = 9;  // xy and returns, z, class, flags, intensity, angle, user, source, time
  static constexpr std::uint8_t kSourceChanged = 32, kGpsChanged = 16, kAngleChanged = 8;
  // The most steps of a record in each layer: in the first, the change bits, the channel, the
  // number of returns and the return number one each, x and y a correction each; in the time's,
  // as in the pointwise item (see read_gps).
  static constexpr std::size_t kLeadMaxSteps = 4 + 2 * IntegerDecompressor::kMaxSteps;
  static constexpr std::size_t kGpsMaxSteps = kGpsMaxSwitches + 1 + IntegerDecompressor::kMaxSteps + 2;

  [[OSTREL_LAZ_WIDE]] void lead_wide(std::span<LayeredPoint> points, std::uint8_t* out, std::size_t stride) {
    lead_records(points, out, stride);
  }
  // Each part a function of its own, in both copies (the last part also takes any part past it).
  template <std::size_t... P>
  void decode_as(unsigned part, std::span<const LayeredPoint> points, std::index_sequence<P...>) {
    using Part = void (Point14::*)(std::span<const LayeredPoint>);
    static constexpr Part kPlain[] = {&Point14::part_plain<P>...};
    static constexpr Part kWide[] = {&Point14::part_wide<P>...};
    const std::size_t at = std::min<std::size_t>(part, sizeof...(P) - 1);
    (this->*(wide_decoding() ? kWide[at] : kPlain[at]))(points);
  }
  template <unsigned P>
  [[gnu::noinline]] void part_plain(std::span<const LayeredPoint> points) {
    decode_part(P, points);
  }
  template <unsigned P>
  [[OSTREL_LAZ_WIDE]] void part_wide(std::span<const LayeredPoint> points) {
    decode_part(P, points);
  }

  // Each layer decodes over a copy of its decoder, which stays in registers (see FixedRecords).
  // The channel and its context are held for the run too, and change only where a record's change
  // bits say so: looked up through the member for each record, they cost two dependent loads
  // twice a record, and the compiler reloaded every field of the context after each store into it
  // (the record, the points) it could not tell apart from them.
  [[gnu::always_inline]] void lead_records(std::span<LayeredPoint> points, std::uint8_t* out, std::size_t stride) {
    ArithmeticDecoder lead = dec_[0];
    unsigned current = current_;
    XyContext* c = xy_[current].get();
    // The context's last point held in locals too, written back when the channel changes and
    // after the run: in the context, each record read them anew after its stores into the record
    // and the points, which the compiler could not tell apart from them.
    std::int32_t x = c->x, y = c->y;
    unsigned last_n = c->n(), last_r = c->r();
    bool last_gps_changed = c->gps_changed;
    const auto put_back = [&] {
      c->x = x;
      c->y = y;
      c->returns = static_cast<std::uint8_t>((last_n << 4) | last_r);
      c->gps_changed = last_gps_changed;
    };
    run_records<kLeadMaxSteps>(lead, points.size(), [&](auto& xy, std::size_t i) __attribute__((always_inline)) {
      LayeredPoint& pt = points[i];
      std::uint8_t* const rec = out;
      out += stride;
      std::uint8_t entered = kNotEntered;
      // Single (3), first (1), last (2) or intermediate (0) return, and whether time changed.
      const unsigned lpr = (last_r == 1 ? 1 : 0) + (last_r >= last_n ? 2 : 0) + (last_gps_changed ? 4 : 0);
      const std::uint32_t changed = xy.decode_symbol(c->changed[lpr]);
      if (changed & 64) [[unlikely]] {
        const unsigned diff = std::min<std::uint32_t>(xy.decode_symbol(c->scanner_channel), 2);
        const unsigned channel = (current + diff + 1) % 4;
        put_back();
        if (!xy_[channel]) {
          xy_[channel] = std::make_unique<XyContext>(c->x, c->y, c->returns);
          entered = static_cast<std::uint8_t>(current);
        }
        current = channel;
        c = xy_[channel].get();
        x = c->x;
        y = c->y;
        last_n = c->n();
        last_r = c->r();
      }
      const bool gps_changed = changed & 16;
      const unsigned n = (changed & 4) ? (xy.decode_symbol(c->number_of_returns[last_n]) & 15) : last_n;
      unsigned r;
      switch (changed & 3) {
        case 0: r = last_r; break;
        case 1: r = (last_r + 1) % 16; break;
        case 2: r = (last_r + 15) % 16; break;
        default:
          if (gps_changed) r = xy.decode_symbol(c->return_number[last_r]) & 15;
          else r = (last_r + xy.decode_symbol(c->return_gps_same) + 2) % 16;
      }
      last_n = n;
      last_r = r;
      last_gps_changed = gps_changed;
      const unsigned m = kReturnMap6[n][r];
      const unsigned idx = (m << 1) | (gps_changed ? 1 : 0);
      std::int32_t diff = c->dx.decompress(xy, c->x_median[idx].get(), n == 1);
      x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(diff));
      c->x_median[idx].add(diff);
      std::uint32_t k = c->dx.k();
      diff = c->dy.decompress(xy, c->y_median[idx].get(), (n == 1) + (k < 20 ? zero_bit0(k) : 20));
      y = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + static_cast<std::uint32_t>(diff));
      c->y_median[idx].add(diff);
      k = (c->dx.k() + c->dy.k()) / 2;

      pt.context = static_cast<std::uint8_t>(current);
      pt.entered = entered;
      pt.changed = static_cast<std::uint8_t>(changed & 0x38);
      pt.z_context = static_cast<std::uint8_t>((n == 1) + (k < 18 ? zero_bit0(k) : 18));
      pt.level = kReturnLevel8[n][r];
      pt.cpr = static_cast<std::uint8_t>((r == 1 ? 2 : 0) + (r >= n ? 1 : 0));
      store(rec, x);
      store(rec + 4, y);
      rec[14] = static_cast<std::uint8_t>((n << 4) | r);
    });
    put_back();
    current_ = current;
    dec_[0] = lead;
  }

  [[gnu::always_inline]] void decode_part(unsigned part, std::span<const LayeredPoint> points) {
    switch (part) {
      case 0: decode_z_intensity_class(points); break;
      case 2: decode_gps_angle(points); break;
      case 1: decode_flags(points); break;
      case 3:
        decode_bytes(user_, dec_[6], present_[6], points, user_column_, [](std::uint8_t v, const LayeredPoint&) { return v / 4u; });
        break;
      default: decode_short(source_, dec_[7], present_[7], kSourceChanged, points, source_column_); break;
    }
  }

  // z and intensity in one loop, two chains side by side (see run_records_pair), and the
  // classification beside them, a third chain of one step a record that on its own waited on
  // each of its steps in turn. The next block's first layer in this loop too, a third chain
  // independent of these, was no faster on one thread
  // (las_with_several_extra_byte_bloc, thread time of decoding, 80 runs alternated at load 8: min
  // 0.157 s against 0.154 s without it, median 0.192 s against 0.174 s).
  [[gnu::always_inline]] void decode_z_intensity_class(std::span<const LayeredPoint> points) {
    z_column_.resize(points.size());
    intensity_column_.resize(points.size());
    class_column_.resize(points.size());
    ArithmeticDecoder zd = dec_[1];
    ArithmeticDecoder id = dec_[4];
    ArithmeticDecoder cd = dec_[2];
    const bool z_present = present_[1], intensity_present = present_[4], class_present = present_[2];
    constexpr std::size_t kSteps = IntegerDecompressor::kMaxSteps;
    run_records_triple<kSteps, kSteps, 1>(zd, z_present, id, intensity_present, cd, class_present, points.size(),
                                          [&](auto& zs, auto& is, auto& cs, std::size_t i) __attribute__((always_inline)) {
      const LayeredPoint& p = points[i];
      ClassState& k = class_.enter(p);
      if (class_present) {
        k.value = static_cast<std::uint8_t>(cs.decode_symbol(k.models[((k.value & 0x1Fu) << 1) + (p.cpr == 3 ? 1u : 0u)]));
      }
      class_column_[i] = k.value;
      ZState& z = z_.enter(p);
      if (z_present) {
        z.value = z.ic.decompress(zs, z.last[p.level], p.z_context);
        z.last[p.level] = z.value;
      }
      z_column_[i] = z.value;
      IntensityState& s = intensity_.enter(p);
      if (intensity_present) {
        const unsigned at = (static_cast<unsigned>(p.cpr) << 1) | ((p.changed & kGpsChanged) ? 1u : 0u);
        s.value = static_cast<std::uint16_t>(s.ic.decompress(is, s.last[at], p.cpr));
        s.last[at] = s.value;
      }
      intensity_column_[i] = s.value;
    });
    dec_[1] = zd;
    dec_[4] = id;
    dec_[2] = cd;
  }

  template <class State, class Context>
  [[gnu::always_inline]] void decode_bytes(PerChannel<State>& states, ArithmeticDecoder& layer, bool present, std::span<const LayeredPoint> points,
                    std::vector<std::uint8_t>& column, Context&& context) {
    column.resize(points.size());
    ArithmeticDecoder dec = layer;
    run_records<1>(dec, points.size(), [&](auto& d, std::size_t i) __attribute__((always_inline)) {
      State& s = states.enter(points[i]);
      if (present) s.value = static_cast<std::uint8_t>(d.decode_symbol(s.models[context(s.value, points[i])]));
      column[i] = s.value;
    });
    layer = dec;
  }

  [[gnu::always_inline]] void decode_flags(std::span<const LayeredPoint> points) {
    flags_column_.resize(points.size());
    ArithmeticDecoder dec = dec_[3];
    run_records<1>(dec, points.size(), [&](auto& d, std::size_t i) __attribute__((always_inline)) {
      FlagsState& s = flags_.enter(points[i]);
      // The channel bits are the point's channel: set when the channel is entered, kept by decoding.
      std::uint8_t f0 = static_cast<std::uint8_t>((s.value & ~0x30u) | (static_cast<unsigned>(points[i].context) << 4));
      if (present_[3]) {
        const unsigned last_flags = (((f0 >> 7) & 1u) << 5) | (((f0 >> 6) & 1u) << 4) | (f0 & 0x0Fu);
        const std::uint32_t f = d.decode_symbol(s.models[last_flags]);
        f0 = static_cast<std::uint8_t>((((f >> 5) & 1u) << 7) | (((f >> 4) & 1u) << 6) | (f0 & 0x30u) | (f & 0x0Fu));
      }
      s.value = f0;
      flags_column_[i] = f0;
    });
    dec_[3] = dec;
  }

  template <class State>
  [[gnu::always_inline]] void decode_short(PerChannel<State>& states, ArithmeticDecoder& layer, bool present, std::uint8_t when,
                    std::span<const LayeredPoint> points, std::vector<std::uint16_t>& column) {
    column.resize(points.size());
    ArithmeticDecoder dec = layer;
    run_records<IntegerDecompressor::kMaxSteps>(dec, points.size(), [&](auto& d, std::size_t i) __attribute__((always_inline)) {
      const LayeredPoint& p = points[i];
      State& s = states.enter(p);
      if (present && (p.changed & when)) s.value = static_cast<std::uint16_t>(s.ic.decompress(d, s.value, 0));
      column[i] = s.value;
    });
    layer = dec;
  }

  // The time and the scan angle in one loop, two chains side by side (see run_records_pair).
  [[gnu::always_inline]] void decode_gps_angle(std::span<const LayeredPoint> points) {
    gps_column_.resize(points.size());
    angle_column_.resize(points.size());
    ArithmeticDecoder gd = dec_[8];
    ArithmeticDecoder ad = dec_[5];
    const bool gps_present = present_[8], angle_present = present_[5];
    run_records_pair<kGpsMaxSteps, IntegerDecompressor::kMaxSteps>(gd, gps_present, ad, angle_present, points.size(),
                                                                    [&](auto& g, auto& a, std::size_t i) __attribute__((always_inline)) {
      const LayeredPoint& p = points[i];
      GpsState& s = gps_.enter(p);
      if (gps_present && (p.changed & kGpsChanged)) {
        read_gps(g, s);
        s.value = s.seq.times[s.seq.last];
      }
      gps_column_[i] = s.value;
      AngleState& t = angle_.enter(p);
      // The correction's context is whether time changed.
      if (angle_present && (p.changed & kAngleChanged)) {
        t.value = static_cast<std::uint16_t>(t.ic.decompress(a, t.value, (p.changed & kGpsChanged) ? 1 : 0));
      }
      angle_column_[i] = t.value;
    });
    dec_[8] = gd;
    dec_[5] = ad;
  }

  template <class Decoder>
  [[gnu::always_inline]] void read_gps(Decoder& dec, GpsState& c) {
    constexpr std::int32_t kCodeFull = kGpsMulti - kGpsMultiMinus + 1;
    GpsSequences& s = c.seq;
    for (int switches = 0;; ++switches) {
      if (switches > kGpsMaxSwitches) {
        ok_ = false;
        return;
      }
      if (s.diffs[s.last] == 0) {
        const auto multi = static_cast<std::int32_t>(dec.decode_symbol(c.no_diff));
        if (multi == 0) {
          s.diffs[s.last] = c.ic.decompress(dec, 0, 0);
          s.times[s.last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(s.diffs[s.last]));
          s.extremes[s.last] = 0;
        } else if (multi == 1) {
          gps_new_sequence(s, c.ic, dec);
        } else {
          s.last = (s.last + static_cast<unsigned>(multi) - 1) & 3;
          continue;
        }
        return;
      }
      const auto multi = static_cast<std::int32_t>(dec.decode_symbol(c.multi));
      if (multi < kCodeFull) {
        const std::int32_t d = gps_multiplied_diff(s, multi, c.ic, dec);
        s.times[s.last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      } else if (multi == kCodeFull) {
        gps_new_sequence(s, c.ic, dec);
      } else {
        s.last = (s.last + static_cast<unsigned>(multi - kCodeFull)) & 3;
        continue;
      }
      return;
    }
  }

  std::array<std::unique_ptr<XyContext>, 4> xy_;
  unsigned current_ = 0;
  PerChannel<ZState> z_;
  PerChannel<ClassState> class_;
  PerChannel<FlagsState> flags_;
  PerChannel<IntensityState> intensity_;
  PerChannel<AngleState> angle_;
  PerChannel<UserState> user_;
  PerChannel<SourceState> source_;
  PerChannel<GpsState> gps_;
  // Each part's values of the points, written into the records once every part is done: parts
  // that run at the same time then never write into the same cache lines.
  std::vector<std::int32_t> z_column_;
  std::vector<std::uint8_t> class_column_, flags_column_, user_column_;
  std::vector<std::uint16_t> intensity_column_, angle_column_, source_column_;
  std::vector<std::uint64_t> gps_column_;
  std::array<std::uint32_t, kLayers> sizes_{};
  std::array<ArithmeticDecoder, kLayers> dec_{};
  std::array<bool, kLayers> present_{};
  bool ok_ = true;
};

// The context switch of the items that follow the point: a context used for the first time starts
// from the last value of the one before. Version 3 then keeps predicting from (and updating) the
// previous context's value unless the new context was unused; version 4 always moves to the new one.
struct ContextSwitch {
  std::array<bool, 4> used{};
  unsigned current = 0;

  void start(unsigned context) {
    used.fill(false);
    used[context] = true;
    current = context;
  }
  // Returns the slot to predict from; `fresh` is set when `context` is used for the first time.
  template <class CopyValue>
  unsigned enter(unsigned context, unsigned version, bool& fresh, CopyValue&& copy) {
    fresh = false;
    unsigned last = current;
    if (current != context) {
      current = context;
      if (!used[context]) {
        copy(last, context);
        used[context] = true;
        fresh = true;
        if (version == 3) last = context;
      }
      if (version == 4) last = context;
    }
    return last;
  }
};

// The items after the point: one part each (colour and infrared two), decoded record by record
// into a column of the item's bytes.
class ColumnItem : public LayeredItem {
 public:
  explicit ColumnItem(std::size_t size) : size_(size) {}
  [[nodiscard]] unsigned parts() const override { return 1; }
  void write(std::uint8_t* out, std::size_t stride, std::size_t count) const override {
    // Copies of a size known here, for the usual items, rather than a call per record.
    switch (size_) {
      case 2: copy_rows<2>(out, stride, count); break;
      case 6: copy_rows<6>(out, stride, count); break;
      case 29: copy_rows<29>(out, stride, count); break;
      default: {
        const std::uint8_t* in = column_.data();
        for (std::size_t i = 0; i < count; ++i, out += stride, in += size_) std::memcpy(out, in, size_);
      }
    }
  }

  // The column's bytes for n records.
  std::uint8_t* column(std::size_t n) {
    column_.resize(n * size_);
    return column_.data();
  }

 private:
  template <std::size_t N>
  void copy_rows(std::uint8_t* out, std::size_t stride, std::size_t count) const {
    const std::uint8_t* in = column_.data();
    for (std::size_t i = 0; i < count; ++i, out += stride, in += N) std::memcpy(out, in, N);
  }

  std::size_t size_;
  std::vector<std::uint8_t> column_;
};

// An item coded in one layer. Its records decode in a loop over a copy of the layer's decoder,
// which stays in registers (see FixedRecords): `Item::step(dec, out, context)` decodes one record,
// `context` being the point's scanner channel. `Field`: the RecordField the layer codes.
template <class Item, std::size_t Size, std::uint32_t Field>
class OneLayerItem : public ColumnItem {
 public:
  static constexpr std::size_t kItemSize = Size;
  OneLayerItem() : ColumnItem(Size) {}
  void read_sizes(ByteInput& in) override {
    std::uint8_t b[4];
    in.read(b, 4);
    layer_bytes_ = load_le<std::uint32_t>(b);
  }
  bool read_layers(ByteInput& in) override { return take_layer(in, layer_bytes_, dec_, present_); }
  void keep(std::uint32_t fields) override {
    if ((fields & Field) == 0) present_ = false;
  }
  void decode(unsigned, std::span<const LayeredPoint> points) override {
    if (wide_decoding()) decode_wide(points);
    else decode_records(points);
  }
  [[nodiscard]] bool ok() const override { return !(present_ && dec_.overrun()); }
  // For an item that decodes this one's layer beside its own.
  [[nodiscard]] bool present() const { return present_; }
  [[nodiscard]] ArithmeticDecoder& layer() { return dec_; }
  // Whether the records all stay in the item's current context, as records on one scanner channel
  // do: they then need no context switch of their own.
  [[nodiscard]] bool in_one_context(std::span<const LayeredPoint> points) const {
    const unsigned current = static_cast<const Item&>(*this).current_context();
    return std::all_of(points.begin(), points.end(), [&](const LayeredPoint& p) { return p.context == current; });
  }

 protected:
  bool present_ = false;

 private:
  [[OSTREL_LAZ_WIDE]] void decode_wide(std::span<const LayeredPoint> points) { decode_records(points); }
  [[gnu::always_inline]] void decode_records(std::span<const LayeredPoint> points) {
    std::uint8_t* out = column(points.size());
    Item& item = static_cast<Item&>(*this);
    ArithmeticDecoder d = dec_;
    if constexpr (requires { item.decode_one_context(d, out, points.size()); }) {
      if (in_one_context(points)) {
        item.decode_one_context(d, out, points.size());
        dec_ = d;
        return;
      }
    }
    run_records<Item::kMaxSteps>(d, points.size(), [&](auto& step, std::size_t i) __attribute__((always_inline)) {
      item.step(step, out, points[i].context);
      out += Size;
    });
    dec_ = d;
  }

  std::uint32_t layer_bytes_ = 0;
  ArithmeticDecoder dec_;
};

// The records of a run in one context of an item whose record is one value predicted from the
// last (colour, infrared), from `out` on, a step each: Item::decode_value decodes the value,
// Item::put writes it into the item's Size bytes.
template <class Item, class Models, class Value>
struct ValueRun {
  Models& models;
  Value last;
  std::uint8_t* out;
  template <class Decoder>
  [[gnu::always_inline]] void step(Decoder& dec) {
    last = Item::decode_value(dec, models, last);
    Item::put(out, last);
    out += Item::kItemSize;
  }
};

class Rgb14 final : public OneLayerItem<Rgb14, 6, kFieldRgb> {
 public:
  static constexpr std::size_t kMaxSteps = kRgbMaxSteps;
  explicit Rgb14(unsigned version) : version_(version) {}
  void first(const std::uint8_t* raw, unsigned& context) override {
    sw_.start(context);
    last_[context] = load_rgb(raw);
    models_[context] = std::make_unique<RgbModels>();
  }
  template <class Decoder>
  [[gnu::always_inline]] void step(Decoder& dec, std::uint8_t* out, unsigned context) {
    bool fresh = false;
    const unsigned last = sw_.enter(context, version_, fresh, [&](unsigned from, unsigned to) { last_[to] = last_[from]; });
    if (fresh || !models_[sw_.current]) models_[sw_.current] = std::make_unique<RgbModels>();
    if (present_) last_[last] = decode_rgb(dec, *models_[sw_.current], last_[last]);
    store_rgb(out, last_[last]);
  }
  // `count` records in the current context, as step() decodes them there (the colour and the
  // models held rather than looked up by each record: callgrind, las_with_several_extra_byte_bloc's
  // colour layer 222.8 M -> 193.2 M instructions, its infrared's 103.6 M -> 85.8 M).
  [[nodiscard]] unsigned current_context() const { return sw_.current; }
  [[gnu::always_inline]] void decode_one_context(ArithmeticDecoder& d, std::uint8_t* out, std::size_t count) {
    Run run = start_run(out);
    if (present_) {
      run_records<kMaxSteps>(d, count, [&](auto& dec, std::size_t) __attribute__((always_inline)) { run.step(dec); });
    } else {
      for (std::size_t i = 0; i < count; ++i, out += 6) store_rgb(out, run.last);
    }
    end_run(run);
  }
  // The records of a run in the current context from `out` on, as decode_one_context decodes them
  // (for a loop that decodes another layer beside this one); end_run keeps the last.
  using Run = ValueRun<Rgb14, RgbModels, Rgb>;
  template <class Decoder>
  [[gnu::always_inline]] static Rgb decode_value(Decoder& dec, RgbModels& m, const Rgb& last) {
    return decode_rgb(dec, m, last);
  }
  static void put(std::uint8_t* out, const Rgb& c) { store_rgb(out, c); }
  [[gnu::always_inline]] Run start_run(std::uint8_t* out) {
    const unsigned c = sw_.current;
    if (!models_[c]) models_[c] = std::make_unique<RgbModels>();
    return {*models_[c], last_[c], out};
  }
  void end_run(const Run& run) { last_[sw_.current] = run.last; }

 private:
  unsigned version_;
  ContextSwitch sw_;
  std::array<Rgb, 4> last_{};
  std::array<std::unique_ptr<RgbModels>, 4> models_;
};

class Nir14 final : public OneLayerItem<Nir14, 2, kFieldNir> {
 public:
  // Which bytes changed, then one step for each of the two.
  static constexpr std::size_t kMaxSteps = 3;
  explicit Nir14(unsigned version) : version_(version) {}
  void first(const std::uint8_t* raw, unsigned& context) override {
    sw_.start(context);
    last_[context] = load_le<std::uint16_t>(raw);
    models_[context] = std::make_unique<Models>();
  }
  template <class Decoder>
  [[gnu::always_inline]] void step(Decoder& dec, std::uint8_t* out, unsigned context) {
    bool fresh = false;
    const unsigned last = sw_.enter(context, version_, fresh, [&](unsigned from, unsigned to) { last_[to] = last_[from]; });
    if (fresh || !models_[sw_.current]) models_[sw_.current] = std::make_unique<Models>();
    if (present_) last_[last] = decode_value(dec, *models_[sw_.current], last_[last]);
    store(out, last_[last]);
  }
  // As Rgb14::decode_one_context.
  [[nodiscard]] unsigned current_context() const { return sw_.current; }
  [[gnu::always_inline]] void decode_one_context(ArithmeticDecoder& d, std::uint8_t* out, std::size_t count) {
    Run run = start_run(out);
    if (present_) {
      run_records<kMaxSteps>(d, count, [&](auto& dec, std::size_t) __attribute__((always_inline)) { run.step(dec); });
    } else {
      for (std::size_t i = 0; i < count; ++i, out += 2) store(out, run.last);
    }
    end_run(run);
  }

 private:
  struct Models {
    SymbolModel used{4};
    TabledSymbolModel low{256}, high{256};
  };

 public:
  // As Rgb14::Run.
  using Run = ValueRun<Nir14, Models, std::uint16_t>;
  static void put(std::uint8_t* out, std::uint16_t v) { store(out, v); }
  [[gnu::always_inline]] Run start_run(std::uint8_t* out) {
    const unsigned c = sw_.current;
    if (!models_[c]) models_[c] = std::make_unique<Models>();
    return {*models_[c], last_[c], out};
  }
  void end_run(const Run& run) { last_[sw_.current] = run.last; }
  template <class Decoder>
  [[gnu::always_inline]] static std::uint16_t decode_value(Decoder& dec, Models& m, std::uint16_t v) {
    const std::uint32_t sym = dec.decode_symbol(m.used);
    std::uint16_t nv = (sym & 1) ? static_cast<std::uint8_t>(dec.decode_symbol(m.low) + (v & 0xFF)) : (v & 0x00FF);
    if (sym & 2) nv |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(dec.decode_symbol(m.high) + (v >> 8)) << 8);
    else nv |= v & 0xFF00;
    return nv;
  }

 private:
  unsigned version_;
  ContextSwitch sw_;
  std::array<std::uint16_t, 4> last_{};
  std::array<std::unique_ptr<Models>, 4> models_;
};

// Colour and near infrared: the colour's layer, then the infrared's.
class RgbNir14 final : public LayeredItem {
 public:
  explicit RgbNir14(unsigned version) : rgb_(version), nir_(version) {}
  void first(const std::uint8_t* raw, unsigned& context) override {
    rgb_.first(raw, context);
    nir_.first(raw + 6, context);
  }
  void read_sizes(ByteInput& in) override {
    rgb_.read_sizes(in);
    nir_.read_sizes(in);
  }
  bool read_layers(ByteInput& in) override { return rgb_.read_layers(in) && nir_.read_layers(in); }
  void keep(std::uint32_t fields) override {
    rgb_.keep(fields);
    nir_.keep(fields);
  }
  // One part: the two layers in one loop where they can be (see decode_records).
  [[nodiscard]] unsigned parts() const override { return 1; }
  void decode(unsigned, std::span<const LayeredPoint> points) override {
    if (rgb_.present() && nir_.present() && rgb_.in_one_context(points) && nir_.in_one_context(points)) {
      if (wide_decoding()) decode_wide(points);
      else decode_records(points);
      return;
    }
    rgb_.decode(0, points);
    nir_.decode(0, points);
  }
  void write(std::uint8_t* out, std::size_t stride, std::size_t count) const override {
    rgb_.write(out, stride, count);
    nir_.write(out + 6, stride, count);
  }
  [[nodiscard]] bool ok() const override { return rgb_.ok() && nir_.ok(); }

 private:
  [[OSTREL_LAZ_WIDE]] void decode_wide(std::span<const LayeredPoint> points) { decode_records(points); }
  // Records in one context of both layers present: the colour and the infrared side by side, two
  // chains the processor runs at once (see run_records_pair).
  [[gnu::always_inline]] void decode_records(std::span<const LayeredPoint> points) {
    const std::size_t n = points.size();
    Rgb14::Run colour = rgb_.start_run(rgb_.column(n));
    Nir14::Run infrared = nir_.start_run(nir_.column(n));
    ArithmeticDecoder cd = rgb_.layer(), id = nir_.layer();
    run_records_pair<Rgb14::kMaxSteps, Nir14::kMaxSteps>(cd, true, id, true, n,
                                                         [&](auto& c, auto& i, std::size_t) __attribute__((always_inline)) {
      colour.step(c);
      infrared.step(i);
    });
    rgb_.layer() = cd;
    nir_.layer() = id;
    rgb_.end_run(colour);
    nir_.end_run(infrared);
  }

  Rgb14 rgb_;
  Nir14 nir_;
};

class Bytes14 final : public ColumnItem {
 public:
  Bytes14(std::size_t n, unsigned version) : ColumnItem(n), version_(version), n_(n), sizes_(n, 0), dec_(n), present_(n, 0) {
    for (auto& l : last_) l.assign(n, 0);
  }
  void first(const std::uint8_t* raw, unsigned& context) override {
    sw_.start(context);
    std::memcpy(last_[context].data(), raw, n_);
    models_[context] = make_models();
  }
  void read_sizes(ByteInput& in) override {
    for (auto& s : sizes_) {
      std::uint8_t b[4];
      in.read(b, 4);
      s = load_le<std::uint32_t>(b);
    }
  }
  bool read_layers(ByteInput& in) override {
    for (std::size_t i = 0; i < n_; ++i) {
      bool p = false;
      if (!take_layer(in, sizes_[i], dec_[i], p)) return false;
      present_[i] = p ? 1 : 0;
    }
    return true;
  }
  void keep(std::uint32_t fields) override {
    if ((fields & kFieldExtraBytes) == 0) std::fill(present_.begin(), present_.end(), std::uint8_t{0});
  }
  // Every byte is a layer of its own, with its own models and values: the records' context
  // switches are worked out once, then each byte's layer is decoded over all the records in a loop
  // over a copy of its decoder, which stays in registers (see FixedRecords).
  void decode(unsigned, std::span<const LayeredPoint> points) override {
    if (wide_decoding()) decode_wide(points);
    else decode_records(points);
  }
  [[nodiscard]] bool ok() const override {
    for (std::size_t i = 0; i < n_; ++i) {
      if (present_[i] && dec_[i].overrun()) return false;
    }
    return true;
  }

 private:
  [[OSTREL_LAZ_WIDE]] void decode_wide(std::span<const LayeredPoint> points) { decode_records(points); }
  [[gnu::always_inline]] void decode_records(std::span<const LayeredPoint> points) {
    std::uint8_t* const out = column(points.size());
    steps_.resize(points.size());
    // Whether every record predicts from and decodes with the context the run starts in, as records
    // on one scanner channel do.
    const auto one = static_cast<std::uint8_t>(sw_.current);
    bool one_context = true;
    for (std::size_t j = 0; j < points.size(); ++j) {
      Step& step = steps_[j];
      step.from = static_cast<std::uint8_t>(sw_.current);
      bool fresh = false;
      step.slot = static_cast<std::uint8_t>(sw_.enter(points[j].context, version_, fresh, [](unsigned, unsigned) {}));
      step.models = static_cast<std::uint8_t>(sw_.current);
      step.fresh = fresh ? 1 : 0;
      // A context's models are made when it is first used; it was not used before in the chunk,
      // so making them now, before the layers run, is the same.
      if (fresh || models_[sw_.current].empty()) models_[sw_.current] = make_models();
      one_context &= (step.slot == one) & (step.models == one) & !fresh;
    }
    if (one_context) {
      decode_one_context(one, out);
      return;
    }
    for (std::size_t i = 0; i < n_; ++i) {
      std::array<std::uint8_t, 4> value{last_[0][i], last_[1][i], last_[2][i], last_[3][i]};
      std::array<TabledSymbolModel*, 4> models{};
      for (std::size_t c = 0; c < 4; ++c) models[c] = models_[c].empty() ? nullptr : &models_[c][i];
      ArithmeticDecoder d = dec_[i];
      const bool present = present_[i] != 0;
      std::uint8_t* at = out + i;
      // One step a record.
      run_records<1>(d, steps_.size(), [&](auto& layer, std::size_t j) __attribute__((always_inline)) {
        const Step& step = steps_[j];
        if (step.fresh != 0) value[step.models] = value[step.from];
        if (present) value[step.slot] = static_cast<std::uint8_t>(value[step.slot] + layer.decode_symbol(*models[step.models]));
        *at = value[step.slot];
        at += n_;
      });
      dec_[i] = d;
      for (std::size_t c = 0; c < 4; ++c) last_[c][i] = value[c];
    }
  }
  // The records of a run in one context: each byte's value and model stay the same ones, held in
  // registers, rather than picked by each record's step (callgrind, las_with_several_extra_byte_bloc's
  // three bytes: 129.4 M -> 109.6 M instructions).
  // Two bytes' layers that are both present decode in one loop, two chains side by side (see
  // run_records_pair). A third byte's layer in the same loop (run_records_triple) was no faster:
  // a pair of these short steps already keeps the processor about as busy as it gets, where the
  // classification beside z and intensity fills their longer waits (las_with_several_extra_byte_bloc,
  // the three bytes' share of the decoding's processor samples 2% lower, within the noise of the
  // loops left unchanged; instructions the same).
  [[gnu::always_inline]] void decode_one_context(std::size_t context, std::uint8_t* out) {
    const std::size_t count = steps_.size();
    for (std::size_t i = 0; i < n_; ++i) {
      if (i + 1 < n_ && present_[i] != 0 && present_[i + 1] != 0) {
        std::uint8_t a = last_[context][i], b = last_[context][i + 1];
        TabledSymbolModel& ma = models_[context][i];
        TabledSymbolModel& mb = models_[context][i + 1];
        ArithmeticDecoder da = dec_[i], db = dec_[i + 1];
        std::uint8_t* at = out + i;
        run_records_pair<1, 1>(da, true, db, true, count, [&](auto& x, auto& y, std::size_t) __attribute__((always_inline)) {
          a = static_cast<std::uint8_t>(a + x.decode_symbol(ma));
          b = static_cast<std::uint8_t>(b + y.decode_symbol(mb));
          at[0] = a;
          at[1] = b;
          at += n_;
        });
        dec_[i] = da;
        dec_[i + 1] = db;
        last_[context][i] = a;
        last_[context][i + 1] = b;
        ++i;
        continue;
      }
      std::uint8_t value = last_[context][i];
      std::uint8_t* at = out + i;
      if (present_[i] != 0) {
        TabledSymbolModel& model = models_[context][i];
        ArithmeticDecoder d = dec_[i];
        run_records<1>(d, count, [&](auto& layer, std::size_t) __attribute__((always_inline)) {
          value = static_cast<std::uint8_t>(value + layer.decode_symbol(model));
          *at = value;
          at += n_;
        });
        dec_[i] = d;
      } else {
        for (std::size_t j = 0; j < count; ++j, at += n_) *at = value;
      }
      last_[context][i] = value;
    }
  }
  // What a record does with the item's contexts: the slot its values come from, the context whose
  // models it uses, and whether that context is used for the first time (its values then start as
  // those of the context before, `from`).
  struct Step {
    std::uint8_t slot = 0, models = 0, fresh = 0, from = 0;
  };

  std::vector<TabledSymbolModel> make_models() const {
    std::vector<TabledSymbolModel> m;
    m.reserve(n_);
    for (std::size_t i = 0; i < n_; ++i) m.emplace_back(256);
    return m;
  }
  unsigned version_;
  std::size_t n_;
  ContextSwitch sw_;
  std::array<std::vector<std::uint8_t>, 4> last_;
  std::array<std::vector<TabledSymbolModel>, 4> models_;
  std::vector<std::uint32_t> sizes_;
  std::vector<ArithmeticDecoder> dec_;
  // Bytes, not std::vector<bool>: read once per byte of every record, where the packed bits cost a
  // shift and a mask each.
  std::vector<std::uint8_t> present_;
  std::vector<Step> steps_;
};

class Wave14 final : public OneLayerItem<Wave14, 29, kFieldWavePacket> {
 public:
  static constexpr std::size_t kMaxSteps = WaveDecoder::kMaxSteps;
  explicit Wave14(unsigned version) : version_(version) {}
  void first(const std::uint8_t* raw, unsigned& context) override {
    sw_.start(context);
    last_[context] = load_wave(raw);
    decoders_[context] = std::make_unique<WaveDecoder>();
  }
  template <class Decoder>
  [[gnu::always_inline]] void step(Decoder& dec, std::uint8_t* out, unsigned context) {
    bool fresh = false;
    const unsigned last = sw_.enter(context, version_, fresh, [&](unsigned from, unsigned to) { last_[to] = last_[from]; });
    if (fresh || !decoders_[sw_.current]) decoders_[sw_.current] = std::make_unique<WaveDecoder>();
    if (present_) last_[last] = decoders_[sw_.current]->decode(dec, last_[last]);
    store_wave(out, last_[last]);
  }

 private:
  unsigned version_;
  ContextSwitch sw_;
  std::array<WavePacket, 4> last_{};
  std::array<std::unique_ptr<WaveDecoder>, 4> decoders_;
};

}  // namespace

std::unique_ptr<PointwiseItem> make_pointwise_item(const LazItem& item) {
  switch (item.type) {
    case LazItemType::Point10:
      if (item.version == 2 && item.size == 20) return std::make_unique<Point10>();
      break;
    case LazItemType::GpsTime11:
      if (item.version == 2 && item.size == 8) return std::make_unique<GpsTime11>();
      break;
    case LazItemType::Rgb12:
      if (item.version == 2 && item.size == 6) return std::make_unique<Rgb12>();
      break;
    case LazItemType::Byte:
      if (item.version == 2 && item.size > 0) return std::make_unique<Bytes10>(item.size);
      break;
    case LazItemType::WavePacket13:
      if ((item.version == 1 || item.version == 2) && item.size == 29) return std::make_unique<WavePacket13>();
      break;
    default: break;
  }
  return nullptr;
}

std::unique_ptr<LayeredItem> make_layered_item(const LazItem& item) {
  if (item.version != 3 && item.version != 4) return nullptr;
  switch (item.type) {
    case LazItemType::Point14:
      if (item.size == 30) return std::make_unique<Point14>();
      break;
    case LazItemType::Rgb14:
      if (item.size == 6) return std::make_unique<Rgb14>(item.version);
      break;
    case LazItemType::RgbNir14:
      if (item.size == 8) return std::make_unique<RgbNir14>(item.version);
      break;
    case LazItemType::Byte14:
      if (item.size > 0) return std::make_unique<Bytes14>(item.size, item.version);
      break;
    case LazItemType::WavePacket14:
      if (item.size == 29) return std::make_unique<Wave14>(item.version);
      break;
    default: break;
  }
  return nullptr;
}

}  // namespace ostrel::scan_native::las
