/*
 * Turns IPC calls into calls on the cache, streaming, detail and one-shot functions, and their
 * outcomes into replies. A handler reads its named arguments first, so the work starts with typed
 * values. A missing manifest or stream status is a normal answer and goes out as null, while error
 * text from a shard read, a streaming run or the one-shot becomes a failed reply. Nothing is kept
 * here between calls.
 */
#include "geometry_stream/commands.hpp"

#include "geometry_stream/detail.hpp"
#include "geometry_stream/one_shot.hpp"
#include "geometry_stream/stream.hpp"
#include "lib/env.hpp"

namespace ostrel::geometry_stream {

namespace {

// Shard bytes leave as a raw reply instead of JSON, and both the bytes and the error text are
// moved, since r is this function's own copy.
Reply bytes_reply(std::expected<Bytes, std::string> r) {
  if (!r) return Reply::fail(std::move(r.error()));
  return Reply::raw(std::move(*r));
}

}  // namespace

// Tells whether the variable yields a value; what that value says is not looked at.
Reply cmd_demesh_report_enabled(Call&) { return Reply::value(json(env_text("OSTREL_DEMESH_REPORT").has_value())); }

Reply cmd_native_context_meshes_add(Call& call) {
  OSTREL_ARG(meshes, call.args.required<json>("meshes"));
  (void)meshes;
  return Reply::null();
}

Reply cmd_native_context_meshes_remove(Call& call) {
  OSTREL_ARG(ids, call.args.required<std::vector<std::uint32_t>>("ids"));
  (void)ids;
  return Reply::null();
}

Reply cmd_get_native_geometry_cache_manifest(Call& call) {
  OSTREL_ARG(key, call.args.required<std::string>("cacheKey"));
  auto m = get_native_geometry_cache_manifest(key);
  return m ? Reply::value(*m) : Reply::null();
}

Reply cmd_get_native_instanced_shard(Call& call) {
  OSTREL_ARG(key, call.args.required<std::string>("cacheKey"));
  OSTREL_ARG(index, call.args.required<std::uint64_t>("shardIndex"));
  return bytes_reply(get_native_instanced_shard(key, index));
}

// A name that is not known is no error: "ultra" stores level 2 and still replies null.
Reply cmd_set_native_detail(Call& call) {
  OSTREL_ARG(level, call.args.required<std::string>("level"));
  set_native_detail(level);
  return Reply::null();
}

Reply cmd_get_native_geometry_cache_stream_status(Call& call) {
  OSTREL_ARG(key, call.args.required<std::string>("cacheKey"));
  auto s = get_native_geometry_cache_stream_status(key);
  return s ? Reply::value(*s) : Reply::null();
}

Reply cmd_get_native_geometry_cache_packed_shard(Call& call) {
  OSTREL_ARG(key, call.args.required<std::string>("cacheKey"));
  OSTREL_ARG(index, call.args.required<std::uint64_t>("shardIndex"));
  return packed_shard_reply(key, index, call.inv.takes_files);
}

// The label check precedes the arguments, so a web view nested in a window is refused whatever it
// passes.
Reply cmd_get_geometry_streaming_from_path(Call& call) {
  // Shards are announced to every web view; the load belongs to a window's own page.
  if (call.inv.webview_label != call.inv.window_label) return Reply::fail("current webview is not a WebviewWindow");
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(key, call.args.required<std::string>("cacheKey"));
  OSTREL_ARG(prefer_packed, call.args.optional<bool>("preferPackedShards"));
  (void)prefer_packed;
  auto stats = get_geometry_streaming_from_path(call.app, path, key, call.inv.webview_label);
  if (!stats) return Reply::fail(std::move(stats.error()));
  return Reply::value(stats->to_json());
}

// The file arrives as a list of numbers, one per byte.
Reply cmd_get_geometry(Call& call) {
  OSTREL_ARG(buffer, call.args.required<std::vector<std::uint8_t>>("buffer"));
  auto r = geometry::get_geometry(buffer);
  if (!r) return Reply::fail(std::move(r.error()));
  return Reply::value(*r);
}

}  // namespace ostrel::geometry_stream
