#include "native_bcf/native_bcf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "eula/eula.hpp"
#include "lib/app_handle.hpp"
#include "lib/env.hpp"
#include "panel_state/state_hub.hpp"
#include "save_file/save_file.hpp"

namespace ostrel::native_bcf {

namespace fs = std::filesystem;
using panel_state::JsonText;

namespace {

std::mutex g_write;

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The JSON reader's text without its internal prefix: "parse error at line 1, column 1: …".
std::string reader_text(std::string text) {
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

// One pass over a document's text with the JSON reader's events: whether it parses, whether the
// text is already exactly what writing its value compactly gives (no white space, members in
// ascending key order and none repeated, every string and number written as the writer writes it),
// and, for such a text, its shape. A text that is all three is stored, published and given back as
// it is, without ever being built as a tree, which for a document of GlobalId lists is four times
// the size of its text. The pass stops at the first byte that differs from the compact form.
class TextCheck final : public nlohmann::json_sax<json> {
 public:
  explicit TextCheck(std::string_view text) : text_(text) {}

  // The reader's error text, when the text is no JSON value (only known for a compact text).
  std::optional<std::string> error_text;

  [[nodiscard]] bool compact() const { return compact_ && at_ == text_.size(); }

  // The shape check's verdict, in the order of `validate`.
  [[nodiscard]] std::expected<void, std::string> shape() const {
    if (!root_object_ || !version_ok_ || !author_ok_ || !views_ok_) {
      return std::unexpected(std::string("Invalid BCF saved document"));
    }
    if (bad_view_) return std::unexpected(std::string("Invalid BCF saved view"));
    return {};
  }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t& /*raw*/) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t& /*v*/) override { return differs(); }

  bool start_object(std::size_t /*elements*/) override {
    if (!begin_value(Kind::Object) || !expect("{")) return false;
    return push(true);
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (f.members > 0 && !(f.last_key < k)) return differs();  // out of order or repeated
    if (f.members > 0 && !expect(",")) return false;
    write(json(k));
    if (!expect(scratch_) || !expect(":")) return false;
    f.members += 1;
    f.last_key = std::move(k);
    return true;
  }
  bool end_object() override {
    if (!expect("}")) return false;
    end_container();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    if (!begin_value(Kind::Array) || !expect("[")) return false;
    return push(false);
  }
  bool end_array() override {
    if (!expect("]")) return false;
    end_container();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) override {
    error_text = reader_text(e.what());
    return false;
  }

 private:
  enum class Kind { Scalar, Object, Array };
  // What a value is to the shape check.
  enum class Role { Document, Version, Author, Views, View, Id, Title, Viewpoint, Other };
  struct Frame {
    bool object = false;
    Role role = Role::Other;
    std::size_t members = 0;
    std::string last_key;
    bool id = false, title = false, viewpoint = false;  // of a view
  };
  // Deeper texts are left to the general way: the frames of a crafted nesting would cost more than
  // the text.
  static constexpr std::size_t kMaxDepth = 256;

  bool differs() {
    compact_ = false;
    return false;
  }
  bool expect(std::string_view bytes) {
    if (text_.substr(at_, bytes.size()) != bytes) return differs();
    at_ += bytes.size();
    return true;
  }
  void write(const json& v) {
    scratch_.clear();
    writer_.dump(v, false, false, 0);
  }

  // The role of the value that begins now, from its place; an array's element is counted here
  // (an object's member was counted by its key).
  Role place() {
    if (frames_.empty()) return Role::Document;
    Frame& f = frames_.back();
    if (!f.object) {
      f.members += 1;
      return f.role == Role::Views ? Role::View : Role::Other;
    }
    if (f.role == Role::Document) {
      if (f.last_key == "version") return Role::Version;
      if (f.last_key == "author") return Role::Author;
      if (f.last_key == "views") return Role::Views;
    } else if (f.role == Role::View) {
      if (f.last_key == "id") return Role::Id;
      if (f.last_key == "title") return Role::Title;
      if (f.last_key == "viewpoint") return Role::Viewpoint;
    }
    return Role::Other;
  }

  // Begins a value: its separator in an array, and what it means to the shape check.
  bool begin_value(Kind kind, const json* scalar = nullptr) {
    if (!frames_.empty() && !frames_.back().object && frames_.back().members > 0 && !expect(",")) return false;
    role_ = place();
    switch (role_) {
      case Role::Document: root_object_ = kind == Kind::Object; break;
      case Role::Version:
        version_ok_ = scalar != nullptr && (scalar->is_number_integer() || scalar->is_number_unsigned()) && *scalar == 1;
        break;
      case Role::Author: author_ok_ = scalar != nullptr && scalar->is_string(); break;
      case Role::Views: views_ok_ = kind == Kind::Array; break;
      case Role::View: bad_view_ = bad_view_ || kind != Kind::Object; break;
      case Role::Id: frames_.back().id = scalar != nullptr && scalar->is_string(); break;
      case Role::Title: frames_.back().title = scalar != nullptr && scalar->is_string(); break;
      case Role::Viewpoint: frames_.back().viewpoint = kind == Kind::Object; break;
      case Role::Other: break;
    }
    return true;
  }

  bool scalar(const json& v) {
    if (!begin_value(Kind::Scalar, &v)) return false;
    write(v);
    return expect(scratch_);
  }

  bool push(bool object) {
    if (frames_.size() >= kMaxDepth) return differs();
    Frame f;
    f.object = object;
    f.role = role_;
    frames_.push_back(std::move(f));
    return true;
  }

  void end_container() {
    const Frame& f = frames_.back();
    if (f.role == Role::View && f.object && !(f.id && f.title && f.viewpoint)) bad_view_ = true;
    frames_.pop_back();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool compact_ = true;
  std::string scratch_;
  nlohmann::detail::serializer<json> writer_{nlohmann::detail::output_adapter<char>(scratch_), ' ',
                                             json::error_handler_t::replace};
  std::vector<Frame> frames_;
  Role role_ = Role::Other;
  bool root_object_ = false, version_ok_ = false, author_ok_ = false, views_ok_ = false, bad_view_ = false;
};

// What a text holds, read without building it: a parse error, a compact text with its shape, or
// nothing, when the text is not in the compact form and is to be read the general way.
struct TextVerdict {
  std::optional<std::string> parse_error;
  std::optional<std::expected<void, std::string>> shape;
};

TextVerdict check_text(std::string_view text) {
  TextCheck check(text);
  json::sax_parse(text, &check, json::input_format_t::json, true, false);
  if (check.error_text) return {check.error_text, std::nullopt};
  if (!check.compact()) return {};
  return {std::nullopt, check.shape()};
}

// Saves the document's compact text and publishes it, under the write lock.
std::expected<void, std::string> store_text(AppHandle& app, JsonText text) {
  if (text.text.size() > kMaxBytes) return std::unexpected("BCF document exceeds 64 MiB");
  auto file = path();
  if (!file) return std::unexpected(file.error());
  const fs::path dir = file->parent_path();
  if (dir.empty()) return std::unexpected("BCF directory unavailable");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto saved = save_file::write_atomic(*file, text.text); !saved) return std::unexpected(saved.error().message());
  panel_state::set_shared_text(app, std::string(kDocumentKey), std::move(text), std::string(kOrigin));
  return {};
}

JsonText owned_text(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  return JsonText{owner, *owner};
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

std::expected<JsonText, std::string> read_text(std::string text) {
  const TextVerdict verdict = check_text(text);
  if (verdict.parse_error) return std::unexpected(*verdict.parse_error);
  if (verdict.shape) {
    // The compact text this program writes: kept as it was read.
    if (!*verdict.shape) return std::unexpected(verdict.shape->error());
    return owned_text(std::move(text));
  }
  // Written some other way (by hand, say): read as a tree, and kept as its compact text.
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond the range of a double ("1e+700") is refused with an
    // out-of-range error, the same text the compact check above reports for it.
    return std::unexpected(reader_text(e.what()));
  }
  std::string().swap(text);  // a large document is held once at a time
  if (auto valid = validate(document); !valid) return std::unexpected(valid.error());
  std::string compact;
  append_compact(compact, document);
  return owned_text(std::move(compact));
}

std::expected<std::optional<std::string>, std::string> native_bcf_document_get(AppHandle& app) {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  auto text = read_document(*file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  auto document = read_text(std::move(**text));
  if (!document) return std::unexpected(document.error());
  panel_state::set_shared_text(app, std::string(kDocumentKey), std::move(*document), std::string(kOrigin));
  // The reply is written from the published copy (the very document just read, unless a save
  // replaced it in between, which then is the newer one); the text read is gone by now, unless it is
  // that copy.
  std::string reply = app.shared_state().with(
      [](panel_state::StateHub& hub) { return hub.value_text(std::string(kDocumentKey)).value_or("null"); });
  return std::optional<std::string>(std::move(reply));
}

std::expected<void, std::string> native_bcf_document_set(AppHandle& app, json document) {
  std::lock_guard lock(g_write);
  if (auto valid = validate(document); !valid) return valid;
  std::string text;
  text.reserve(128);
  append_compact(text, document);
  // The tree goes before the text is saved and published: a document of 64 MiB is held as a tree
  // only while it is written out.
  document = nullptr;
  return store_text(app, owned_text(std::move(text)));
}

namespace {

// The payload's text when it is the plain form the pages send, {"document":…} with nothing else:
// the document's text within it.
std::optional<std::string_view> plain_document(std::string_view payload) {
  constexpr std::string_view kHead = "{\"document\":";
  if (!payload.starts_with(kHead) || !payload.ends_with('}')) return std::nullopt;
  return payload.substr(kHead.size(), payload.size() - kHead.size() - 1);
}

Reply decoded_document_set(Call& call, const json& payload) {
  if (!payload.is_object() || !payload.contains("document")) {
    OSTREL_ARG(document, call.args.required<json>("document"));  // replies the decoding error
    (void)document;
    return Reply::fail("the document is missing");
  }
  // The call's payload belongs to this command until it replies, and nothing reads it after the
  // argument is taken: the document moves out of it instead of being copied.
  json& document = const_cast<json&>(payload)["document"];
  auto stored = native_bcf_document_set(call.app, std::move(document));
  return stored ? Reply::null() : Reply::fail(stored.error());
}

}  // namespace

Reply cmd_native_bcf_document_get(Call& call) {
  auto got = native_bcf_document_get(call.app);
  if (!got) return Reply::fail(got.error());
  if (!*got) return Reply::null();
  Reply reply;
  reply.text = std::move(**got);
  return reply;
}

Reply cmd_native_bcf_document_set(Call& call) {
  const auto* body = std::get_if<RawBody>(&call.inv.payload);
  const auto type = call.inv.headers.find("content-type");
  const bool json_text = body != nullptr && type != call.inv.headers.end() && type->second.starts_with("application/json");
  if (!json_text) {
    if (const json* payload = std::get_if<json>(&call.inv.payload)) return decoded_document_set(call, *payload);
    return decoded_document_set(call, json::object());
  }
  // The body belongs to this command until it replies: it is taken over whole, and a document in
  // the compact form is saved and published from it, with no copy of its text.
  auto owner = std::make_shared<const RawBody>(std::move(const_cast<RawBody&>(*body)));
  const std::string_view payload(reinterpret_cast<const char*>(owner->data()), owner->size());
  if (auto document = plain_document(payload)) {
    const TextVerdict verdict = check_text(*document);
    if (verdict.shape) {
      std::lock_guard lock(g_write);
      if (!*verdict.shape) return Reply::fail(verdict.shape->error());
      auto stored = store_text(call.app, JsonText{owner, *document});
      return stored ? Reply::null() : Reply::fail(stored.error());
    }
  }
  // Any other form: parsed and decoded the general way, for the same answer or the decoding error.
  auto parsed = parse_noting_repeats(payload);
  owner.reset();
  if (!parsed) return Reply::fail("the IPC payload is not valid JSON");
  Invocation inv;
  inv.command = call.inv.command;
  inv.payload = std::move(parsed->value);
  inv.repeated_keys = std::move(parsed->repeated);
  inv.headers = call.inv.headers;
  inv.webview_label = call.inv.webview_label;
  inv.window_label = call.inv.window_label;
  Call decoded{call.app, inv, Args(inv)};
  return decoded_document_set(decoded, std::get<json>(inv.payload));
}

Reply cmd_native_bcf_test_enabled(Call& /*call*/) {
  return Reply::value(json(env_text("OSTREL_NATIVE_BCF_PANEL_TEST") == std::optional<std::string>("1")));
}

}  // namespace ostrel::native_bcf
