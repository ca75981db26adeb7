#include "native_store/commands.hpp"

#include "native_store/native_store.hpp"

namespace ostrel::native_store {

std::expected<std::vector<std::uint8_t>, std::string> get_native_store(const std::string& path) {
  auto model = native_model::acquire(path);
  if (!model) return std::unexpected(model.error());
  auto payload = store_payload(**model);
  // The model stays open (and counted) either way; later requests on it fail the same way.
  if (auto damaged = native_model::damage_error(**model)) return std::unexpected(*damaged);
  return payload;
}

Reply cmd_get_native_store(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  auto payload = get_native_store(path);
  if (!payload) return Reply::fail(std::move(payload.error()));
  return Reply::raw(std::move(*payload));
}

}  // namespace ostrel::native_store
