/*
 * Decides whether the page may draw an overlay: its sizes must be within the limits and its model
 * still open. A raw JSON body goes through read_overlay_text, which counts without building JSON
 * values. Whatever that reader declines, and calls with other payloads, are decoded into Bucket
 * records that point into the payload and are then checked by check_limits. Both routes test the
 * limits before asking the state hub about the model, so an overlay that fails both tests gets the
 * same error text either way. Nothing of the overlay is kept.
 */
#include "native_grids/native_grids.hpp"

#include "native_grids/overlay_text.hpp"

#include <cmath>
#include <unordered_set>

#include "lib/app_handle.hpp"
#include "lib/record.hpp"
#include "native_model/native_model.hpp"
#include "native_model/seeded_hash.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::native_grids {

namespace {

constexpr std::string_view kInvalid = "Invalid or oversized grid overlay";

// The room left is compared before adding, so the sum cannot wrap: with a two below the maximum
// and b = 5, 5 > 2 gives the maximum itself, which is still far above the limits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The number sent is one above the stored model_index, so model 1 matches index 0. Path and scene
// must match in the same record: a file opened again under another scene fails although its path
// is the same. The search runs inside the hub's with call and hands out only a bool, so no
// reference to a record leaves it.
std::expected<void, std::string> model_open(AppHandle& app, std::uint32_t model, std::string_view path, std::uint64_t scene) {
  const bool open = app.shared_state().with([&](panel_state::StateHub& hub) {
    for (const auto& r : hub.models) {
      if (static_cast<std::uint32_t>(r.model_index + 1) == model && r.path == path && r.scene == scene) return true;
    }
    return false;
  });
  if (!open) return std::unexpected("Grid model was removed or replaced");
  return {};
}


// Converts whatever elements are there to double without counting them, so it relies on
// shape::check_point having found three numbers.
bool finite_point(const json& p) {
  for (const auto& c : p) {
    if (!std::isfinite(c.get<double>())) return false;
  }
  return true;
}

// A label as decoding sees it: its text is only measured, never copied.
struct LabelShape {};

}  // namespace

// The shape checks of decoding, with the JSON reader's texts; nothing is copied.
namespace shape {

std::expected<void, std::string> check_point(const ArgValue& v) {
  const json& p = v.json_value();
  // The common case without building anything; the decoder of a point writes the texts otherwise.
  if (p.is_array() && p.size() == 3 && p[0].is_number() && p[1].is_number() && p[2].is_number()) return {};
  auto decoded = detail::decode<std::array<double, 3>>(v);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

std::expected<void, std::string> check_string(const ArgValue& v) {
  if (!v.json_value().is_string()) return std::unexpected("invalid type: " + detail::json_kind(v.json_value()) + ", expected a string");
  return {};
}

std::expected<void, std::string> check_label(const ArgValue& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"content", "pos"};
  // The index is the place in kKeys, 0 for "content" and 1 for "pos", so reordering the keys would
  // swap the two checks.
  auto r = detail::decode_record<LabelShape>(v, "struct Label", kKeys, [](LabelShape&, std::size_t i, const ArgValue& f) {
    return i == 0 ? check_string(f) : check_point(f);
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The first bad element ends the walk and its error is passed on unchanged; an empty array passes.
template <class Check>
std::expected<void, std::string> check_sequence(const ArgValue& v, Check&& check) {
  const json& list = v.json_value();
  if (!list.is_array()) return std::unexpected("invalid type: " + detail::json_kind(list) + ", expected a sequence");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto r = check(v.element(i)); !r) return r;
  }
  return {};
}

std::expected<void, std::string> check_points(const ArgValue& v) { return check_sequence(v, check_point); }
std::expected<void, std::string> check_labels(const ArgValue& v) { return check_sequence(v, check_label); }

}  // namespace shape

namespace {

// A label record's member, in either form (decoding has checked the shape).
const json& label_member(const json& label, std::size_t index, const char* key) {
  return label.is_array() ? label[index] : label[key];
}

}  // namespace

// Needs lines and labels to be set and checked for shape. Counts run on across the buckets, and a
// bucket's cheap tests come before the walk over its points, so the bucket that breaks a count
// limit is refused before its coordinates are read.
std::expected<void, std::string> check_limits(const std::vector<Bucket>& buckets) {
  std::uint64_t points = 0;
  std::uint64_t labels = 0;
  std::unordered_set<std::string_view, model_data::TextHash, model_data::TextEq> keys;
  for (const auto& b : buckets) {
    points = saturating_add(points, b.lines->size());
    labels = saturating_add(labels, b.labels->size());
    if (b.key.size() > kMaxKeyBytes || b.label.size() > kMaxKeyBytes) return std::unexpected(std::string(kInvalid));
    if (!keys.insert(b.key).second) return std::unexpected(std::string(kInvalid));
    // Two points make one segment: a curve of 4 points is drawn as 3 segments and takes 6 entries
    // here.
    if (b.lines->size() % 2 != 0) return std::unexpected(std::string(kInvalid));
    // The limits themselves are allowed: 1,000,000 points pass and one more pair fails.
    if (points > kMaxPoints || labels > kMaxLabels) return std::unexpected(std::string(kInvalid));
    for (const auto& p : *b.lines) {
      if (!finite_point(p)) return std::unexpected(std::string(kInvalid));
    }
    for (const auto& l : *b.labels) {
      if (label_member(l, 0, "content").get_ref<const std::string&>().size() > kMaxContentBytes ||
          !finite_point(label_member(l, 1, "pos"))) {
        return std::unexpected(std::string(kInvalid));
      }
    }
  }
  return {};
}

std::expected<void, std::string> native_grids_set(AppHandle& app, std::uint32_t model, std::string_view path,
                                                  std::uint64_t scene, const std::vector<Bucket>& buckets) {
  if (auto ok = check_limits(buckets); !ok) return ok;
  return model_open(app, model, path, scene);
}

namespace {

Reply decoded_grids_set(Call& call) {
  OSTREL_ARG(model, call.args.required<std::uint32_t>("model"));
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(scene, call.args.required<std::uint64_t>("scene"));
  OSTREL_ARG(revision, call.args.required<std::uint64_t>("revision"));
  (void)revision;  // decoded, and takes no part
  OSTREL_ARG(buckets, call.args.required<std::vector<Bucket>>("buckets"));
  auto ok = native_grids_set(call.app, model, path, scene, buckets);
  return ok ? Reply::null() : Reply::fail(ok.error());
}

}  // namespace

Reply cmd_native_grids_set(Call& call) {
  const auto* body = std::get_if<RawBody>(&call.inv.payload);
  const auto type = call.inv.headers.find("content-type");
  // A prefix test, so parameters after the media type, such as a charset, do not matter.
  const bool json_text = body != nullptr && type != call.inv.headers.end() && type->second.starts_with("application/json");
  if (!json_text) return decoded_grids_set(call);
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  // An empty result is no error, only a text for the general parse below; a broken limit comes
  // back as a result with within_limits false.
  if (auto read = read_overlay_text(text)) {
    auto ok = read->within_limits ? model_open(call.app, read->model, read->path, read->scene)
                                  : std::expected<void, std::string>(std::unexpected(std::string(kInvalid)));
    return ok ? Reply::null() : Reply::fail(ok.error());
  }
  // Not the plain form: parsed and decoded the general way, for the same answer or the decoding error.
  auto parsed = parse_noting_repeats(text);
  if (!parsed) return Reply::fail("the IPC payload is not valid JSON");
  Invocation inv;
  inv.command = call.inv.command;
  inv.payload = std::move(parsed->value);
  inv.repeated_keys = std::move(parsed->repeated);
  inv.headers = call.inv.headers;
  inv.webview_label = call.inv.webview_label;
  inv.window_label = call.inv.window_label;
  // The decoded buckets point into inv.payload, so inv has to live until decoded_grids_set has
  // returned.
  Call decoded{call.app, inv, Args(inv)};
  return decoded_grids_set(decoded);
}

}  // namespace ostrel::native_grids

namespace ostrel::detail {

// The index follows kKeys. Each shape check comes before the value is taken, since get_ref needs a
// string and check_limits reads the arrays without testing them again. Only views and addresses
// are stored, so a Bucket must not outlive the payload it came from.
std::expected<native_grids::Bucket, std::string> ArgType<native_grids::Bucket>::from(const ArgValue& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"key", "label", "lines", "labels"};
  return decode_record<native_grids::Bucket>(
      v, "struct Bucket", kKeys, [](native_grids::Bucket& b, std::size_t i, const ArgValue& f) -> std::expected<void, std::string> {
        switch (i) {
          case 0:
          case 1: {
            if (auto r = native_grids::shape::check_string(f); !r) return r;
            (i == 0 ? b.key : b.label) = f.json_value().get_ref<const std::string&>();
            return {};
          }
          case 2: {
            if (auto r = native_grids::shape::check_points(f); !r) return r;
            b.lines = &f.json_value();
            return {};
          }
          default: {
            if (auto r = native_grids::shape::check_labels(f); !r) return r;
            b.labels = &f.json_value();
            return {};
          }
        }
      });
}

}  // namespace ostrel::detail
