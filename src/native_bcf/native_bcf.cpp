#include "native_bcf/native_bcf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "eula/eula.hpp"
#include "lib/app_handle.hpp"
#include "lib/env.hpp"
#include "panel_state/state_hub.hpp"
#include "save_file/save_file.hpp"

namespace ostrel::native_bcf {

namespace fs = std::filesystem;

namespace {

std::mutex g_write;

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The JSON reader's text without its internal prefix: "parse error at line 1, column 1: …".
std::string reader_text(const json::parse_error& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.") ) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's text; nothing when there is no file. At most kMaxBytes + 1 bytes are read, of a
// regular file opened without blocking (a FIFO in its place would otherwise wait for a writer).
std::expected<std::optional<std::string>, std::string> read_document(const fs::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    // Only a missing file is no document: any other failure must not look like an empty store,
    // or the next save would write over the views.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(system_text(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("The BCF document " + file.string() + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) return std::unexpected("BCF document exceeds 64 MiB");
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // The file grew while it was read: read on only as far as the limit allows.
    if (got == text.size() && got <= kMaxBytes) text.resize(std::min<std::uint64_t>(kMaxBytes + 1, text.size() * 2));
  }
  if (got > kMaxBytes) return std::unexpected("BCF document exceeds 64 MiB");
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<fs::path, std::string> path() {
  if (auto test_file = env_text("OSTREL_NATIVE_TEST_SETTINGS_FILE")) {
    return fs::path(*test_file).replace_filename(kFileName);
  }
  auto dir = eula::config_dir();
  if (!dir) return std::unexpected("App data directory unavailable");
  return *dir / kFileName;
}

std::expected<void, std::string> validate(const json& d) {
  const auto bad_document = [] { return std::unexpected(std::string("Invalid BCF saved document")); };
  if (!d.is_object()) return bad_document();
  auto version = d.find("version");
  if (version == d.end() || !(version->is_number_integer() || version->is_number_unsigned()) || *version != 1) {
    return bad_document();
  }
  auto author = d.find("author");
  if (author == d.end() || !author->is_string()) return bad_document();
  auto views = d.find("views");
  if (views == d.end() || !views->is_array()) return bad_document();
  for (const auto& v : *views) {
    const bool ok = v.is_object() && v.contains("id") && v["id"].is_string() && v.contains("title") &&
                    v["title"].is_string() && v.contains("viewpoint") && v["viewpoint"].is_object();
    if (!ok) return std::unexpected(std::string("Invalid BCF saved view"));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> native_bcf_document_get(AppHandle& app) {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  auto text = read_document(*file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  json document;
  try {
    document = json::parse(**text);
  } catch (const json::parse_error& e) {
    return std::unexpected(reader_text(e));
  }
  text->reset();  // the text is not needed any more: a large document is held once at a time
  if (auto valid = validate(document); !valid) return std::unexpected(valid.error());
  panel_state::set_shared(app, std::string(kDocumentKey), std::move(document), std::string(kOrigin));
  // The reply is written from the published copy (the very document just read, unless a save
  // replaced it in between, which then is the newer one).
  std::string reply = app.shared_state().with([](panel_state::StateHub& hub) {
    std::string out;
    if (const json* v = hub.value(std::string(kDocumentKey))) append_compact(out, *v);
    return out;
  });
  return std::optional<std::string>(std::move(reply));
}

std::expected<void, std::string> native_bcf_document_set(AppHandle& app, json document) {
  std::lock_guard lock(g_write);
  if (auto valid = validate(document); !valid) return valid;
  {
    std::string text;
    text.reserve(128);
    append_compact(text, document);
    if (text.size() > kMaxBytes) return std::unexpected("BCF document exceeds 64 MiB");
    auto file = path();
    if (!file) return std::unexpected(file.error());
    const fs::path dir = file->parent_path();
    if (dir.empty()) return std::unexpected("BCF directory unavailable");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto saved = save_file::write_atomic(*file, text); !saved) return std::unexpected(saved.error().message());
  }
  // The text is gone before the document moves into the shared state: a document of 64 MiB is
  // held at most twice at a time.
  panel_state::set_shared(app, std::string(kDocumentKey), std::move(document), std::string(kOrigin));
  return {};
}

Reply cmd_native_bcf_document_get(Call& call) {
  auto got = native_bcf_document_get(call.app);
  if (!got) return Reply::fail(got.error());
  if (!*got) return Reply::null();
  Reply reply;
  reply.text = std::move(**got);
  return reply;
}

Reply cmd_native_bcf_document_set(Call& call) {
  const json* payload = std::get_if<json>(&call.inv.payload);
  if (payload == nullptr || !payload->is_object() || !payload->contains("document")) {
    OSTREL_ARG(document, call.args.required<json>("document"));  // replies the decoding error
    (void)document;
    return Reply::fail("the document is missing");
  }
  // The call's payload belongs to this command until it replies, and nothing reads it after the
  // argument is taken: the document moves out of it instead of being copied, which for a document
  // of tens of megabytes is the difference between holding it twice and three times.
  json& document = const_cast<json&>(*payload)["document"];
  auto stored = native_bcf_document_set(call.app, std::move(document));
  return stored ? Reply::null() : Reply::fail(stored.error());
}

Reply cmd_native_bcf_test_enabled(Call& /*call*/) {
  return Reply::value(json(env_text("OSTREL_NATIVE_BCF_PANEL_TEST") == std::optional<std::string>("1")));
}

}  // namespace ostrel::native_bcf
