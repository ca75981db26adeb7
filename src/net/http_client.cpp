/*
 * Runs blocking HTTP requests on libcurl easy handles, with the answer either collected in memory
 * or handed on piece by piece. Each request first passes its address through check_address, then
 * takes a handle with the shared options from new_handle, adds its own callbacks and performs the
 * transfer. The callbacks get pointers to state on the requesting function's stack, so that state
 * must outlive the transfer. A callback stops a transfer by returning a short count and leaves a
 * flag saying why, because libcurl itself reports just a write error. Failures come back as text,
 * not as exceptions.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace ostrel::net {

namespace {

// libcurl wants its global setup done before other use. Both check_address and new_handle come
// through here, and call_once makes threads that arrive together wait for the first one to finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter for the libcurl types used here: overload resolution on the pointer type picks the
// matching release function. Strings handed out by libcurl must go to curl_free, not to free or
// delete.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // The bound includes size() so that a trailing dot is seen: in "127.0.0.1." the last round
  // starts at 10, finds an empty part and fails. Without the dot, i ends one past size() and the
  // loop stops.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    const std::string_view part = host.substr(i, j - i);
    // At most three digits, and digits only, means the stoi below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// One component of a parsed address. A missing component and a failed lookup both give the empty
// text, which check_address relies on when it tests for a user or a host.
std::string part_of(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  CurlPtr<char> owned(raw);
  return raw;
}

// The options every request shares.
CurlPtr<CURL> new_handle(const std::string& url, const Limits& limits, char* error_buffer) {
  global_init();
  CurlPtr<CURL> c(curl_easy_init());
  // An empty handle goes back to the caller, which has to test it before setting more options.
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and writes to it during the transfer. Callers therefore declare the
  // buffer before the handle, so that it is destroyed after it.
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // Only the given address has been checked, so a redirect is not followed; its 3xx status is
  // treated as the answer.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.low_speed_bytes > 0) {
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  }
  // Proxies come from the environment as for every program; the answer is never cached elsewhere.
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, in addition to the check of its
  // chain.
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  return c;
}

// Prefers the detailed text from the transfer. libcurl does not fill the buffer for every error,
// so the general text for the code is the fallback.
std::string failure(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

// State of collect() during one transfer; `out` is borrowed from the caller. `too_large` tells a
// stop at the limit from other write errors.
struct Collect {
  std::string* out;
  std::size_t max;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::size_t n = size * count;
  // With max 100 and 80 bytes held, a piece of 30 is refused whole, while one of 20 still fits.
  // Returning 0 for a piece that is not empty makes libcurl end the transfer.
  if (c->out->size() + n > c->max) {
    c->too_large = true;
    return 0;
  }
  c->out->append(data, n);
  return n;
}

}  // namespace

std::expected<void, std::string> check_address(std::string_view url) {
  global_init();
  CurlPtr<CURLU> u(curl_url());
  // The copy supplies the terminating zero that a string_view need not have. With no flags set, an
  // address without a scheme is refused here instead of having one guessed.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::unexpected("not a valid address");
  }
  const std::string scheme = part_of(u.get(), CURLUPART_SCHEME);
  const std::string host = part_of(u.get(), CURLUPART_HOST);
  if (host.empty()) return std::unexpected("the address has no host");
  if (!part_of(u.get(), CURLUPART_USER).empty() || !part_of(u.get(), CURLUPART_PASSWORD).empty()) {
    return std::unexpected("the address must not carry user information");
  }
  if (scheme == "https") return {};
  if (scheme == "http" && loopback_host(host)) return {};
  return std::unexpected("only https addresses are allowed");
}

// Any HTTP status, 404 or 500 included, is a successful result here; the error side is for refused
// addresses and failed transfers. The answer is limited to 1 << 20 = 1,048,576 bytes.
std::expected<Response, std::string> post(const std::string& url, const Headers& headers, std::string_view body,
                                          const Limits& limits) {
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto c = new_handle(url, limits, error_buffer);
  if (!c) return std::unexpected("could not start a request");
  CurlPtr<curl_slist> list;
  for (const auto& [name, value] : headers) {
    // Appending returns the list's head, normally the same pointer as before. The old pointer must
    // be released before the reset, or the reset would free the list just extended. On failure
    // nothing is released, so `list` still frees the earlier entries.
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (next == nullptr) return std::unexpected("could not start a request");
    (void)list.release();
    list.reset(next);
  }
  // A POST body without "Expect: 100-continue" round trips.
  curl_slist* next = curl_slist_append(list.get(), "Expect:");
  // Failing to add this header is tolerated, since the request also works without it.
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
  Response response;
  Collect sink{&response.body, 1 << 20};
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it has to stay alive until the transfer ends. The explicit
  // size allows zero bytes inside it and a view without a terminator.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c.get());
  if (code != CURLE_OK) return std::unexpected(failure(code, error_buffer));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::expected<Response, std::string> get(const std::string& url, std::size_t max_bytes, const Limits& limits) {
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto c = new_handle(url, limits, error_buffer);
  if (!c) return std::unexpected("could not start a request");
  Response response;
  Collect sink{&response.body, max_bytes};
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c.get());
  // Asked before the code, because a stop at the limit also arrives as a write error and would
  // otherwise hide the real reason.
  if (sink.too_large) return std::unexpected("the answer is larger than " + std::to_string(max_bytes) + " bytes");
  if (code != CURLE_OK) return std::unexpected(failure(code, error_buffer));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

namespace {

// State shared by the two callbacks of one streamed transfer; the pointers are borrowed.
// `received` counts only bytes the sink has accepted.
struct Stream {
  CURL* handle;
  const Sink* sink;
  const Progress* progress;
  bool stopped = false;
  bool refused_status = false;
  std::uint64_t received = 0;
};

size_t stream_write(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Stream*>(user);
  // The headers precede the body, so the status is known by the first piece. Checking it here
  // keeps the body of an error answer out of the sink.
  long status = 0;
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    s->refused_status = true;
    return 0;
  }
  const std::size_t n = size * count;
  if (!(*s->sink)(data, n)) {
    s->stopped = true;
    return 0;
  }
  s->received += n;
  return n;
}

int stream_progress(void* user, curl_off_t total, curl_off_t /*now*/, curl_off_t, curl_off_t) {
  auto* s = static_cast<Stream*>(user);
  // Reports the bytes accepted by the sink, not libcurl's own count. An unknown total is passed on
  // as 0, and an empty callback is skipped.
  if (*s->progress) (*s->progress)(s->received, total > 0 ? static_cast<std::uint64_t>(total) : 0);
  return 0;
}

}  // namespace

std::expected<long, std::string> get_streamed(const std::string& url, const Sink& sink, const Progress& progress,
                                              const Limits& limits) {
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto c = new_handle(url, limits, error_buffer);
  if (!c) return std::unexpected("could not start a request");
  Stream state{c.get(), &sink, &progress};
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &state);
  // The progress callback is not called unless this option is switched off.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // Two ways to notice a bad status: the write callback refused the body, or there was no body and
  // the callback never ran, as with an empty 404. This comes before the other tests because a
  // refusal also sets a write error in `code`.
  if (state.refused_status || (code == CURLE_OK && (status < 200 || status >= 300))) {
    return std::unexpected("the server answered with status " + std::to_string(status));
  }
  if (state.stopped) return std::unexpected("the download was stopped");
  if (code != CURLE_OK) return std::unexpected(failure(code, error_buffer));
  return status;
}

}  // namespace ostrel::net
