// Geometry streaming through the commands: miss and hit, fetches, status and manifest, a key
// registered again, and the disk cache's key, manifest acceptance, atomic commit, prune and clear.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fake_app.hpp"
#include "geometry_stream/cache_entry.hpp"
#include "geometry_stream/detail.hpp"
#include "geometry_stream/disk_cache.hpp"
#include "geometry_stream/stream.hpp"
#include "ifc_engine/run_sink.hpp"
#include "lib/dispatcher.hpp"
#include "model_data_util.hpp"
#include "walls_fixture.hpp"

namespace ostrel::geometry_stream {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::FakeApp;
using ostrel::testing::TempDir;

// Walls on a grid of rows of 20, each a little wider than the one before.
std::string walls_model(int count) { return testing::walls_model(count, {.per_row = 20, .width_step = 10}); }

// A test cache root and a models folder; OSTREL_CACHE_MIN_MESH_MS as given.
class Streaming : public ::testing::Test {
 protected:
  // Points the disk cache at this test's own folder. The minimum time of 0 ms lets even the small
  // models here be kept, which the hit tests depend on.
  void SetUp() override {
    ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
    ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", cache_.path().c_str(), 1);
    ::setenv("OSTREL_CACHE_MIN_MESH_MS", "0", 1);
    // The detail level is shared by the whole process and outlives a test, so each test starts
    // from the same one.
    set_native_detail("medium");
  }
  // Environment variables belong to the process, so leaving them set would send later tests to a
  // folder that is already deleted.
  void TearDown() override {
    ::unsetenv("OSTREL_NATIVE_RENDERER");
    ::unsetenv("OSTREL_NATIVE_TEST_CACHE_DIR");
    ::unsetenv("OSTREL_CACHE_MIN_MESH_MS");
  }

  // A command that is not dispatched is recorded as a failure and turned into a failed reply, so
  // callers can read the result without checking for an absent one.
  Reply stream(const std::string& path, const std::string& key) {
    auto r = app_.call("get_geometry_streaming_from_path", {{"path", path}, {"cacheKey", key}});
    EXPECT_TRUE(r);
    return r ? *r : Reply::fail("not dispatched");
  }
  // Replies obtained this way carry the shard as bytes, not as a file, even when it is read from
  // the disk cache.
  Reply fetch(const std::string& key, std::uint64_t i) {
    return *app_.call("get_native_geometry_cache_packed_shard", {{"cacheKey", key}, {"shardIndex", i}});
  }
  // The fetch as the page's byte channel makes it: files are taken.
  Reply fetch_taking_files(const std::string& key, std::uint64_t i) {
    // The callback stores into this local and the result is read as soon as dispatch returns, so
    // the command has to answer within the call. Otherwise the helper returns the "not answered"
    // failure.
    std::optional<Reply> reply;
    Invocation inv;
    inv.command = "get_native_geometry_cache_packed_shard";
    inv.payload = json{{"cacheKey", key}, {"shardIndex", i}};
    inv.webview_label = inv.window_label = "main";
    inv.takes_files = true;
    inv.respond = [&reply](Reply r) { reply = std::move(r); };
    EXPECT_TRUE(dispatch(app_, std::move(inv)));
    return reply ? std::move(*reply) : Reply::fail("not answered");
  }
  // An unknown key gives JSON null instead of an error, so tests can ask about keys that were
  // refused.
  json status(const std::string& key) {
    return json::parse(app_.call("get_native_geometry_cache_stream_status", {{"cacheKey", key}})->text);
  }
  // Gives null for an unknown key, and also for a stream that has no coordinates to report yet or
  // failed before it had them.
  json manifest(const std::string& key) {
    return json::parse(app_.call("get_native_geometry_cache_manifest", {{"cacheKey", key}})->text);
  }
  // Keeps the order of emission and passes over other events. Tests clear app_.events between
  // streams to see the announcements of one stream alone.
  std::vector<std::uint32_t> shard_events() const {
    std::vector<std::uint32_t> out;
    for (const auto& [event, payload] : app_.events) {
      if (event == kShardReadyEvent) out.push_back(json::parse(payload).at("shardIndex").get<std::uint32_t>());
    }
    return out;
  }
  // Directory order is unspecified, so entries()[0] is meaningful only when the cache holds a
  // single entry.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(cache_.path())) out.push_back(e.path());
    return out;
  }

  TempDir cache_{"geo_cache"};
  TempDir models_{"geo_models"};
  FakeApp app_;
};

TEST(ShellRequests, WhatEveryShellCallerAsksOfThePipeline) {
  const auto request = ifc_engine::run::shell_request(128, 2048, 3);
  EXPECT_EQ(request.batch_size, 128U);
  EXPECT_EQ(request.pass_size, 2048U);
  EXPECT_EQ(request.tessellation_quality, 3U);
  EXPECT_TRUE(request.space_properties);
  EXPECT_TRUE(request.presentation_layers);
  EXPECT_TRUE(request.keep_meshes);
  // The optional parts must be empty and the switches off unless a caller sets them, so a changed
  // default in shell_request fails here.
  EXPECT_FALSE(request.filter_ids || request.prebuilt_index || request.cancel);
  EXPECT_FALSE(request.prioritize || request.quick_bootstrap || request.finishes || request.skip_openings ||
               request.material_layers || request.instancing);
  EXPECT_EQ(request.opening_filter, 0U);
}

TEST_F(Streaming, MissThenHitServeIdenticalShards) {
  const auto path = models_.write("walls.ifc", walls_model(200)).string();
  Reply miss = stream(path, "k1");
  ASSERT_TRUE(miss.ok()) << miss.text;
  const json stats = json::parse(miss.text);
  EXPECT_GT(stats["totalMeshes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(stats["totalTriangles"].get<std::uint64_t>(), 0u);
  const std::vector<std::uint32_t> announced = shard_events();
  ASSERT_GE(announced.size(), 2u);  // 200 products in batches of 128
  // Shards are numbered from 0 without gaps, in the order of their announcement.
  for (std::uint32_t i = 0; i < announced.size(); ++i) EXPECT_EQ(announced[i], i);

  const json st = status("k1");
  EXPECT_EQ(st["readyShardCount"], announced.size());
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["failed"], false);
  EXPECT_FALSE(st.contains("errorMessage"));
  EXPECT_EQ(st["totalMeshes"], stats["totalMeshes"]);
  const json m = manifest("k1");
  EXPECT_EQ(m["shardCount"], announced.size());
  // The snapshot size is reported as 0 in the stream's manifest.
  EXPECT_EQ(m["metadataSnapshotSize"], 0);
  EXPECT_EQ(m["coordinates"]["meshCoordinateSpace"].is_string(), true);

  std::vector<Bytes> first;
  std::uint64_t meshes = 0;
  for (std::uint32_t i = 0; i < announced.size(); ++i) {
    Reply r = fetch("k1", i);
    ASSERT_TRUE(r.ok()) << r.text;
    first.push_back(r.bytes.to_vector());
    std::uint32_t n = 0;
    // Byte 8 is the third header word, the shard's mesh count. Summed over the shards it must
    // equal the total in the reply, so no shard is missing or counted twice.
    std::memcpy(&n, r.bytes.data() + 8, 4);
    meshes += n;
    // Committed: a second fetch reads the shard file.
    EXPECT_EQ(fetch("k1", i).bytes, r.bytes);
  }
  EXPECT_EQ(meshes, stats["totalMeshes"].get<std::uint64_t>());
  // The finished run leaves one entry folder, holding the manifest and the marker of its last
  // access.
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_TRUE(fs::exists(entries()[0] / "manifest.json"));
  EXPECT_TRUE(fs::exists(entries()[0] / ".accessed"));

  // The same file again: a hit, every shard announced before the reply, read from disk.
  app_.events.clear();
  Reply hit = stream(path, "k2");
  ASSERT_TRUE(hit.ok()) << hit.text;
  const json hit_stats = json::parse(hit.text);
  // A hit parses nothing and reports a time of zero, while the mesh totals come out as they did on
  // the miss.
  EXPECT_EQ(hit_stats["parseTimeMs"], 0.0);
  EXPECT_EQ(hit_stats["totalMeshes"], stats["totalMeshes"]);
  EXPECT_EQ(hit_stats["totalTriangles"], stats["totalTriangles"]);
  EXPECT_EQ(shard_events(), announced);
  for (std::uint32_t i = 0; i < announced.size(); ++i) {
    EXPECT_EQ(fetch("k2", i).bytes, first[i]);
    // The second fetch of each shard shows that a shard served from disk is not used up by being
    // read.
    EXPECT_EQ(fetch("k2", i).bytes, first[i]);
    Reply inst = *app_.call("get_native_instanced_shard", {{"cacheKey", "k2"}, {"shardIndex", i}});
    EXPECT_TRUE(inst.ok());
    // These walls yield no instanced data; the reply is then a success with no bytes, not an
    // error.
    EXPECT_TRUE(inst.bytes.empty());
  }
  EXPECT_EQ(manifest("k2")["coordinates"], m["coordinates"]);
}

// The page's byte channel takes a shard that lies in the disk cache as the file itself; a shard held
// in memory still comes as bytes. Either way the page reads the same bytes as a caller that takes
// no files gets.
TEST_F(Streaming, ACallerTakingFilesGetsCachedShardsAsTheirFiles) {
  const auto path = models_.write("walls.ifc", walls_model(200)).string();
  // This stream finds an empty cache and so meshes the model. Its shards are first held in memory,
  // and the finished run also leaves them in the cache for the second key.
  ASSERT_TRUE(stream(path, "mem").ok());
  const std::size_t count = shard_events().size();
  ASSERT_GE(count, 2u);
  std::vector<ByteBuffer> expected;
  for (std::uint32_t i = 0; i < count; ++i) {
    Reply r = fetch_taking_files("mem", i);  // the run's own shards, in memory
    ASSERT_TRUE(r.ok()) << r.text;
    // The first fetch takes the shard out of memory, so even a caller that accepts files receives
    // bytes.
    EXPECT_EQ(r.file, nullptr);
    expected.push_back(std::move(r.bytes));
  }
  ASSERT_TRUE(stream(path, "hit").ok());
  // Read as the web process's module reads a reply's file: from its start, the length given.
  const auto file_bytes = [](const FileBytes& f) {
    std::vector<std::uint8_t> out(f.length());
    std::size_t done = 0;
    while (done < out.size()) {
      // pread takes its own offset and leaves the descriptor's position alone. It may return fewer
      // bytes than asked, hence the loop; a file that ends early leaves a shorter vector, which
      // the comparison then catches.
      const ssize_t n = ::pread(f.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  };
  // By now the shards of "mem" have been taken from memory once, so both keys read the disk cache.
  // Whether a file or bytes come back depends on the caller alone.
  const struct {
    const char* key;
    bool files;
  } cases[] = {{"mem", true}, {"mem", false}, {"hit", true}, {"hit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} files {}", c.key, c.files));
    for (std::uint32_t i = 0; i < count; ++i) {
      Reply r = c.files ? fetch_taking_files(c.key, i) : fetch(c.key, i);
      ASSERT_TRUE(r.ok()) << r.text;
      ASSERT_EQ(r.file != nullptr, c.files);
      if (c.files) {
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_EQ(file_bytes(*r.file), expected[i].to_vector());
      } else {
        EXPECT_EQ(r.bytes, expected[i]);
      }
    }
  }
  // A shard file gone: an error, as for a reader of bytes.
  fs::remove(entries()[0] / shard_file_name(0));
  // The key is still registered, but its shard is read at fetch time, so a file deleted after the
  // hit turns into an error that names the shard and the key.
  const Reply gone = fetch_taking_files("hit", 0);
  EXPECT_FALSE(gone.ok());
  EXPECT_TRUE(gone.text.starts_with("shard 0 re-read failed for hit")) << gone.text;
  EXPECT_FALSE(fetch_taking_files("nobody", 0).ok());
}

TEST_F(Streaming, AQuickRunLeavesNoEntryAndShardsAreTakenOnce) {
  ::unsetenv("OSTREL_CACHE_MIN_MESH_MS");  // 2000 ms: a tiny model is quicker
  const auto path = models_.write("small.ifc", walls_model(3)).string();
  Reply r = stream(path, "quick");
  ASSERT_TRUE(r.ok()) << r.text;
  // With no entry on disk, memory holds the only copy of the shard, which is why it can be fetched
  // just once below.
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(shard_events().size(), 1u);
  EXPECT_TRUE(fetch("quick", 0).ok());
  const struct {
    std::uint64_t index;
    std::string error;
  } errors[] = {{0, "shard 0 already taken for quick"}, {1, "shard 1 not ready for quick"}};
  // The two errors keep apart a shard that was handed out and one that was never announced.
  for (const auto& e : errors) {
    Reply again = fetch("quick", e.index);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.text, e.error);
  }
  EXPECT_EQ(fetch("nobody", 0).text, "no cache entry for nobody");
  EXPECT_EQ(app_.call("get_native_instanced_shard", {{"cacheKey", "nobody"}, {"shardIndex", 0}})->text,
            "no cache entry for nobody");
  // For a known key an index without instanced data gives empty bytes; the error above is kept for
  // unknown keys.
  EXPECT_TRUE(app_.call("get_native_instanced_shard", {{"cacheKey", "quick"}, {"shardIndex", 9}})->bytes.empty());
  EXPECT_TRUE(status("nobody").is_null());
  EXPECT_TRUE(manifest("nobody").is_null());
}

// Two promises fix the order of the threads: announced fires when the first run emits its first
// event, and resume lets that run go on. In between, the main thread runs one stream for another
// view and one for the same view.
TEST_F(Streaming, ANewStreamOfAViewStopsTheOneItHadGoing) {
  // The first run is held at the announcement of its first shard until the same view's next stream
  // has run, so the stop always comes mid-run (after the first of several passes).
  const auto big = models_.write("big.ifc", walls_model(3000)).string();
  const auto small = models_.write("small.ifc", walls_model(5)).string();
  std::promise<void> announced;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  FakeApp first_app;
  first_app.on_emit = [&, held = false](std::string_view, const std::string&) mutable {
    // exchange returns the old value, so the first event blocks and later ones pass straight
    // through. Without it a second event would call set_value again, which throws.
    if (std::exchange(held, true)) return;
    announced.set_value();
    resumed.wait();
  };
  std::expected<StreamStats, std::string> first;
  // The thread writes first, and the main thread reads it only after join, so no lock is needed.
  std::thread runner([&] { first = get_geometry_streaming_from_path(first_app, big, "first", "main"); });
  announced.get_future().wait();
  // Another view's stream leaves it alone; the same view's next one (the command names the asking
  // view) stops it.
  FakeApp other_app;
  // This stream names a different view, so it must not count as a successor of the held run.
  EXPECT_TRUE(get_geometry_streaming_from_path(other_app, small, "other", "native-tables"));
  const Reply second = stream(small, "second");
  // The second stream has finished at this point, so its stop request is already in place when the
  // first run wakes.
  resume.set_value();
  runner.join();
  ASSERT_TRUE(second.ok()) << second.text;
  EXPECT_EQ(json::parse(second.text)["totalMeshes"], 5U);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kStoppedText);
  EXPECT_EQ(first_app.events.size(), 1U);  // nothing announced after the stop

  const json st = status("first");
  EXPECT_EQ(st["failed"], true);
  EXPECT_EQ(st["done"], false);
  EXPECT_EQ(st["errorMessage"], std::string(kStoppedText));
  EXPECT_EQ(st["readyShardCount"], 0);  // its shards are let go
  EXPECT_LT(st["readyMeshes"].get<std::uint64_t>(), 3000U);
  EXPECT_FALSE(fetch("first", 0).ok());
  // Only the small model's entry is in the cache: a stopped run keeps nothing.
  ASSERT_EQ(entries().size(), 1U);
  // The stop does not outlive its run: the view's next stream runs whole.
  const auto third = get_geometry_streaming_from_path(first_app, big, "third", "main");
  // The same app and view are used again, so a stop flag left over from the first run would cut
  // this one short.
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->total_meshes, 3000U);
}

TEST_F(Streaming, MinimumTimeSetting) {
  // A sign and an exponent are accepted: "+12.5" gives 12.5 and "1e3" gives 1000. Text that is not
  // a number from its first character, such as "abc" or " 1", falls back to 2000 ms.
  const std::pair<const char*, double> cases[] = {
      {"0", 0.0}, {"-5", -5.0}, {"+12.5", 12.5}, {"abc", 2000.0}, {"", 2000.0}, {" 1", 2000.0}, {"1e3", 1000.0}};
  for (const auto& [text, value] : cases) {
    ::setenv("OSTREL_CACHE_MIN_MESH_MS", text, 1);
    EXPECT_EQ(min_mesh_ms(), value) << text;
  }
  ::setenv("OSTREL_CACHE_MIN_MESH_MS", "NaN", 1);
  // NaN is unequal to itself, so the equality check of the loop above could not be used for it.
  EXPECT_TRUE(std::isnan(min_mesh_ms()));  // keeps no run
}

TEST_F(Streaming, AMissingFileFailsTheStream) {
  Reply r = stream((models_.path() / "absent.ifc").string(), "gone");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.text.starts_with("read error: ")) << r.text;
  // The key is registered before the file is read, so the failure can also be learned from the
  // status, with the same text as the reply.
  const json st = status("gone");
  EXPECT_EQ(st["failed"], true);
  EXPECT_EQ(st["done"], false);
  EXPECT_EQ(st["errorMessage"], r.text);
  EXPECT_TRUE(manifest("gone").is_null());
}

TEST_F(Streaming, AModelWithoutMeshesAnnouncesNothing) {
  const auto path = models_.write("empty.ifc", testing::step_file("#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n")).string();
  Reply r = stream(path, "none");
  // A model with nothing to draw is a success: the manifest answers with zero shards instead of
  // null.
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_TRUE(shard_events().empty());
  EXPECT_EQ(manifest("none")["shardCount"], 0);
  EXPECT_EQ(json::parse(r.text)["totalMeshes"], 0);
}

TEST_F(Streaming, OnlyAWindowsOwnWebViewMayStream) {
  Invocation inv;
  inv.command = "get_geometry_streaming_from_path";
  inv.payload = json{{"path", "/x.ifc"}, {"cacheKey", "panel"}};
  // The webview's label differs from its window's, which marks it as a view inside the window and
  // not the window's own.
  inv.webview_label = "panel-view";
  inv.window_label = "main";
  std::optional<Reply> reply;
  inv.respond = [&](Reply r) { reply = std::move(r); };
  ASSERT_TRUE(dispatch(app_, std::move(inv)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "current webview is not a WebviewWindow");
  // The call is refused before its key is registered, so no status entry is left behind.
  EXPECT_TRUE(status("panel").is_null());
}

// Drives StreamRun directly, without the pipeline, so that two runs can share one key. The token
// from register_stream tells them apart, and a run may change the entry only while its token is
// the latest.
TEST_F(Streaming, ARunWhoseKeyWasRegisteredAgainNoLongerTouchesTheEntry) {
  MeshData m;
  m.express_id = 5;
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  m.indices = {0, 1, 2};
  const std::vector<MeshData> batch{m};

  const auto g1 = register_stream("again");
  // Without a cache folder the run keeps its shards in memory and writes nothing to disk.
  StreamRun first(app_, "again", g1, std::nullopt);
  first.frame = ifc_engine::run::FrameSlot{{1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {}};
  // The last two numbers are the progress, 1 mesh of 10, which the status repeats.
  first.on_batch(batch, 1, 10);
  EXPECT_EQ(status("again")["readyShardCount"], 1);
  EXPECT_EQ(status("again")["readyMeshes"], 1);
  EXPECT_EQ(status("again")["totalMeshes"], 10);
  // The first batch after the frame gives provisional coordinates: the manifest answers.
  const json coords = manifest("again")["coordinates"];
  EXPECT_EQ(coords["meshCoordinateSpace"], "baked");
  // The shift is the frame's translation negated, so 5 along x becomes -5. The zero components
  // become -0.0, which compares equal to 0.0.
  EXPECT_EQ(coords["originShiftIfc"], (json{{"x", -5.0}, {"y", -0.0}, {"z", -0.0}}));
  EXPECT_EQ(coords["hasRtcOffset"], true);

  // Registering the key again replaces its entry, so the coordinates of the first run are gone at
  // once.
  const auto g2 = register_stream("again");
  EXPECT_NE(g1, g2);
  EXPECT_TRUE(manifest("again").is_null());
  app_.events.clear();
  // The batch comes from a run whose token is out of date. It is packed and counted by that run
  // but neither stored nor announced.
  first.on_batch(batch, 2, 10);
  EXPECT_EQ(status("again")["readyShardCount"], 0);
  EXPECT_TRUE(shard_events().empty());
  EXPECT_EQ(first.next_shard, 2u);  // the old run still counts its own shards

  StreamRun second(app_, "again", g2, std::nullopt);
  second.on_batch(batch, 1, 1);
  EXPECT_EQ(status("again")["readyShardCount"], 1);
  // The new run numbers its shards from 0, independently of how far the old one had come.
  EXPECT_EQ(shard_events(), (std::vector<std::uint32_t>{0}));
}

TEST_F(Streaming, AShardWriteFailureStillServesFromMemoryAndKeepsNoEntry) {
  MeshData m;
  m.express_id = 5;
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.indices = {0, 1, 2};
  const std::vector<MeshData> batch{m};
  const auto g = register_stream("diskfull");
  // The parent folder does not exist either, so the first shard write fails and stands in for a
  // full disk.
  StreamRun run(app_, "diskfull", g, cache_.path() / "0123456789abcdef" / "gone");
  run.on_batch(batch, 1, 2);
  run.on_batch(batch, 2, 2);
  // One failed write ends the run's use of the disk, while both shards can still be fetched below.
  EXPECT_FALSE(run.writable);
  EXPECT_TRUE(fetch("diskfull", 0).ok());
  EXPECT_TRUE(fetch("diskfull", 1).ok());
}

// ---- key, manifest, commit

TEST(CacheKey, WhatChangesTheKey) {
  TempDir dir("geo_key");
  const auto small = dir.write("small.ifc", std::string(1000, 'a'));
  const auto key = disk_cache_key(small, 2, "build-1");
  ASSERT_TRUE(key);
  // The key doubles as the folder name of a cache entry: 16 lower-case hex digits. Prune and clear
  // recognise entries by this form, so a change here must be made there too.
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(disk_cache_key(small, 2, "build-1"), key);
  EXPECT_NE(disk_cache_key(small, 3, "build-1"), key);
  EXPECT_NE(disk_cache_key(small, 2, "build-2"), key);
  EXPECT_NE(disk_cache_key(small, 2), key);  // this build's own identity

  // A new modification time alone.
  struct stat st {};
  ASSERT_EQ(::stat(small.c_str(), &st), 0);
  // Keeps the access time and moves the modification time by ten seconds, leaving the content as
  // it was.
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, small.c_str(), times, 0), 0);
  EXPECT_NE(disk_cache_key(small, 2, "build-1"), key);

  EXPECT_TRUE(disk_cache_key(dir.write("empty.ifc", ""), 2, "b"));
  // A file that cannot be read has no key, while an empty file has one.
  EXPECT_FALSE(disk_cache_key(dir.path() / "missing.ifc", 2, "b"));

  // A large file: the middle is not read, the head and the tail are.
  auto same_time = [&](const fs::path& p, const timespec& mtime) {
    const timespec t[2] = {mtime, mtime};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  };
  // Every rewrite would otherwise get a new modification time and change the key by itself. With
  // the time fixed, only the edited byte can make a difference.
  const timespec fixed{1700000000, 5};
  std::string big(300000, 'x');
  const auto big_path = dir.write("big.ifc", big);
  same_time(big_path, fixed);
  const auto big_key = disk_cache_key(big_path, 2, "b");
  // Head and tail are 65536 bytes each. Byte 65535 is the last of the head, and 300000 - 65536 =
  // 234464 is the first of the tail, so both borders are covered; byte 150000 lies between them.
  const struct {
    std::size_t at;
    bool changes;
  } edits[] = {{150000, false}, {10, true}, {300000 - 10, true}, {65535, true}, {300000 - 65536, true}};
  for (const auto& e : edits) {
    std::string edited = big;
    edited[e.at] = 'y';
    dir.write("big.ifc", edited);
    same_time(big_path, fixed);
    EXPECT_EQ(disk_cache_key(big_path, 2, "b") != big_key, e.changes) << e.at;
  }
  // 65,537 bytes: the tail repeats the head but its first byte; changing that first byte still
  // changes the key (through the head).
  std::string edge(65537, 'e');
  const auto edge_path = dir.write("edge.ifc", edge);
  same_time(edge_path, fixed);
  const auto edge_key = disk_cache_key(edge_path, 2, "b");
  edge[0] = 'f';
  dir.write("edge.ifc", edge);
  same_time(edge_path, fixed);
  EXPECT_NE(disk_cache_key(edge_path, 2, "b"), edge_key);
}

class Entry : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  // Writes header-only shards of 32 bytes, the smallest files that still pass the length check
  // against their own header.
  void shards(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_FALSE(write_shard(dir(), i, pack_shard({}, 0, 0)));
  }
  std::optional<CachedManifest> with(const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so read_manifest sees the
    // whole text.
    std::ofstream(dir() / "manifest.json") << text;
    return read_manifest(dir());
  }
  TempDir tmp_{"geo_entry"};
};

TEST_F(Entry, ManifestAcceptance) {
  shards(2);
  const std::string coords =
      R"({"originShift":{"x":1,"y":2,"z":3},"originShiftIfc":[1,-3,2],"hasRtcOffset":true,"meshCoordinateSpace":null})";
  // The numbers are passed as raw text, because 1, 1.0 and 1e0 are equal as values and only their
  // spelling tells the cases apart.
  auto body = [&](const std::string& version, const std::string& mv, const std::string& count,
                  const std::string& extra = "") {
    return R"({"version":)" + version + R"(,"manifest_version":)" + mv + R"(,"shard_count":)" + count +
           R"(,"total_meshes":4,"total_vertices":5,"total_triangles":6)" + extra + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // Two shard files exist for these cases. Versions must be written as plain integers, and each
  // shard counted in the manifest must be present. A count of 0 is accepted although files lie
  // there, so extra shards do no harm.
  const Case cases[] = {
      {"plain", body("1", "7", "2"), true},
      {"version 1.0", body("1.0", "7", "2"), false},
      {"version 1e0", body("1e0", "7", "2"), false},
      {"version as text", body(R"("1")", "7", "2"), false},
      {"manifest_version 6", body("1", "6", "2"), false},
      {"a shard missing", body("1", "7", "3"), false},
      {"no shards", body("1", "7", "0"), true},
      {"negative count", body("1", "7", "-1"), false},
      {"top level array", "[1,7]", false},
      {"not JSON", "{\"version\":1", false},
      {"totals missing", R"({"version":1,"manifest_version":7,"shard_count":0})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.text).has_value(), c.usable) << c.what;

  // The coordinates mix both accepted point forms: originShift is an object with x, y and z,
  // originShiftIfc a plain array.
  auto m = with(body("1", "7", "2", R"(,"coordinates":)" + coords + R"(,"diagnostics":null)"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_meshes, 4u);
  ASSERT_TRUE(m->coordinates);
  EXPECT_EQ(m->coordinates->origin_shift_ifc, (Point3{1, -3, 2}));
  // A null in the text reads as an absent value, not as a failure.
  EXPECT_FALSE(m->coordinates->mesh_coordinate_space);
  EXPECT_FALSE(m->diagnostics);
  // Coordinates that cannot be read leave the entry usable without them.
  const char* bad_coords[] = {
      R"({"originShift":{"x":1,"y":2,"z":3},"originShiftIfc":[1,2,3]})",                    // no hasRtcOffset
      R"({"originShift":{"x":1,"x":1,"y":2,"z":3},"originShiftIfc":[1,2,3],"hasRtcOffset":true})",  // repeated key
      R"([null,[1,2,3],[1,2,3],null,null,null])",                                             // short array
  };
  for (const char* c : bad_coords) {
    auto bad = with(body("1", "7", "0", R"(,"coordinates":)" + std::string(c)));
    ASSERT_TRUE(bad) << c;
    EXPECT_FALSE(bad->coordinates) << c;
  }
  // Coordinates may also come as an array with the values in field order: the sixth is the length
  // unit scale and the eighth the georeferencing.
  auto array_form = with(body("1", "7", "0", R"(,"coordinates":[null,[0,0,0],[0,0,0],"site_local",[1,2],0.001,false,{"a":1}])"));
  ASSERT_TRUE(array_form && array_form->coordinates);
  EXPECT_EQ(array_form->coordinates->length_unit_scale, 0.001);
  EXPECT_EQ(array_form->coordinates->georeferencing, (json{{"a", 1}}));
}

// A crafted manifest costs about its size: its nesting is bounded, and so are its values by what
// its shards allow, before anything is built from it.
TEST_F(Entry, ManifestNestingAndSizeAreBounded) {
  shards(2);
  auto body = [](const std::string& count, const std::string& diagnostics) {
    return R"({"version":1,"manifest_version":7,"shard_count":)" + count +
           R"(,"total_meshes":4,"total_vertices":5,"total_triangles":6,"diagnostics":)" + diagnostics + "}";
  };
  // Gives depth brackets inside one another. As the diagnostics value already lies at depth 2,
  // nested(31) reaches depth 32 and nested(32) reaches 33.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Gives an array of n zeros, for n of at least 1, to raise the number of values without adding
  // depth.
  auto numbers = [](std::size_t n) {
    std::string out = "[0";
    for (std::size_t i = 1; i < n; ++i) out += ",0";
    return out + "]";
  };
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // The top level is depth 1 and the diagnostics value 2.
  const Case cases[] = {
      {"diagnostics nested to depth 32", body("2", nested(31)), true},
      {"diagnostics nested to depth 33", body("2", nested(32)), false},
      {"nothing but brackets", std::string(100000, '['), false},
      {"values within what no shards allow", body("0", numbers(65000)), true},
      {"values beyond what no shards allow", body("0", numbers(70000)), false},
      {"as many values, with two shards", body("2", numbers(70000)), true},
      {"beyond what two shards allow", body("2", numbers(65536 + 2 * 4096)), false},
      // The count of the text's last "shard_count" is the one checked, as it is the one read.
      {"a repeated count", R"({"shard_count":0,)" + body("2", numbers(70000)).substr(1), true},
  };
  // The cases place the limit on values between 65000 and 70000 without shards and let two shards
  // raise it above 70000. The largest case has 65536 + 2 * 4096 = 73728 diagnostics values, with
  // the manifest's own values on top.
  for (const auto& c : cases) EXPECT_EQ(with(c.text).has_value(), c.usable) << c.what;
}

TEST_F(Entry, AShardWhoseLengthDisagreesWithItsHeaderIsAMiss) {
  shards(1);
  // The appended byte makes the file 33 bytes long while its header still accounts for 32.
  std::ofstream(dir() / "shard_00000.bin", std::ios::app) << "x";
  EXPECT_FALSE(with(R"({"version":1,"manifest_version":7,"shard_count":1,"total_meshes":0,"total_vertices":0,"total_triangles":0})"));
  // A shard name that is a directory is no shard file either.
  fs::remove(dir() / "shard_00000.bin");
  fs::create_directory(dir() / "shard_00000.bin");
  // The manifest written above is still in place and counts one shard, so the directory under the
  // shard's name is what causes the miss.
  EXPECT_FALSE(read_manifest(dir()));
}

TEST_F(Entry, AKillAfterAnyWriteStepLeavesNothingTrusted) {
  // An earlier run's manifest for two shards, one of them missing: a miss, so a new run starts.
  std::ofstream(dir() / "manifest.json")
      << R"({"version":1,"manifest_version":7,"shard_count":2,"total_meshes":0,"total_vertices":0,"total_triangles":0})";
  ASSERT_FALSE(write_shard(dir(), 0, pack_shard({}, 0, 0)));
  // The old manifest counts two shards and shard 1 is absent. If it were left there, writing shard
  // 1 would make the old manifest valid again beside the new run's shards, which is why removing
  // it is the first step below.
  ASSERT_FALSE(read_manifest(dir()));

  const Bytes shard = pack_shard({}, 1, 1);
  const json manifest = manifest_json(0, 0, 0, 2, ModelCoordinates{}, std::nullopt);
  // The run's steps in order; after each but the last a kill must leave a miss.
  const std::vector<std::pair<const char*, std::function<void()>>> steps{
      {"remove the stale manifest", [&] { ASSERT_TRUE(remove_stale_manifest(dir())); }},
      {"half-written temporary shard",
       [&] { std::ofstream(dir() / "shard_00000.bin.tmp", std::ios::binary) << "BCFI"; }},
      {"shard 0", [&] { ASSERT_FALSE(write_shard(dir(), 0, shard)); }},
      {"shard 1", [&] { ASSERT_FALSE(write_shard(dir(), 1, shard)); }},
      {"half-written temporary manifest", [&] { std::ofstream(dir() / "manifest.json.tmp") << "{\"version\":1"; }},
      {"whole temporary manifest", [&] { std::ofstream(dir() / "manifest.json.tmp") << manifest.dump(); }},
  };
  // The steps build on one another in the same folder. Even with both shards complete and a whole
  // temporary manifest, the entry stays a miss, since only manifest.json is read.
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_FALSE(read_manifest(dir())) << "after: " << what;
  }
  // Writing the manifest last is what commits the entry. The temporary file left by the simulated
  // kill is replaced and does not remain.
  ASSERT_FALSE(write_manifest(dir(), manifest));
  EXPECT_TRUE(read_manifest(dir()));
  EXPECT_FALSE(fs::exists(dir() / "manifest.json.tmp"));
  EXPECT_TRUE(remove_stale_manifest(dir()));  // nothing there is fine too
  EXPECT_TRUE(remove_stale_manifest(dir()));
}

TEST_F(Entry, ManifestIsWrittenCompactWithSortedKeys) {
  ModelCoordinates c;
  c.origin_shift = {1, 2, 3};
  // JSON has no infinity, so this value is written as null and would read back as absent.
  c.length_unit_scale = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(write_manifest(dir(), manifest_json(1, 2, 3, 0, c, std::nullopt)));
  std::ifstream in(dir() / "manifest.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole text, so a change of key order, spacing or number form fails here. Keys are
  // sorted at every level, and coordinates therefore come first and version last.
  EXPECT_EQ(text,
            R"({"coordinates":{"georeferencing":null,"hasRtcOffset":false,"lengthUnitScale":null,"meshCoordinateSpace":null,)"
            R"("originShift":{"x":1.0,"y":2.0,"z":3.0},"originShiftIfc":{"x":0.0,"y":0.0,"z":0.0},"siteTransform":null},)"
            R"("diagnostics":null,"manifest_version":7,"shard_count":0,"total_meshes":1,"total_triangles":3,"total_vertices":2,"version":1})");
  // The reply form keeps field order and leaves out an absent basis.
  EXPECT_EQ(to_json(c).dump(),
            R"({"originShift":{"x":1.0,"y":2.0,"z":3.0},"originShiftIfc":{"x":0.0,"y":0.0,"z":0.0},"meshCoordinateSpace":null,)"
            R"("siteTransform":null,"lengthUnitScale":null,"hasRtcOffset":false,"georeferencing":null})");
}

// ---- prune and clear: only entry-named directories, never links, never live entries

class Housekeeping : public ::testing::Test {
 protected:
  // clear_disk_cache takes no path and finds its root through the environment, so the variable
  // must point to the test's folder before any test clears.
  void SetUp() override {
    ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
    ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", root_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_NATIVE_RENDERER");
    ::unsetenv("OSTREL_NATIVE_TEST_CACHE_DIR");
  }
  // Makes a folder with a 100-byte shard file and an access marker. The name is not checked, so
  // the same helper also creates folders that the cache must treat as foreign.
  fs::path entry(const std::string& name) {
    const fs::path d = root_.path() / name;
    fs::create_directories(d);
    std::ofstream(d / "shard_00000.bin") << std::string(100, 'x');
    (void)touch_accessed(d);
    return d;
  }
  TempDir root_{"geo_root"};
  TempDir outside_{"geo_outside"};
};

TEST_F(Housekeeping, ForeignNamesAndLinksAreNeverTouched) {
  entry("00000000000000aa");
  const fs::path foreign = entry("Documents");
  // Differs from a valid entry name only in its upper-case letters, which is enough to make it
  // foreign.
  const fs::path upper = entry("00000000000000AA");
  const fs::path outside = outside_.path() / "precious";
  fs::create_directories(outside);
  std::ofstream(outside / "file") << "keep";
  // The link's own name is a valid entry name, so it has to be spared for being a link. Following
  // it would delete files outside the cache.
  fs::create_directory_symlink(outside, root_.path() / "00000000000000bb");

  // A size limit of 0 and an age of 0 seconds leave no reason to keep any entry, so what survives
  // was passed over because of its name or kind.
  prune_disk_cache(root_.path(), 0, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(root_.path() / "00000000000000aa"));
  clear_disk_cache(true);
  EXPECT_TRUE(fs::exists(foreign / "shard_00000.bin"));
  EXPECT_TRUE(fs::exists(upper));
  EXPECT_TRUE(fs::is_symlink(root_.path() / "00000000000000bb"));
  EXPECT_TRUE(fs::exists(outside / "file"));
}

TEST_F(Housekeeping, LiveEntriesAreSparedAndNotCounted) {
  const fs::path live = entry("00000000000000cc");
  const fs::path other = entry("00000000000000dd");
  // A claim marks the folder as live until release_entry_dir; while it lasts, prune and clear skip
  // the folder.
  ASSERT_TRUE(claim_entry_dir(live));
  EXPECT_FALSE(claim_entry_dir(live));  // a second writer streams from memory only
  // The limit fits one entry: with the live one not counted, nothing is over.
  prune_disk_cache(root_.path(), dir_size(other), std::chrono::seconds(86400));
  EXPECT_TRUE(fs::exists(other));
  clear_disk_cache(true);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(other));
  // After the release the folder is an ordinary entry again, and the next clear removes it.
  release_entry_dir(live);
  clear_disk_cache(true);
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace ostrel::geometry_stream

namespace ostrel::geometry_stream {
namespace {

TEST(SmallCommands, DetailLevelNames) {
  FakeApp app;
  // Holds only if earlier tests in the same process put the level back to medium, which is level
  // 2, so a test that changes it must restore it.
  EXPECT_EQ(native_detail(), 2);  // before any call
  // Upper and lower case are treated alike, but spaces are not trimmed: " high" is an unknown
  // name. Unknown names select level 2 and are not an error.
  const std::pair<const char*, std::uint8_t> cases[] = {{"HIGH", 3},  {"Highest", 4}, {"lowest", 0}, {"low", 1},
                                                        {" high", 2}, {"ultra", 2},   {"", 2},       {"medium", 2}};
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(app.call("set_native_detail", {{"level", name}})->text, "null");
    EXPECT_EQ(native_detail(), level) << name;
  }
  set_native_detail("medium");
}

TEST(SmallCommands, ReportSwitchAndIgnoredNotices) {
  FakeApp app;
  ::setenv("OSTREL_DEMESH_REPORT", "", 1);
  EXPECT_EQ(app.call("demesh_report_enabled")->text, "true");
  ::unsetenv("OSTREL_DEMESH_REPORT");
  EXPECT_EQ(app.call("demesh_report_enabled")->text, "false");
  EXPECT_EQ(app.call("native_context_meshes_add", {{"meshes", nullptr}})->text, "null");
  // A null argument is accepted, but leaving the argument out is an error.
  EXPECT_FALSE(app.call("native_context_meshes_add")->ok());
  EXPECT_EQ(app.call("native_context_meshes_remove", {{"ids", {1, 2}}})->text, "null");
  // Ids are unsigned, so a negative one is refused even though the command does nothing with valid
  // ones.
  EXPECT_FALSE(app.call("native_context_meshes_remove", {{"ids", {-1}}})->ok());
}

TEST(SmallCommands, OneShotGeometry) {
  FakeApp app;
  Reply empty = *app.call("get_geometry", {{"buffer", json::array()}});
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.text, "empty IFC buffer");

  // The command takes the file's content as a JSON array of byte values, not as text.
  auto bytes_of = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  Reply none = *app.call("get_geometry", {{"buffer", bytes_of(testing::step_file("#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n"))}});
  ASSERT_TRUE(none.ok()) << none.text;
  const json n = json::parse(none.text);
  EXPECT_EQ(n["meshes"], json::array());
  EXPECT_EQ(n["totalVertices"], 0);
  // Without vertices the bounds are all zeros, so the reply still holds plain numbers.
  EXPECT_EQ(n["coordinateInfo"]["originalBounds"], (json{{"min", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
                                                          {"max", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}}));

  set_native_detail("highest");  // the one-shot command meshes at level 2 whatever the detail
  Reply walls = *app.call("get_geometry", {{"buffer", bytes_of(walls_model(2))}});
  set_native_detail("medium");
  ASSERT_TRUE(walls.ok()) << walls.text;
  const json w = json::parse(walls.text);
  ASSERT_EQ(w["meshes"].size(), 2u);
  EXPECT_EQ(w["meshes"][0]["ifcType"], "IFCWALL");
  // Each wall is a box of six faces with two triangles each, so two walls give 2 * 12 = 24.
  EXPECT_EQ(w["totalTriangles"], 24);
  // Each vertex has three position floats, which ties the reported total to the lists that were
  // really sent.
  EXPECT_EQ(w["totalVertices"].get<std::uint64_t>() * 3,
            w["meshes"][0]["positions"].size() + w["meshes"][1]["positions"].size());
  // Y up: the walls stand 2.5 m tall along y.
  const json& info = w["coordinateInfo"];
  // Compares the extent and not the absolute heights, so a shift of the model's origin does not
  // matter.
  EXPECT_NEAR(info["originalBounds"]["max"]["y"].get<double>() - info["originalBounds"]["min"]["y"].get<double>(), 2.5,
              1e-4);
}

}  // namespace
}  // namespace ostrel::geometry_stream
