/*
 * Runs three commands on models that are already open: dropping one open, returning entity text,
 * and returning the text of a reference closure. Each command decodes its arguments first. The two
 * text commands then borrow the model by path, build a payload and turn either the bytes or the
 * error into a reply.
 */
#include "native_model/commands.hpp"

#include "native_model/native_model.hpp"

namespace ostrel::native_model {

namespace {

using Payload = std::expected<std::vector<std::uint8_t>, std::string>;

// `model` is a shared owner, so a close during `build` cannot unmap the bytes being read.
template <class Build>
Payload with_model(const std::string& path, Build&& build) {
  auto model = get(path);
  if (!model) return std::unexpected(model.error());
  auto payload = build(**model);
  // Checked after `build`, because damage shows up only when a read meets the cut part; the
  // finished payload is then dropped for the error.
  if (auto damaged = damage_error(**model)) return std::unexpected(*damaged);
  return payload;
}

Reply reply_of(Payload payload) {
  if (!payload) return Reply::fail(std::move(payload.error()));
  return Reply::raw(std::move(*payload));
}

}  // namespace

Payload native_entity_text(const std::string& path, const std::vector<std::uint32_t>& ids) {
  return with_model(path, [&](const NativeModel& model) { return entity_text_payload(model, ids); });
}

Payload native_entity_closure(const std::string& path, const std::vector<std::uint32_t>& ids, bool geometry) {
  return with_model(path, [&](const NativeModel& model) {
    return entity_text_payload(model, closure_ids(model, ids, geometry));
  });
}

Reply cmd_native_model_close(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  native_model_close(path);
  return Reply::null();
}

Reply cmd_native_entity_text(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(ids, call.args.required<std::vector<std::uint32_t>>("ids"));
  return reply_of(native_entity_text(path, ids));
}

Reply cmd_native_entity_closure(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(ids, call.args.required<std::vector<std::uint32_t>>("ids"));
  OSTREL_ARG(geometry, call.args.optional<bool>("geometry"));
  // A missing `geometry` counts as false.
  return reply_of(native_entity_closure(path, ids, geometry.value_or(false)));
}

}  // namespace ostrel::native_model
