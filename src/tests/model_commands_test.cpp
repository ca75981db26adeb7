// The model data and file commands through the dispatcher: open counts and closes, queries on
// open models, archives, raw reads, the native file queue, and a file cut short under a model.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eula/eula.hpp"
#include "geometry_stream/cache_entry.hpp"
#include "geometry_stream/stream.hpp"
#include "korvo/core/mapped_file.hpp"
#include "ifczip/ifczip.hpp"
#include "fake_app.hpp"
#include "model_data_util.hpp"
#include "native_files/native_files.hpp"
#include "native_model/native_model.hpp"
#include "native_query/commands.hpp"
#include "panel_state/model_record.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::parse_store;
using testing::Reader;
using testing::step_file;
using testing::TempDir;

// The expected numbers below come from this text: the project and two walls make 3 records, and
// the one property set is tied to both walls by #30, so a query for FireRating gives 2 rows.
const std::string kWalls =
    "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n"
    "#2=IFCWALL('w2',$,'A',$,$,$,$,$,$);\n"
    "#3=IFCWALL('w3',$,'B',$,$,$,$,$,$);\n"
    "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F90'),$);\n"
    "#20=IFCPROPERTYSET('g',$,'Pset',$,(#10));\n"
    "#30=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2,#3),#20);\n";

// Takes the leading count of a rows reply and leaves the rows unread. A reply that failed with
// text and has no bytes makes the Reader throw, which fails the test.
std::uint32_t row_count(const Reply& reply) {
  Reader r(reply.bytes);
  return r.u32();
}

// Runs commands through a FakeApp on files in a fresh directory. The strings from `path` and
// `write` are passed to the commands unchanged, since an open model is found by its path exactly
// as written.
class ModelCommands : public ::testing::Test {
 protected:
  Reply call(const std::string& command, json args) {
    auto reply = app_.call(command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command;
    // A missing reply is recorded as a failure above, yet a failed Reply is returned so that the
    // caller can go on reading its fields without touching an empty optional.
    return reply ? *reply : Reply::fail("no reply");
  }
  std::string path(const std::string& name) const { return (tmp_.path() / name).string(); }
  std::string write(const std::string& name, const std::string& data) {
    return tmp_.write(name, step_file(data)).string();
  }

  FakeApp app_;
  TempDir tmp_{"model_commands"};
};

TEST_F(ModelCommands, OpenCountsCloseAndNotOpen) {
  const std::string file = write("a.ifc", kWalls);
  const auto first = call("get_native_store", {{"path", file}});
  ASSERT_EQ(first.kind, Reply::Kind::Bytes) << first.text;
  const auto store = parse_store(first.bytes);
  EXPECT_EQ(store.project_id, 1u);
  EXPECT_EQ(store.records.size(), 3u);
  EXPECT_EQ(native_model::open_count(file), 1u);
  // A second open of the same path answers with the same bytes and only raises the count.
  EXPECT_EQ(call("get_native_store", {{"path", file}}).bytes, first.bytes);
  EXPECT_EQ(native_model::open_count(file), 2u);

  // The count goes from 2 to 1, so the model must still answer the next query. That query also
  // shows that property names match without regard to case: `firerating` finds `FireRating`.
  EXPECT_EQ(call("native_model_close", {{"path", file}}).text, "null");
  EXPECT_EQ(row_count(call("native_property_rows", {{"path", file}, {"name", "firerating"}})), 2u);
  EXPECT_EQ(call("native_model_close", {{"path", file}}).text, "null");
  EXPECT_EQ(native_model::open_count(file), 0u);
  EXPECT_EQ(call("native_model_close", {{"path", file}}).text, "null");  // not open: nothing happens

  // After the last close each of these commands has to name the path in the same text. The
  // arguments are complete and well formed, so the error can come only from the lookup of the
  // model.
  const std::string not_open = "native model not open: " + file;
  const std::pair<const char*, json> queries[] = {
      {"native_entity_text", {{"path", file}, {"ids", {2}}}},
      {"native_entity_closure", {{"path", file}, {"ids", {2}}}},
      {"native_property_rows", {{"path", file}, {"name", ""}}},
      {"native_property_catalog", {{"path", file}}},
      {"native_attribute_strings", {{"path", file}, {"slots", json::array()}}},
  };
  for (const auto& [command, args] : queries) EXPECT_EQ(call(command, args).text, not_open) << command;

  // Paths are keys as written: another spelling of the same file is another model.
  ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
  EXPECT_EQ(call("native_entity_text", {{"path", tmp_.path().string() + "//a.ifc"}, {"ids", {2}}}).text,
            "native model not open: " + tmp_.path().string() + "//a.ifc");
  EXPECT_EQ(call("get_native_store", {{"path", path("missing.ifc")}}).text, "read error: No such file or directory");
  // A failed open must not leave a count behind, or the path would pass for an open model.
  EXPECT_EQ(native_model::open_count(path("missing.ifc")), 0u);
}

TEST_F(ModelCommands, QueriesOnAnOpenModel) {
  const std::string file = write("q.ifc", kWalls);
  ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
  // Id 99 is not in the file. It is left out of the reply instead of failing it: the count is 1
  // and the first entry is id 3.
  const auto text = call("native_entity_text", {{"path", file}, {"ids", {3, 99}}});
  ASSERT_EQ(text.kind, Reply::Kind::Bytes);
  Reader r(text.bytes);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.u32(), 3u);

  // An explicit null for the optional `geometry` is accepted. The project #1 is not among the
  // five, because nothing reached from #30 refers to it.
  const auto closure = call("native_entity_closure", {{"path", file}, {"ids", {30}}, {"geometry", nullptr}});
  // The relationship, both walls (products: taken, not followed), the set and its property.
  EXPECT_EQ(Reader(closure.bytes).u32(), 5u);
  const auto catalog = call("native_property_catalog", {{"path", file}});
  // Two walls carry the property, but the catalog lists it once.
  EXPECT_EQ(Reader(catalog.bytes).u32(), 1u);
  const auto rows = call("native_property_rows", {{"path", file}, {"name", "FireRating"}, {"set", nullptr}});
  EXPECT_EQ(row_count(rows), 2u);
  // A null `set` above puts no limit on the rows, while a set name that matches nothing gives an
  // empty result and not an error.
  EXPECT_EQ(row_count(call("native_property_rows", {{"path", file}, {"name", "FireRating"}, {"set", "x"}})), 0u);
  // Index 2 counted from zero is the third argument, the 'A' and 'B' of the two walls, hence 2
  // strings. Counted from one it would be the `$` before it.
  const auto strings = call("native_attribute_strings",
                            {{"path", file}, {"slots", json::array({{"IFCWALL", 2, false}})}});
  EXPECT_EQ(Reader(strings.bytes).u32(), 2u);
  // A slot written as an object must mean the same as the three-element array, down to the bytes
  // of the reply.
  const auto same = call("native_attribute_strings",
                         {{"path", file}, {"slots", {{{"keyword", "IFCWALL"}, {"index", 2}, {"rejectEnum", false}}}}});
  EXPECT_EQ(same.bytes, strings.bytes);
}

TEST(AttributeSlots, JsonForms) {
  struct Case {
    const char* json_text;
    const char* error;  // nullptr: accepted
  };
  // An unknown key is ignored even when it comes twice, as `other` does, while a known field given
  // twice is an error. With `rejectEnum` repeated and `index` absent, the missing field is the one
  // expected in the text. The array form must have exactly three elements.
  const Case cases[] = {
      {R"({"keyword":"IFCWALL","index":2,"rejectEnum":true,"other":1,"other":2})", nullptr},
      {R"(["IFCWALL",2,true])", nullptr},
      {R"({"index":2,"rejectEnum":true})", "missing field `keyword`"},
      {R"({"keyword":"IFCWALL","rejectEnum":true})", "missing field `index`"},
      {R"({"keyword":"IFCWALL","index":2})", "missing field `rejectEnum`"},
      {R"({"keyword":"IFCWALL","index":2,"keyword":"IFCSLAB","rejectEnum":true})", "duplicate field `keyword`"},
      {R"({"keyword":"IFCWALL","index":2,"rejectEnum":true,"index":3})", "duplicate field `index`"},
      {R"({"rejectEnum":true,"keyword":"IFCWALL","rejectEnum":false})", "missing field `index`"},
      {R"({"keyword":1,"index":2,"rejectEnum":true})", "invalid type: integer `1`, expected a string"},
      {R"({"keyword":"A","index":-1,"rejectEnum":true})", "invalid value: integer `-1`, expected usize"},
      {R"({"keyword":"A","index":1.5,"rejectEnum":true})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"keyword":"A","index":1,"rejectEnum":"no"})", "invalid type: string \"no\", expected a boolean"},
      {R"(["IFCWALL",2])", "invalid length 2, expected struct AttributeSlot with 3 elements"},
      {R"(["IFCWALL",2,true,1])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct AttributeSlot with 3 elements"},
      {R"("IFCWALL")", "invalid type: string \"IFCWALL\", expected struct AttributeSlot"},
      {R"(null)", "invalid type: null, expected struct AttributeSlot"},
  };
  for (const auto& c : cases) {
    // Through the dispatcher's parse, which notes repeated keys, as one element of `slots`.
    FakeApp app;
    // The path is never opened, so an accepted slot shows itself by getting as far as the "not
    // open" error. A bad slot must be reported before the model is looked up.
    const auto reply = app.call_text("native_attribute_strings",
                                     std::string(R"({"path":"/never/open.ifc","slots":[)") + c.json_text + "]}");
    ASSERT_TRUE(reply);
    if (c.error == nullptr) {
      EXPECT_EQ(reply->text, "native model not open: /never/open.ifc") << c.json_text;
    } else {
      EXPECT_EQ(reply->text, std::string("invalid args `slots` for command `native_attribute_strings`: ") + c.error)
          << c.json_text;
    }
  }
  const auto parsed = parse_noting_repeats(R"({"keyword":"IFCWALL","index":2,"rejectEnum":true})");
  // The noted repeats are passed beside the value because the parsed object alone no longer shows
  // that a key came twice.
  const auto slot = native_query::attribute_slot_from_json(ArgValue(parsed->value, &parsed->repeated));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, (native_query::AttributeSlot{"IFCWALL", 2, true}));
}

TEST_F(ModelCommands, AnOpenModelIsNotReindexedAndAReopenReadsTheFileAgain) {
  const std::string file = write("v.ifc", kWalls);
  ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
  ASSERT_EQ(row_count(call("native_property_rows", {{"path", file}, {"name", "FireRating"}})), 2u);
  // The file is replaced (a new inode, so the old mapping stays intact) by one with one wall.
  const std::string v2 = write("v2.ifc",
                               "#2=IFCWALL('w2',$,'A',$,$,$,$,$,$);\n"
                               "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F30'),$);\n"
                               "#20=IFCPROPERTYSET('g',$,'Pset',$,(#10));\n"
                               "#30=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2),#20);\n");
  fs::rename(v2, file);
  // Still 2 rows, although the path now names a file with one wall: the open model answers from
  // what it read when it was opened.
  EXPECT_EQ(row_count(call("native_property_rows", {{"path", file}, {"name", "FireRating"}})), 2u);
  // This is the only open, so the close drops the model, and the next open has to read the new
  // file and build a new index. With a second open outstanding, the old contents would stay.
  call("native_model_close", {{"path", file}});
  ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
  EXPECT_EQ(row_count(call("native_property_rows", {{"path", file}, {"name", "FireRating"}})), 1u);
}

// A second thread keeps asking for rows while this one opens and closes the same path. An index
// built for a model that is closed meanwhile must not be served to the model opened after it.
TEST_F(ModelCommands, CloseRacingRowsQueriesLeavesNoStaleIndex) {
  const std::string file = write("race.ifc", kWalls);
  const std::string one_wall = step_file(
      "#2=IFCWALL('w2',$,'A',$,$,$,$,$,$);\n"
      "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F30'),$);\n"
      "#20=IFCPROPERTYSET('g',$,'Pset',$,(#10));\n"
      "#30=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2),#20);\n");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread reader([&] {
    // The thread has a FakeApp of its own and still meets the models opened here, because open
    // models are counted by path for the whole process and not for each app.
    FakeApp worker;
    while (!stop.load()) {
      auto reply = worker.call("native_property_rows", {{"path", file}, {"name", "FireRating"}});
      if (reply && reply->kind == Reply::Kind::Bytes) {
        const auto rows = Reader(reply->bytes).u32();
        // Two rows belong to the old file and one to the replacement. Which of them the thread
        // sees depends on timing, so both are right here; the exact check waits until the thread
        // has ended.
        EXPECT_TRUE(rows == 1 || rows == 2) << rows;
        ++answered;
      } else if (reply) {
        EXPECT_EQ(reply->text, "native model not open: " + file);
      }
    }
  });
  // Each round takes the count from 0 to 1 and back to 0, so the model is really dropped and
  // indexed again each time. The yield gives the reader a chance to query between the two calls.
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
    std::this_thread::yield();
    call("native_model_close", {{"path", file}});
  }
  // The last open reads a changed file: its answer comes from its own index only.
  const auto replacement = tmp_.write("race2.ifc", one_wall);
  // No model is open on the path at this moment, so the next open is the first to see the one-wall
  // file.
  fs::rename(replacement, file);
  ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
  // The reader is stopped only after the last open, so that its queries can race with that open
  // too.
  stop = true;
  reader.join();
  // An index left over from one of the earlier rounds would give 2 here.
  EXPECT_EQ(row_count(call("native_property_rows", {{"path", file}, {"name", "FireRating"}})), 1u);
}

TEST_F(ModelCommands, AFileCutShortUnderAnOpenModelFailsTheQueryNotTheProcess) {
  std::string data = kWalls;
  // Adds 2900 walls, over 100 KB of text, so the mapping covers many pages. In a file of less than
  // one page the cut-off part would read as zeros, and the access to a lost page that this test
  // needs would not happen.
  for (int i = 100; i < 3000; ++i) data += "#" + std::to_string(i) + "=IFCWALL('g',$,'W',$,$,$,$,$,$);\n";
  const std::string file = write("cut.ifc", data);
  ASSERT_TRUE(call("get_native_store", {{"path", file}}).ok());
  // Cuts the same inode that is mapped, unlike a rename, which leaves the old one whole. Pages of
  // the mapping past the new end can no longer be read, and touching one raises SIGBUS.
  ASSERT_EQ(::truncate(file.c_str(), 10), 0);
  const auto reply = call("native_attribute_strings", {{"path", file}, {"slots", json::array({{"IFCWALL", 2, false}})}});
  EXPECT_EQ(reply.text, native_model::kDamagedText);
  // A later query of another kind must fail in the same way, so the first failure has not left the
  // model half usable. The close after it still has to work.
  EXPECT_EQ(call("native_property_rows", {{"path", file}, {"name", ""}}).text, native_model::kDamagedText);
  call("native_model_close", {{"path", file}});
}

TEST_F(ModelCommands, ArchivesOpenUnderTheArchivePath) {
  eula::testing::reset_config_dir();
  // Opening an archive by path needs this directory for the extracted file. The end of the test
  // resets it again to show the error without it.
  eula::init_flag_store_with(tmp_.path() / "config");
  // The extension is in upper case to check that archives are recognised without regard to case.
  const auto archive = tmp_.path() / "m.IFCZIP";
  {
    // libzip does not copy the buffer given to `zip_source_buffer` and reads it only in
    // `zip_close`, so `content` has to live until then. The last argument 0 leaves ownership of
    // the buffer here.
    const std::string content = step_file(kWalls);
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    zip_file_add(za, "m.ifc", zip_source_buffer(za, content.data(), content.size(), 0), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  const auto store = call("get_native_store", {{"path", archive.string()}});
  ASSERT_EQ(store.kind, Reply::Kind::Bytes) << store.text;
  EXPECT_EQ(parse_store(store.bytes).records.size(), 3u);
  const auto size = call("ifc_file_size", {{"path", archive.string()}});
  EXPECT_EQ(size.text, std::to_string(step_file(kWalls).size()));  // the extracted model's size
  // The file that was really mapped lies at this path, but the model is registered under the
  // archive's path. A query by the extracted path must therefore find nothing open.
  const auto extracted = ifczip::resolve_path(archive)->string();
  EXPECT_TRUE(call("native_entity_text", {{"path", archive.string()}, {"ids", {2}}}).ok());
  EXPECT_FALSE(call("native_entity_text", {{"path", extracted}, {"ids", {2}}}).ok());

  // The command road extracts into the local data directory instead.
  ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
  const auto command = call("extract_ifczip", {{"path", archive.string()}});
  ASSERT_EQ(command.kind, Reply::Kind::Json) << command.text;
  EXPECT_TRUE(json::parse(command.text).get<std::string>().starts_with((tmp_.path() / "data/RAVLIN/Ostrel/ifczip/").string()));
  EXPECT_EQ(call("extract_ifczip", {{"path", path("none.ifczip")}}).text, "ifczip: No such file or directory");

  eula::testing::reset_config_dir();
  // The same archive gave a size above; without a directory to extract into, it fails. The plain
  // path on the next line needs no such directory and gets as far as the stat.
  EXPECT_EQ(call("ifc_file_size", {{"path", archive.string()}}).text, "ifczip: no application data directory");
  EXPECT_EQ(call("ifc_file_size", {{"path", path("none.ifc")}}).text, "stat error: No such file or directory");
}

TEST_F(ModelCommands, RawReads) {
  const auto file = tmp_.write("raw.ifc", "0123456789");
  const auto chunk = [&](std::uint64_t offset, std::uint64_t len) {
    return call("read_ifc_chunk", {{"path", file.string()}, {"offset", offset}, {"len", len}});
  };
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(chunk(2, 3).bytes, (Bytes{'2', '3', '4'}));
  // A read is clipped to the end of the file: 8 + 100 passes the 10 bytes, so only two come back.
  // An offset at or beyond the end gives empty bytes and no error.
  EXPECT_EQ(chunk(8, 100).bytes, (Bytes{'8', '9'}));
  EXPECT_EQ(chunk(10, 5).bytes, Bytes{});
  EXPECT_EQ(chunk(1000, 5).bytes, Bytes{});
  EXPECT_EQ(chunk(0, 0).kind, Reply::Kind::Bytes);
  // A length far beyond memory reserves only what the file holds.
  EXPECT_EQ(chunk(0, UINT64_MAX).bytes.size(), 10u);
  // Even a read of no bytes opens the file, so a missing one is reported and not answered with an
  // empty reply.
  EXPECT_EQ(call("read_ifc_chunk", {{"path", path("none")}, {"offset", 0}, {"len", 0}}).text,
            "read error: No such file or directory");
  // The offset does not fit the signed 64-bit file position and would be negative there, so the
  // seek itself fails. Offset 1000 above is merely past the end, which is allowed.
  EXPECT_EQ(chunk(UINT64_MAX, 1).text, "seek error: Invalid argument");

  EXPECT_EQ(call("read_ifc_bytes", {{"path", file.string()}}).bytes.size(), 10u);
  EXPECT_EQ(call("read_ifc_bytes", {{"path", path("none")}}).text, "read error: No such file or directory");
  EXPECT_EQ(call("read_ifc_bytes", {{"path", tmp_.path().string()}}).text, "read error: Is a directory");
  ::mkfifo(path("fifo").c_str(), 0600);
  // The FIFO has no writer, so opening it for reading in the usual way would hang the test. An
  // answer at all shows that the file's kind was checked first.
  EXPECT_EQ(call("read_ifc_bytes", {{"path", path("fifo")}}).text, "read error: not a regular file");
  EXPECT_EQ(call("ifc_file_size", {{"path", file.string()}}).text, "10");
}

TEST(NativeFiles, FixedRepliesAndTheQueue) {
  FakeApp app;
  EXPECT_EQ(app.call("native_open_paths", {{"paths", {"a"}}, {"add", true}})->text,
            "native file operations are unavailable in this build");
  // Arguments are checked before the fixed reply is given: without `add` the caller hears about
  // the key and not about the build.
  EXPECT_EQ(app.call("native_open_paths", {{"paths", {"a"}}})->text,
            "invalid args `add` for command `native_open_paths`: command native_open_paths missing required key add");
  EXPECT_EQ(app.call("native_detail_set", {{"level", "high"}})->text, "native renderer unavailable");
  EXPECT_EQ(app.call("native_federation_edit", {{"id", "m0"}, {"scene", 1}, {"revision", 2}, {"action", nullptr}})->text,
            "Native federation unavailable");
  // No model has the id yet, and that is answered with null. Once `m0` is registered the same call
  // is refused, and the record must stay in the hub.
  EXPECT_EQ(app.call("native_remove_model", {{"id", "m0"}})->text, "null");
  ASSERT_TRUE(app.call("models_register", {{"path", "/m/a.ifc"}, {"name", "a"}, {"maxExpressId", 5}, {"fileSizeMb", 1}})->ok());
  EXPECT_EQ(app.call("native_remove_model", {{"id", "m0"}})->text, "native renderer is disabled");
  EXPECT_EQ(app.state.with([](auto& hub) { return hub.models.size(); }), 1u);

  // Holders of the queue come one after the other, in the order they arrived.
  auto& queue = native_files::queue();
  std::vector<int> order;
  std::mutex order_mu;
  // Held in an optional so that `reset` can release the turn at a chosen moment, after the four
  // waiters have lined up.
  std::optional<native_files::Queue::Guard> first(queue.acquire());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = queue.acquire();
      // The queue's guard is still held here, so the order of the entries is the order of the
      // turns. This lock only protects the vector from the main thread's look at it.
      std::lock_guard lock(order_mu);
      order.push_back(i);
    });
    // The next waiter starts once this one has taken its place in the queue.
    while (queue.queued() != static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
  }
  {
    std::lock_guard lock(order_mu);
    // While the first guard is held, no waiter may have passed.
    EXPECT_TRUE(order.empty());
  }
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A FIFO or a device given as a model is refused by every reader of model paths before anything
// opens it: opening a FIFO's read end would wait for a writer (or, here, release the writer that
// waits for a reader), and a device reads without end.
TEST(ModelPaths, OnlyRegularFilesAreOpened) {
  TempDir tmp{"fifo"};
  const fs::path fifo = tmp.path() / "model.ifc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writer_opened{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits until a reader opens it
    writer_opened = true;
    if (fd >= 0) ::close(fd);
  });

  for (const fs::path& path : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    const auto checked = korvo::core::check_regular_file(path);
    ASSERT_FALSE(checked);
    // The shared check reports "no such device" for a FIFO and for a device alike. The raw reads
    // below put their own text in its place, while the export passes the system's message on.
    EXPECT_EQ(checked.error().code, std::make_error_code(std::errc::no_such_device));
    EXPECT_FALSE(korvo::core::MappedFile::open(path));
    // Without a key there is no cache entry to look up or write for such a path.
    EXPECT_EQ(geometry_stream::disk_cache_key(path, 0, "build"), std::nullopt);
    EXPECT_EQ(native_files::read_ifc_bytes(path).error(), "read error: not a regular file");
    EXPECT_EQ(native_files::read_ifc_chunk(path, 0, 16).error(), "read error: not a regular file");
    EXPECT_FALSE(native_model::NativeModel::open(path, 0));
    const fs::path archive = tmp.path() / "a.ifczip";
    // The link is made anew for each path, and `create_symlink` fails if the name exists. Going
    // through a link shows that the kind of its target counts, not that of the link.
    fs::remove(archive);
    fs::create_symlink(path, archive);
    EXPECT_EQ(ifczip::extract_to_cache(tmp.path() / "cache", archive).error(),
              "ifczip: not a readable zip archive (not a regular file)");
    FakeApp app;
    EXPECT_FALSE(geometry_stream::get_geometry_streaming_from_path(app, path.string(), "fifo-key"));
    const json export_args = {{"path", path.string()}, {"filename", "x.ifc"}, {"included", json::array()},
                              {"description", ""},     {"author", ""},        {"organization", ""},
                              {"application", ""}};
    EXPECT_EQ(app.call("export_ifc_native", export_args)->text, "read error: No such device");
  }
  // A folder and a missing file keep their own errors.
  EXPECT_EQ(korvo::core::check_regular_file(tmp.path()).error().code, std::make_error_code(std::errc::is_a_directory));
  EXPECT_EQ(korvo::core::check_regular_file(tmp.path() / "missing").error().code,
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(korvo::core::check_regular_file(tmp.write("real.ifc", "x")));

  // Gives the writer time to set its flag in case one of the calls above did release it; a check
  // made at once could miss that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_opened);
  // Lets the writer go, as `join` would otherwise wait for ever. O_NONBLOCK makes this open return
  // whether or not the writer has arrived, and the descriptor is closed only after the join, so
  // that a late writer still finds a reader.
  const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (release >= 0) ::close(release);
}

}  // namespace
}  // namespace ostrel
