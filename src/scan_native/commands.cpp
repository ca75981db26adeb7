/*
 * Turns the arguments of the scan calls into session operations and the outcomes into replies.
 * Opening answers with JSON, pulling a chunk with raw bytes and closing with null. The session
 * number given to the last two selects the session to work on. In opening and pulling, an error
 * returned by the session code is passed on as it stands, while an exception is first reported as
 * a panic and then sent as a failed reply.
 */
#include "scan_native/commands.hpp"

#include <exception>

#include "lib/panic.hpp"
#include "scan_native/session.hpp"

namespace ostrel {

// A format is one of the seven lower-case names, or an object whose one key is such a name.
template <>
struct detail::ArgType<scan_native::ScanFormat> {
  static std::string expected_names() {
    std::string s;
    for (std::size_t i = 0; i < scan_native::kScanFormatNames.size(); ++i) {
      s += (i == 0 ? "`" : ", `") + std::string(scan_native::kScanFormatNames[i]) + "`";
    }
    return s;
  }
  static std::expected<scan_native::ScanFormat, std::string> by_name(const std::string& name) {
    if (auto f = scan_native::scan_format_from_name(name)) return *f;
    return std::unexpected("unknown variant `" + name + "`, expected one of " + expected_names());
  }
  static std::expected<scan_native::ScanFormat, std::string> from(const json& v) {
    if (v.is_string()) return by_name(v.get<std::string>());
    // The object form is one key with a null value, as in {"name": null}. The key is judged first,
    // so an unknown name is reported before an unsuitable value.
    if (v.is_object() && v.size() == 1) {
      auto f = by_name(v.begin().key());
      if (!f) return f;
      if (!v.begin().value().is_null()) {
        return std::unexpected("invalid type: " + json_kind(v.begin().value()) + ", expected unit variant");
      }
      return f;
    }
    return std::unexpected("invalid type: " + json_kind(v) + ", expected enum ScanFormat");
  }
};

namespace scan_native {

namespace {

// Rethrows the exception being handled to read its message, so it may be called only from inside a
// catch block: with no exception in flight, `throw;` would end the process.
std::string task_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Reply cmd_scan_open(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(format, call.args.required<ScanFormat>("format"));
  OSTREL_ARG(stride, call.args.optional<std::uint64_t>("stride"));
  // The extra parentheses keep the comma in `std::array<double, 3>` from splitting the macro's
  // argument.
  OSTREL_ARG(origin, (call.args.optional<std::array<double, 3>>("originOffset")));
  // The dispatcher already runs this on the blocking pool; a failure escaping the open is the
  // task's failure.
  try {
    auto info = open_session(path, format, stride, origin);
    if (!info) return Reply::fail(info.error());
    return Reply{Reply::Kind::Json, info->to_json(), {}, {}};
  } catch (...) {
    const std::string what = task_error();
    report_panic("scan_open: " + what);
    return Reply::fail("scan: open task failed: " + what);
  }
}

Reply cmd_scan_next(Call& call) {
  OSTREL_ARG(session, call.args.required<std::uint32_t>("session"));
  OSTREL_ARG(max_points, call.args.required<std::uint32_t>("maxPoints"));
  set_decoder_panic_reporter(&report_panic);
  auto source = acquire_source(session, max_points);
  if (!source) return Reply::fail(source.error());
  try {
    auto bytes = next_chunk(**source);
    if (!bytes) return Reply::fail(bytes.error());
    return Reply::raw(std::move(*bytes));
  } catch (...) {
    const std::string what = task_error();
    report_panic("scan_next: " + what);
    return Reply::fail("scan: next task failed: " + what);
  }
}

Reply cmd_scan_close(Call& call) {
  OSTREL_ARG(session, call.args.required<std::uint32_t>("session"));
  scan_close(session);
  return Reply::null();
}

}  // namespace scan_native

}  // namespace ostrel
