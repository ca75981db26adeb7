/*
 * Computes content signatures of STEP records, made of two 64-bit halves, so that equal geometry
 * can be recognised under different entity numbers. sig_entity folds a record's text and puts the
 * signature of the referenced record in place of each "#id", while faceted breps go through a
 * shorter path that hashes face structure and coordinates. Both build on absorb, which depends on
 * order, so changing the sequence of calls changes the results. The memo is shared across the
 * walk: it reuses finished records and also stops reference cycles. key_with_params finally mixes
 * in the settings that affect the mesh.
 */
#include "router/content_hash.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "router/decode_util.hpp"

namespace korvo::geometry::router::content_hash {

namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP5 = 0x165667B1ull;
// Starting values for the faceted path; records signed from their text start from kRecordStart
// instead.
constexpr std::uint64_t kFacetedA = 0x89CFFDCDB1B65FD4ull;
constexpr std::uint64_t kFacetedB = 0x384D2960ABDCE2FDull;
constexpr std::uint64_t kDepthCap = 0x2FB25B322ED26D9Bull;

// Doubles are hashed by bit pattern, so 0.0 and -0.0 count as different although they compare
// equal.
std::uint64_t bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_keyword_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
}
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The keyword of a record ("#12 = IFCX (" and the like): the first run of keyword characters after
// the first '=' and any blanks.
std::string_view record_keyword(std::string_view record) {
  const std::size_t eq = record.find('=');
  // An empty result matches no keyword, so a record without '=' is simply not taken for a brep.
  if (eq == std::string_view::npos) return {};
  std::size_t i = eq + 1;
  while (i < record.size() && is_blank(record[i])) ++i;
  const std::size_t start = i;
  while (i < record.size() && is_keyword_char(record[i])) ++i;
  return record.substr(start, i - start);
}

// Only `text` is folded to upper case; `upper` must already be given that way.
bool equals_upper(std::string_view text, std::string_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The end of a quoted string that starts at `open` (the opening quote): the index of its closing
// quote, or the text's end.
std::size_t string_end(std::string_view text, std::size_t open) noexcept {
  std::size_t j = open + 1;
  while (j < text.size()) {
    const std::size_t q = text.find('\'', j);
    if (q == std::string_view::npos) return text.size();
    if (q >= open + 4 && text[q - 3] == '\\' && text[q - 2] == 'S' && text[q - 1] == '\\') {
      j = q + 1;
      continue;
    }
    // A doubled quote stands for one quote inside the string. In 'it''s' the pair at 3 and 4 is
    // stepped over and the answer is 6.
    if (q + 1 < text.size() && text[q + 1] == '\'') {
      j = q + 2;
      continue;
    }
    return q;
  }
  return text.size();
}

}  // namespace

// Every step can be reversed (shifts with xor, multiplication by odd constants), so different
// inputs never give the same output. Zero stays zero.
std::uint64_t fmix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// The two halves take in the same value through different arithmetic and never feed each other, so
// a collision has to happen in both at once.
Signature absorb(Signature s, std::uint64_t v) noexcept {
  s.a = fmix((s.a + v) * kGamma);
  s.b = fmix(std::rotl(s.b, 23) ^ (v * kP2 + kP5));
  return s;
}

Signature fold_bytes(Signature state, std::string_view bytes) noexcept {
  // The length goes in first, so text ending in zero bytes cannot be confused with the zero
  // padding of a short tail. Eleven bytes are absorbed as the number 11, one full word and a word
  // holding the last three bytes.
  state = absorb(state, bytes.size());
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + i, 8);
    // Words are read as little-endian on every platform, which matches the way the tail is put
    // together below and keeps signatures the same across machines.
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    state = absorb(state, v);
  }
  if (full < bytes.size()) {
    std::uint64_t v = 0;
    for (std::size_t i = full; i < bytes.size(); ++i) {
      v |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * (i - full));
    }
    state = absorb(state, v);
  }
  return state;
}

bool is_faceted_brep_record(std::string_view record) {
  // Fast path: "#", digits, "=", blanks, keyword and "(" directly after it.
  std::size_t i = 0;
  if (i < record.size() && record[i] == '#') {
    ++i;
    const std::size_t digits = i;
    while (i < record.size() && is_digit(record[i])) ++i;
    if (i > digits && i < record.size() && record[i] == '=') {
      ++i;
      while (i < record.size() && record[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < record.size() && is_keyword_char(record[i])) ++i;
      // Once "(" follows the keyword directly the answer is final either way. Other spellings,
      // such as a blank before '=', drop out to the slower scan.
      if (i < record.size() && record[i] == '(') return equals_upper(record.substr(start, i - start), "IFCFACETEDBREP");
    }
  }
  return equals_upper(record_keyword(record), "IFCFACETEDBREP");
}

// Returns the first argument if it is a reference that fits 32 bits. The first block handles the
// compact form; a comment ahead of the parenthesis, or blanks inside it, leads to the scan below.
std::optional<std::uint32_t> parse_first_ref(std::string_view record) {
  const std::string_view head = record.substr(0, 64);
  const std::size_t at = head.find_first_of("(/");
  if (at != std::string_view::npos && head[at] == '(' && at + 1 < record.size() && record[at + 1] == '#') {
    std::size_t i = at + 2;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // Reading up to eleven digits tells a number that is too long from one of ten. Eleven digits
    // fall through to the scan, which copes with leading zeros: #00000000007 gives 7.
    while (i < record.size() && is_digit(record[i]) && digits < 11) {
      value = value * 10 + std::uint64_t(record[i] - '0');
      ++digits;
      ++i;
    }
    if (digits > 0 && digits <= 10 && i < record.size() && (record[i] == ',' || record[i] == ')')) {
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    }
  }
  // Any other spelling: the first argument read by a small scan of the record.
  const std::size_t eq = record.find('=');
  std::size_t open = record.find('(', eq == std::string_view::npos ? 0 : eq);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t i = open + 1;
  // Skips any mix of blanks and comments before the argument; an unclosed comment means no
  // reference can be read.
  while (i < record.size()) {
    while (i < record.size() && is_blank(record[i])) ++i;
    if (i + 1 < record.size() && record[i] == '/' && record[i + 1] == '*') {
      const std::size_t close = record.find("*/", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
      continue;
    }
    break;
  }
  if (i >= record.size() || record[i] != '#') return std::nullopt;
  ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (i < record.size() && is_digit(record[i])) {
    // The value stops growing once it has passed the 32-bit limit, so a long run of digits cannot
    // wrap round to a small id. The digits are still consumed.
    if (value <= std::numeric_limits<std::uint32_t>::max()) value = value * 10 + std::uint64_t(record[i] - '0');
    ++digits;
    ++i;
  }
  if (digits == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Follows the record's first reference to its shell and counts the shell's faces without reading
// them; a failure at any step gives no answer rather than zero.
std::optional<std::size_t> faceted_brep_face_count(core::EntityDecoder& decoder, std::uint32_t id) {
  const auto record = decode_util::record_text(decoder, id);
  if (!record) return std::nullopt;
  const auto shell = parse_first_ref(*record);
  if (!shell) return std::nullopt;
  const auto faces = decoder.get_entity_ref_list_fast(*shell);
  if (!faces) return std::nullopt;
  return faces->size();
}

// Signs a brep from counts, flags and coordinates, and no entity number enters the result. It is
// all or nothing: one unreadable bound or a loop of fewer than three points gives no answer, and
// begin_record then signs the text instead.
std::optional<Signature> try_faceted_brep_signature(core::EntityDecoder& decoder, std::uint32_t id) {
  const auto record = decode_util::record_text(decoder, id);
  if (!record) return std::nullopt;
  const auto shell = parse_first_ref(*record);
  if (!shell) return std::nullopt;
  const auto faces = decoder.get_entity_ref_list_fast(*shell);
  if (!faces) return std::nullopt;
  const std::uint64_t n = faces->size();
  Signature s{fmix(n * kGamma + kFacetedA), fmix(kFacetedB ^ (n * kP2 + kP5))};
  std::vector<core::EntityDecoder::Point3> points;
  for (const std::uint32_t face : *faces) {
    const auto bounds = decoder.get_entity_ref_list_fast(face);
    if (!bounds) return std::nullopt;
    // Each count precedes its contents, so the same points divided differently between faces or
    // bounds give another signature.
    s = absorb(s, bounds->size());
    for (const std::uint32_t bound_id : *bounds) {
      const auto bound = decoder.get_face_bound_fast(bound_id);
      if (!bound) return std::nullopt;
      points.clear();
      if (!decoder.get_polyloop_coords_cached_into(bound->loop, points) || points.size() < 3) return std::nullopt;
      s = absorb(s, bound->orientation ? 1 : 0);
      s = absorb(s, bound->outer ? 1 : 0);
      s = absorb(s, points.size());
      for (const auto& p : points) {
        s = absorb(s, bits(p[0]));
        s = absorb(s, bits(p[1]));
        s = absorb(s, bits(p[2]));
      }
    }
  }
  return s;
}

namespace {

// One record being signed: its text, how far it was scanned, the state so far and its memo slot.
struct SignFrame {
  // A view and not a copy: the record text has to stay valid for as long as the frame is on the
  // stack.
  std::string_view text;
  // Text before this position has already gone into the state.
  std::size_t cut = 0;
  std::size_t next = 0;
  Signature state;
  std::uint32_t id = 0;
  std::uint32_t depth = 0;
};

// Resolves a signature at once (memo, depth cap, faceted path, missing record), or pushes a frame
// for the record's text and answers nothing.
std::optional<Signature> begin_record(core::EntityDecoder& decoder, std::uint32_t id, SignatureMemo& memo,
                                      std::uint32_t depth, bool skip_faceted, std::vector<SignFrame>& frames) {
  if (const Signature* known = memo.find(id)) return *known;
  // Not stored in the memo, because the same record may also be reached by a shorter path and then
  // be signed in full. The id is part of this value, so capped records with different numbers stay
  // different.
  if (depth > kDepthLimit) return Signature{fmix(std::uint64_t(id) * kGamma + kDepthCap), fmix(std::uint64_t(id) * kP2 + kP5)};
  const auto record = decode_util::record_text(decoder, id);
  if (!skip_faceted && record && is_faceted_brep_record(*record)) {
    if (const auto faceted = try_faceted_brep_signature(decoder, id)) {
      memo.insert_or_assign(id, *faceted);
      return *faceted;
    }
  }
  if (!record) {
    memo.insert_or_assign(id, kMissingRecord);
    return kMissingRecord;
  }
  // Set before any reference is followed: a record that leads back to itself finds this marker and
  // gets a fixed value instead of looping.
  memo.insert_or_assign(id, kInProgress);
  const std::string_view text = *record;
  const std::size_t eq = text.find('=');
  const std::size_t open = text.find('(');
  // Starting after '=' keeps the record's own number out of its signature. An '=' that comes only
  // after the first parenthesis belongs to the arguments and is ignored.
  const std::size_t start = (eq != std::string_view::npos && (open == std::string_view::npos || eq < open)) ? eq + 1 : 0;
  frames.push_back(SignFrame{text, start, start, kRecordStart, id, depth});
  return std::nullopt;
}

Signature absorb_child(Signature s, const Signature& child) noexcept {
  s = absorb(s, 1);
  s = absorb(s, child.a);
  return absorb(s, child.b);
}

}  // namespace

// For "#5=IFCX(#7,#8);" the state takes in "IFCX(", the signature of 7, ",", the signature of 8
// and ");". skip_faceted applies to the starting record alone, and oversized_refs is added to,
// never reset.
Signature sig_entity(core::EntityDecoder& decoder, std::uint32_t id, SignatureMemo& memo, std::uint32_t depth,
                     std::uint64_t& oversized_refs, bool skip_faceted) {
  // The reference tree is walked with an explicit stack: a chain of any length costs no call depth.
  std::vector<SignFrame> frames;
  if (const auto done = begin_record(decoder, id, memo, depth, skip_faceted, frames)) return *done;
  Signature result;
  while (!frames.empty()) {
    SignFrame& f = frames.back();
    const char* bytes = f.text.data();
    const std::size_t size = f.text.size();
    std::size_t i = f.next;
    bool descended = false;
    while (i < size) {
      const char c = bytes[i];
      if (c != '#' && c != '\'') {
        ++i;
        continue;
      }
      if (c == '\'') {
        // A '#' inside a string is not a reference. The string itself still counts, because `cut`
        // stays put and the next fold includes it.
        i = string_end(f.text, i) + 1;
        continue;
      }
      if (i + 1 >= size || !is_digit(bytes[i + 1])) {
        ++i;
        continue;
      }
      f.state = fold_bytes(f.state, f.text.substr(f.cut, i - f.cut));
      std::size_t j = i + 1;
      std::uint64_t value = 0;
      bool oversized = false;
      while (j < size && is_digit(bytes[j])) {
        if (!oversized) {
          value = value * 10 + std::uint64_t(bytes[j] - '0');
          if (value > std::numeric_limits<std::uint32_t>::max()) oversized = true;
        }
        ++j;
      }
      // The position is saved before the child is begun, so the parent resumes just behind the
      // reference when it is on top again.
      f.cut = j;
      f.next = j;
      i = j;
      if (oversized) {
        ++oversized_refs;
        // An id beyond 32 bits is signed like a reference to a missing record, and the walk goes
        // on.
        f.state = absorb_child(f.state, kMissingRecord);
        continue;
      }
      const std::uint32_t child_depth = f.depth + 1;
      // `f` may move when a frame is pushed: nothing of it is used after this call.
      if (const auto child = begin_record(decoder, static_cast<std::uint32_t>(value), memo, child_depth, false, frames)) {
        // An immediate answer means that no frame was pushed, so the top frame is still the one
        // holding the reference.
        frames.back().state = absorb_child(frames.back().state, *child);
        continue;
      }
      descended = true;
      break;
    }
    if (descended) continue;
    // Copied out because pop_back destroys the frame, while its state is still needed for the memo
    // and the parent.
    SignFrame finished = frames.back();
    frames.pop_back();
    finished.state = fold_bytes(finished.state, finished.text.substr(std::min(finished.cut, size)));
    // Replaces the in-progress marker, so later references to this record get the real signature.
    memo.insert_or_assign(finished.id, finished.state);
    if (frames.empty()) {
      result = finished.state;
    } else {
      frames.back().state = absorb_child(frames.back().state, finished.state);
    }
  }
  return result;
}

// Extends a content signature with the parameters in a fixed order. Doubles go in bit for bit, so
// even the smallest change in scale or offset is a different input.
Key128 key_with_params(const Signature& signature, std::uint8_t quality, const Vec3d& offset,
                       double unit_scale) noexcept {
  Signature s = absorb(signature, quality);
  s = absorb(s, bits(unit_scale));
  s = absorb(s, bits(offset[0]));
  s = absorb(s, bits(offset[1]));
  s = absorb(s, bits(offset[2]));
  return s.key();
}

}  // namespace korvo::geometry::router::content_hash
