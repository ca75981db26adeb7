// The IFCZIP extraction cache over archives built here with libzip (and a few patched by hand).

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ifczip/ifczip.hpp"
#include "model_data_util.hpp"

namespace ostrel::ifczip {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Filled by position, so the flags in the tables below read store, symlink, encrypted in that
// order. For a symlink entry, content is the path the link points to.
struct Entry {
  std::string name;
  std::string content;
  bool store = false;    // stored instead of deflated
  bool symlink = false;  // marked as a Unix symbolic link
  bool encrypted = false;  // AES-256 with a password the reader is never given
};

// Returns void because the ASSERT macros leave the function with a plain return.
void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    // The last argument 0 means that libzip neither copies nor frees the buffer. The bytes are
    // read only in zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << e.name;
    if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (e.encrypted) {
      // This fails if libzip was built without AES support, and the tests with locked entries
      // depend on it.
      ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret"), 0);
    }
    if (e.symlink) {
      // For Unix entries the file mode sits in the upper 16 bits of the external attributes: link
      // type plus 0777 is 0xA1FF, stored as 0xA1FF0000.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // Compression, encryption and writing all happen here, so errors in the entry data show up at
  // this call.
  ASSERT_EQ(zip_close(za), 0);
}

// A file that cannot be opened reads as an empty string, so a missing target shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kModel = testing::step_file("#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n");

// Each test gets a new fixture, hence its own folder and an empty cache. root() is only a path and
// is not created here, which lets a test check that a refused archive did not even create it.
class IfczipTest : public ::testing::Test {
 protected:
  // A failed ASSERT in make_zip leaves only that function. The path is returned anyway, and the
  // test goes on with whatever is on disk.
  fs::path archive(const std::string& name, const std::vector<Entry>& entries) {
    const auto path = tmp_.path() / name;
    make_zip(path, entries);
    return path;
  }
  fs::path root() const { return tmp_.path() / "cache"; }
  TempDir tmp_{"ifczip"};
};

TEST_F(IfczipTest, ExtractsOnceAndReuses) {
  const auto zip = archive("a.ifczip", {{"project/", ""}, {"project/Model.IFC", kModel}});
  const auto first = extract_to_cache(root(), zip);
  ASSERT_TRUE(first) << first.error();
  // The target is root, then the key, then the bare file name: the archive's inner folder
  // "project/" is dropped and the upper-case extension is kept.
  EXPECT_EQ(*first, root() / *cache_key(zip) / "Model.IFC");
  EXPECT_EQ(read_file(*first), kModel);
  // The marker's modification time tells pruning how recently the directory was used.
  EXPECT_EQ(read_file(first->parent_path() / ".used"), "1");
  EXPECT_FALSE(fs::exists(first->parent_path() / "Model.part"));

  struct stat before {};
  ::stat(first->c_str(), &before);
  // Removing the marker shows that reuse writes it again, even though the model itself is left
  // alone.
  fs::remove(first->parent_path() / ".used");
  const auto second = extract_to_cache(root(), zip);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ::stat(second->c_str(), &after);
  // An unchanged inode number shows that the file was not replaced by a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
  EXPECT_TRUE(fs::exists(first->parent_path() / ".used"));

  // A target of the wrong length (an interrupted copy put there by hand) is extracted again.
  std::ofstream(*first, std::ios::binary) << "short";
  const auto third = extract_to_cache(root(), zip);
  ASSERT_TRUE(third);
  EXPECT_EQ(read_file(*third), kModel);
}

TEST_F(IfczipTest, WhichEntryIsTheModel) {
  // A want that starts with "ifczip: " is an expected error; otherwise it is the expected file
  // name.
  struct Case {
    std::vector<Entry> entries;
    std::string want;  // the extracted file name, or the error
  };
  // Extensions match in any case, and the __MACOSX companion is ignored. An ifcXML file counts as
  // a model, so beside an .ifc it makes two, while alone it gets its own message. The locked entry
  // is tried both before and after the plain one, since the outcome must not depend on the order.
  const Case cases[] = {
      {{{"Model.ifc", kModel}, {"__MACOSX/._Model.ifc", "fork"}}, "Model.ifc"},
      {{{"a.ifc", kModel}, {"b.ifc", kModel}},
       "ifczip: the archive holds 2 IFC models (a.ifc, b.ifc) \u2014 an .ifczip must hold exactly one"},
      {{{"model.ifcxml", "<x/>"}},
       "ifczip: the model inside is ifcXML (model.ifcxml), which this viewer does not read"},
      {{{"model.ifc", kModel}, {"model.IFCXML", "<x/>"}},
       "ifczip: the archive holds 2 IFC models (model.ifc, model.IFCXML) \u2014 an .ifczip must hold exactly one"},
      {{{"readme.txt", "x"}}, "ifczip: the archive holds no IFC model (.ifc)"},
      // A link entry is never the model, whatever it is called.
      {{{"model.ifc", "/etc/passwd", false, true}}, "ifczip: the archive holds no IFC model (.ifc)"},
      {{{"link.ifc", "/etc/passwd", false, true}, {"real.ifc", kModel}}, "real.ifc"},
      // Names that climb out of the cache keep their last component only.
      {{{"../../evil.ifc", kModel}}, "evil.ifc"},
      {{{"/abs/x.ifc", kModel}}, "x.ifc"},
      // An entry that cannot be opened is skipped: the plain model beside it is the one.
      {{{"locked.ifc", kModel, false, false, true}, {"plain.ifc", kModel}}, "plain.ifc"},
      {{{"plain.ifc", kModel}, {"locked.ifc", kModel, false, false, true}}, "plain.ifc"},
      {{{"locked.ifc", kModel, false, false, true}}, "ifczip: the archive holds no IFC model (.ifc)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own archive name and therefore its own cache key, so no case can reuse a
    // target that an earlier one extracted.
    const auto zip = archive("case" + std::to_string(n++) + ".ifczip", c.entries);
    const auto result = extract_to_cache(root(), zip);
    if (c.want.starts_with("ifczip: ")) {
      ASSERT_FALSE(result) << c.want;
      EXPECT_EQ(result.error(), c.want);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->filename(), c.want);
      // The target must lie exactly one directory below the root, also for entry names with ".."
      // or a leading slash.
      EXPECT_EQ(result->parent_path().parent_path(), root());
      EXPECT_EQ(read_file(*result), kModel);
    }
  }
  // Joined unchanged to the key directory, "../../evil.ifc" would climb over the key and "cache"
  // and land here.
  EXPECT_FALSE(fs::exists(tmp_.path() / "evil.ifc"));
}

// Tests both sides of the limit: 20 models are all named, while 1000 give the first 20 names and
// "980 more".
TEST_F(IfczipTest, ManyModelsAreNamedUpToTwentyAndCounted) {
  const auto many = [](int n) {
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) entries.push_back({fmt::format("m{:02}.ifc", i), "x"});
    return entries;
  };
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += fmt::format("{}m{:02}.ifc", i ? ", " : "", i);
  EXPECT_EQ(extract_to_cache(root(), archive("twenty.ifczip", many(20))).error(),
            "ifczip: the archive holds 20 IFC models (" + twenty + ") \u2014 an .ifczip must hold exactly one");
  EXPECT_EQ(extract_to_cache(root(), archive("many.ifczip", many(1000))).error(),
            "ifczip: the archive holds 1000 IFC models (" + twenty +
                " and 980 more) \u2014 an .ifczip must hold exactly one");
}

TEST_F(IfczipTest, UnreadableArchives) {
  const auto not_zip = tmp_.write("plain.ifczip", "ISO-10303-21;");
  EXPECT_EQ(extract_to_cache(root(), not_zip).error(), "ifczip: not a readable zip archive (Not a zip archive)");
  EXPECT_EQ(extract_to_cache(root(), tmp_.path() / "missing.ifczip").error(), "ifczip: No such file or directory");
  // A directory exists but is no archive. Only the start of the message is compared, because the
  // reason in parentheses comes from below.
  EXPECT_TRUE(extract_to_cache(root(), tmp_.path()).error().starts_with("ifczip: not a readable zip archive ("));
}

// Patches the sizes or CRC that an archive's headers declare for its first entry.
void patch_first_entry(const fs::path& path, std::optional<std::uint32_t> declared, std::optional<std::uint32_t> crc,
                       std::optional<std::uint32_t> compressed = std::nullopt) {
  std::string bytes = read_file(path);
  // Writes in the machine's byte order, which matches the zip format's little-endian fields on a
  // little-endian host.
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  // Finds the first local header and the first central directory record. They describe the same
  // entry, provided the packed data does not happen to contain the second signature.
  const std::size_t local = bytes.find("PK\x03\x04");
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // Each value is stored twice, and both copies are patched so that the headers agree with each
  // other. The central record has one more two-byte field near its start, so its offsets are two
  // higher: CRC at 14 and 16, compressed size at 18 and 20, uncompressed size at 22 and 24.
  if (crc) put(local + 14, *crc), put(central + 16, *crc);
  if (compressed) put(local + 18, *compressed), put(central + 20, *compressed);
  if (declared) put(local + 22, *declared), put(central + 24, *declared);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(IfczipTest, DamagedOrLyingEntriesLeaveNothingBehind) {
  const std::string content(4096, 'x');
  struct Case {
    const char* name;
    std::optional<std::uint32_t> declared;
    std::optional<std::uint32_t> crc;
    std::string want;
  };
  // The real content is 4096 bytes. With 100 declared, reading ends at byte 101, which is enough
  // to prove the excess without unpacking the rest. With 9000 declared, the data runs out at 4096.
  // The CRC case keeps the right size so that only the checksum can fail.
  const Case cases[] = {
      {"crc.ifczip", std::nullopt, 0x12345678, "ifczip: unpacking failed: CRC error"},
      // Inflating to more than it declares stops at one byte more; to less is refused too.
      {"longer.ifczip", 100, std::nullopt, "ifczip: the model inflated to 101 bytes, not the declared 100"},
      {"shorter.ifczip", 9000, std::nullopt, "ifczip: the model inflated to 4096 bytes, not the declared 9000"},
  };
  for (const auto& c : cases) {
    const auto zip = archive(c.name, {{"m.ifc", content}});
    patch_first_entry(zip, c.declared, c.crc);
    const auto result = extract_to_cache(root(), zip);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.want);
    const auto dir = root() / *cache_key(zip);
    // Neither the target nor the temporary file may remain, or a later call could find a partial
    // model.
    EXPECT_FALSE(fs::exists(dir / "m.ifc")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "m.part")) << c.name;
  }
  // A stored entry that runs past what it declares stops at declared + 1 bytes.
  const auto stored = archive("stored.ifczip", {{"m.ifc", content, true}});
  // Only the uncompressed size is changed. The compressed size stays at 4096, so the two disagree,
  // which they never should for a stored entry.
  patch_first_entry(stored, 100, std::nullopt);
  const auto result = extract_to_cache(root(), stored);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("ifczip: ")) << result.error();
}

TEST_F(IfczipTest, BombsAreRefusedBeforeAnythingIsWritten) {
  const auto zip = archive("bomb.ifczip", {{"m.ifc", std::string(100'000, '\0')}});
  // 200 times 2^20 is 209715200, the number expected in the message.
  patch_first_entry(zip, 200u << 20, std::nullopt);  // 200 MiB declared from a few hundred bytes
  const auto result = extract_to_cache(root(), zip);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("ifczip: the model declares 209715200 bytes uncompressed from "))
      << result.error();
  // The refusal comes before the cache root is created.
  EXPECT_FALSE(fs::exists(root()));

  struct Case {
    std::uint64_t declared, compressed;
    std::optional<std::uint64_t> free;
    bool refused;
  };
  // Pairs around each limit: the largest allowed size, the size from which the ratio is checked,
  // the ratio, and the free space. 10000000 packed bytes times 100 just reach 1000000000 and pass,
  // while 9999999 allow only 999999900 and are refused. An empty free value skips the space check.
  const Case cases[] = {
      {kMaxDeclaredBytes + 1, kMaxDeclaredBytes, std::nullopt, true},
      {kMaxDeclaredBytes, kMaxDeclaredBytes / 5, std::nullopt, false},
      {kRatioCheckFrom, 1, std::nullopt, false},            // small entries may expand freely
      {kRatioCheckFrom + 1, 1, std::nullopt, true},
      {1'000'000'000, 10'000'000, std::nullopt, false},     // exactly 100 times
      {1'000'000'000, 9'999'999, std::nullopt, true},
      {1000, 500, 999, true},                               // more than the free space
      {1000, 500, 1000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_declared(c.declared, c.compressed, c.free).has_value(), c.refused) << c.declared;
  }
  // This input also breaks the ratio limit, so the message shows that the absolute limit is tested
  // first.
  EXPECT_EQ(*refuse_declared(kMaxDeclaredBytes + 1, 1, std::nullopt),
            "ifczip: the model declares 68719476737 bytes uncompressed \u2014 refusing to unpack more than 68719476736");
}

TEST_F(IfczipTest, LinksInTheCacheAreNeverFollowed) {
  const auto zip = archive("a.ifczip", {{"model.ifc", kModel}});
  // The key depends on the archive and not on the cache, so the directory name is known before
  // anything is extracted.
  const auto dir = root() / *cache_key(zip);
  const auto outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root());
  // The key directory is a link to somewhere else: it is replaced by a real directory.
  fs::create_directory_symlink(outside, dir);
  auto result = extract_to_cache(root(), zip);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::is_symlink(dir));
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(outside));

  // A stale temporary file that is a link: the link goes, its target stays untouched.
  const auto victim = tmp_.write("victim.txt", "keep me");
  // With the target gone, the next call has to extract again and meets the link planted at the
  // temporary name.
  fs::remove(*result);
  fs::create_symlink(victim, dir / "model.part");
  result = extract_to_cache(root(), zip);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(*result), kModel);

  // A link of the right length in the target's place is not reused.
  const auto decoy = tmp_.write("decoy.ifc", std::string(kModel.size(), 'd'));
  // The decoy has exactly the model's length, so a check of the length alone would accept it.
  fs::remove(*result);
  fs::create_symlink(decoy, *result);
  result = extract_to_cache(root(), zip);
  ASSERT_TRUE(result);
  EXPECT_FALSE(fs::is_symlink(*result));
  EXPECT_EQ(read_file(*result), kModel);
  // Opening the link for writing would have overwritten the decoy.
  EXPECT_EQ(read_file(decoy), std::string(kModel.size(), 'd'));
}

TEST_F(IfczipTest, NewVersionsAndPruning) {
  const auto zip = archive("a.ifczip", {{"model.ifc", kModel}});
  const auto first = extract_to_cache(root(), zip);
  ASSERT_TRUE(first);
  // A new modification time gives a new key; the old directory stays for now.
  fs::last_write_time(zip, fs::last_write_time(zip) + std::chrono::seconds(10));
  const auto second = extract_to_cache(root(), zip);
  ASSERT_TRUE(second);
  EXPECT_NE(second->parent_path(), first->parent_path());
  EXPECT_TRUE(fs::exists(*first));

  // Eight more directories; one has no marker and counts with its own time.
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> others;
  for (int i = 0; i < 8; ++i) {
    // Gives names such as "0000000000abc000", which have the 16 lower-case hex digits of a real
    // key, so pruning considers them.
    const auto dir = root() / fmt::format("{:016x}", 0xabc000 + i);
    fs::create_directories(dir);
    if (i != 7) std::ofstream(dir / ".used") << "1";
    // The time is set last because creating the marker would update the directory's own time. Ages
    // run from 100 hours for i = 0 down to 93 for i = 7.
    fs::last_write_time(i != 7 ? dir / ".used" : dir, now - std::chrono::hours(100 - i));
    others.push_back(dir);
  }
  // At 1000 hours these two are the oldest, even though their directories were made moments ago:
  // the marker's time is what counts.
  fs::last_write_time(first->parent_path() / ".used", now - std::chrono::hours(1000));
  fs::last_write_time(second->parent_path() / ".used", now - std::chrono::hours(1000));
  // Neither a link nor a folder with another name is ever taken.
  const auto outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // The name has the form of a key, so only its being a link keeps it from being pruned.
  fs::create_directory_symlink(outside, root() / "0000000000000001");
  fs::create_directories(root() / "not-a-key");

  fs::last_write_time(zip, fs::last_write_time(zip) + std::chrono::seconds(10));
  // Extraction also prunes. This call brings the key directories to eleven: the two old versions,
  // the eight others and the new one.
  const auto third = extract_to_cache(root(), zip);
  ASSERT_TRUE(third);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root())) kept.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {"0000000000000001", "not-a-key", third->parent_path().filename().string()};
  // The two old versions and others 0 and 1 are gone. The new directory and the six most recently
  // used others stay, including number 7, which has no marker.
  for (int i = 2; i < 8; ++i) want.push_back(others[i].filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_TRUE(fs::exists(outside));
}

// The name is cut to its last component at either kind of slash, forbidden and control characters
// become underscores, and dots and spaces are trimmed from both ends. "a/b:c?.ifc" becomes
// "b:c?.ifc" and then "b_c_.ifc". If nothing is left, the name is "model.ifc".
TEST(IfczipNames, SafeFileNames) {
  // Replacement works on whole characters, not bytes: the two bytes of U+0085 give one underscore,
  // and accented letters pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c?.ifc", "b_c_.ifc"},
      {"..ifc", "ifc"},
      {". .ifc. ", "ifc"},
      {"../../x.ifc", "x.ifc"},
      {"/abs/x.ifc", "x.ifc"},
      {"dir\\sub\\y.ifc", "y.ifc"},
      {"a\"*<>|.ifc", "a_____.ifc"},
      {"x\x01y\x7f.ifc", "x_y_.ifc"},
      {"\xC2\x85z.ifc", "_z.ifc"},  // U+0085 is a control character
      {"\xC3\xA9t\xC3\xA9.ifc", "\xC3\xA9t\xC3\xA9.ifc"},
      {"", "model.ifc"},
      {"dir/", "model.ifc"},
      {" ... ", "model.ifc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_file_name(in), want) << in;
}

TEST(IfczipNames, KeysAndPaths) {
  // Fixed FNV-1a results: with no input the hash is its starting value.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  TempDir tmp("ifczip_key");
  const auto file = tmp.write("a.ifczip", "x");
  const auto key = cache_key(file);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*cache_key(tmp.path() / "." / "a.ifczip"), *key);  // by the canonical path
  EXPECT_EQ(cache_key(tmp.path() / "none.ifczip").error(), "ifczip: No such file or directory");

  // Only the path text is judged, so the files need not exist. The last extension decides, in any
  // case, and a bare ".ifczip" is a name without an extension.
  for (const char* yes : {"C.IFCZIP", "/a/b.ifczip", "x.IfcZip"}) EXPECT_TRUE(is_ifczip_path(yes)) << yes;
  for (const char* no : {"c.ifc", "noext", ".ifczip", "a.ifczip.ifc", "a.zip"}) EXPECT_FALSE(is_ifczip_path(no)) << no;
}

}  // namespace
}  // namespace ostrel::ifczip
