/*
 * Reads the overlay's arguments in a single forward pass, with one function per level: overlay,
 * bucket, lines, labels and point, all moving the same Reader. Two kinds of trouble are kept
 * apart. Text outside the plain form makes the function at hand fail, and that failure travels up
 * until read_overlay_text answers nothing. A broken limit is only noted in BucketFacts or
 * ok_so_far while reading goes on. Keys and labels stay views into the text, so the text must
 * outlive the read.
 */
#include "native_grids/overlay_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <fast_float/fast_float.h>

#include "native_grids/native_grids.hpp"
#include "native_model/seeded_hash.hpp"

namespace ostrel::native_grids {

namespace {

// Holds at the maximum instead of wrapping, so a total that is too large can never come round to a
// small one that passes.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A cursor over text it does not own. It never goes back: after a failed read it stands somewhere
// inside the value, and the caller has to give up. Only take may be tried and followed by
// something else, since a mismatch there skips no more than white space.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // After a member or element: true for ',' (another follows), false for `close`; nothing else.
  std::optional<bool> next(char close) {
    space();
    if (p_ == end_) return std::nullopt;
    if (*p_ == ',') {
      ++p_;
      return true;
    }
    if (*p_ == close) {
      ++p_;
      return false;
    }
    return std::nullopt;
  }
  bool at_end() {
    space();
    return p_ == end_;
  }

  // A string of printable ASCII without escapes.
  std::optional<std::string_view> plain_string() {
    space();
    if (p_ == end_ || *p_ != '"') return std::nullopt;
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      // Without escapes the view's size is the text's size in bytes, which the limits compare; an
      // escape such as \n would count as two bytes here but one when decoded.
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    std::string_view s(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return s;
  }

  // An unsigned integer as JSON writes one (no sign, fraction or exponent, no leading zero).
  std::optional<std::uint64_t> unsigned_integer() {
    space();
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // No digits at all fails, and so does 007, while a single 0 passes.
    if (p_ == start || (p_ - start > 1 && *start == '0')) return std::nullopt;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return std::nullopt;
    std::uint64_t v = 0;
    const auto r = std::from_chars(start, p_, v);
    // The digits may still be too many for 64 bits; from_chars reports that and the text is left
    // to the general parse.
    if (r.ec != std::errc() || r.ptr != p_) return std::nullopt;
    return v;
  }

  // A JSON number that reads as a finite double: true (the flag keeps the finiteness check of the
  // overlay in one place).
  std::optional<bool> finite_number() {
    space();
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return std::nullopt;
    if (*p_ == '0') {
      // A leading 0 stands alone: in 01 the 1 stays unread, and the ',' or ']' expected next is
      // not found.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return std::nullopt;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return std::nullopt;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return std::nullopt;
    }
    double v = 0;
    // The conversion must end exactly where the grammar walk ended, so both agree on what the
    // number is.
    const auto r = fast_float::from_chars(start, p_, v);
    // A number past the largest double is no JSON value to the general parse: it answers that.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return std::nullopt;
    return true;
  }

  // [x, y, z]: whether all three are finite.
  std::optional<bool> point() {
    if (!take('[')) return std::nullopt;
    bool finite = true;
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && !take(',')) return std::nullopt;
      auto f = finite_number();
      if (!f) return std::nullopt;
      finite = finite && *f;
    }
    // A fourth number fails here, where a ',' stands in place of the ']'.
    if (!take(']')) return std::nullopt;
    return finite;
  }

 private:
  const char* p_;
  const char* end_;
};

// What one bucket contributes to the limits. The flags start true and can only fall, so one bad
// point or label marks the bucket for good.
struct BucketFacts {
  std::string_view key;
  std::string_view label;
  std::uint64_t points = 0;
  std::uint64_t labels = 0;
  bool finite = true;
  bool labels_ok = true;
};

// Points of "lines": [[x, y, z], ...].
bool read_lines(Reader& r, BucketFacts& b) {
  if (!r.take('[')) return false;
  r.space();
  // The empty array has to be caught before the loop, which expects a point at each turn.
  if (r.take(']')) return true;
  for (;;) {
    auto f = r.point();
    if (!f) return false;
    b.finite = b.finite && *f;
    ++b.points;
    auto more = r.next(']');
    if (!more) return false;
    if (!*more) return true;
  }
}

// {"content": text, "pos": point}, each member once.
bool read_label(Reader& r, BucketFacts& b) {
  if (!r.take('{')) return false;
  bool content = false;
  bool pos = false;
  for (;;) {
    auto key = r.plain_string();
    if (!key || !r.take(':')) return false;
    // A repeated member drops to the last branch and fails the read, so the general parse decides
    // what a repeat means.
    if (*key == "content" && !content) {
      auto text = r.plain_string();
      if (!text) return false;
      // Noted, not returned: the rest of the text still has to be read.
      if (text->size() > kMaxContentBytes) b.labels_ok = false;
      content = true;
    } else if (*key == "pos" && !pos) {
      auto f = r.point();
      if (!f) return false;
      if (!*f) b.labels_ok = false;
      pos = true;
    } else {
      return false;
    }
    auto more = r.next('}');
    if (!more) return false;
    if (!*more) break;
  }
  return content && pos;
}

bool read_labels(Reader& r, BucketFacts& b) {
  if (!r.take('[')) return false;
  if (r.take(']')) return true;
  for (;;) {
    if (!read_label(r, b)) return false;
    ++b.labels;
    auto more = r.next(']');
    if (!more) return false;
    if (!*more) return true;
  }
}

bool read_bucket(Reader& r, BucketFacts& b) {
  if (!r.take('{')) return false;
  unsigned seen = 0;
  for (;;) {
    auto key = r.plain_string();
    if (!key || !r.take(':')) return false;
    // One bit per member, in any order. After "key" and "label" seen is 3, so a second "label"
    // finds bit 2 set and fails; all four together make the 15 tested at the end.
    unsigned bit = *key == "key" ? 1u : *key == "label" ? 2u : *key == "lines" ? 4u : *key == "labels" ? 8u : 0u;
    if (bit == 0 || (seen & bit) != 0) return false;
    seen |= bit;
    bool ok = false;
    if (bit == 1 || bit == 2) {
      auto text = r.plain_string();
      if (text) (bit == 1 ? b.key : b.label) = *text;
      ok = text.has_value();
    } else if (bit == 4) {
      ok = read_lines(r, b);
    } else {
      ok = read_labels(r, b);
    }
    if (!ok) return false;
    auto more = r.next('}');
    if (!more) return false;
    if (!*more) break;
  }
  return seen == 15;
}

}  // namespace

// Members may come in any order, each exactly once: their bits 1, 2, 4, 8 and 16 add up to 31. An
// empty bucket list is within the limits.
std::optional<OverlayText> read_overlay_text(std::string_view text) {
  Reader r(text);
  if (!r.take('{')) return std::nullopt;
  OverlayText out;
  unsigned seen = 0;
  bool ok_so_far = true;
  std::uint64_t points = 0;
  std::uint64_t labels = 0;
  std::unordered_set<std::string_view, model_data::TextHash, model_data::TextEq> keys;
  for (;;) {
    auto key = r.plain_string();
    if (!key || !r.take(':')) return std::nullopt;
    const unsigned bit = *key == "model" ? 1u : *key == "path" ? 2u : *key == "scene" ? 4u : *key == "revision" ? 8u
                         : *key == "buckets" ? 16u : 0u;
    if (bit == 0 || (seen & bit) != 0) return std::nullopt;
    seen |= bit;
    if (bit == 1) {
      auto v = r.unsigned_integer();
      // A model number past 32 bits is not cut down; it goes to the general parse.
      if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      out.model = static_cast<std::uint32_t>(*v);
    } else if (bit == 2) {
      auto v = r.plain_string();
      if (!v) return std::nullopt;
      out.path = std::string(*v);
    } else if (bit == 4 || bit == 8) {
      auto v = r.unsigned_integer();
      if (!v) return std::nullopt;
      (bit == 4 ? out.scene : out.revision) = *v;
    } else {
      if (!r.take('[')) return std::nullopt;
      if (!r.take(']')) {
        for (;;) {
          BucketFacts b;
          if (!read_bucket(r, b)) return std::nullopt;
          // The checks of the decoded overlay, bucket by bucket; the first failure decides, but
          // the text is read to its end, since a decoding error further on answers first.
          if (ok_so_far) {
            points = saturating_add(points, b.points);
            labels = saturating_add(labels, b.labels);
            ok_so_far = b.key.size() <= kMaxKeyBytes && b.label.size() <= kMaxKeyBytes && keys.insert(b.key).second &&
                        b.points % 2 == 0 && points <= kMaxPoints && labels <= kMaxLabels && b.finite && b.labels_ok;
          }
          auto more = r.next(']');
          if (!more) return std::nullopt;
          if (!*more) break;
        }
      }
    }
    auto more = r.next('}');
    if (!more) return std::nullopt;
    if (!*more) break;
  }
  // Text after the closing brace also rules out the plain form.
  if (seen != 31 || !r.at_end()) return std::nullopt;
  out.within_limits = ok_so_far;
  return out;
}

}  // namespace ostrel::native_grids
