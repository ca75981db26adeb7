/*
 * Lets one process in a session own a bus name and passes later starts on to it. claim() connects,
 * registers the object and asks for the name; the answer decides between staying as owner and
 * sending ExecuteCallback to the process that holds it. In the owner, on_method unpacks such a
 * call and runs the stored callback. GDBus dispatches it on the main context that was
 * thread-default when claim() ran, so that context must be iterated. release() undoes claim() and
 * also serves its failure and hand-over paths.
 */
#include "shell/single_instance.hpp"

#include <unistd.h>

#include "lib/env.hpp"
#include "lib/panic.hpp"

namespace ostrel::shell {

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Makes RequestName for a taken name fail at once instead of queueing, so a later start cannot
// inherit the name while it hands over.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

// Doubles the buffer from 4096 bytes while the path does not fit; 1 MiB still passes the size
// check, so 2 MiB is the last try. After that, or on another error, the result is empty.
std::string working_directory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

std::string bus_text(const std::string& text) { return valid_utf8(text) ? text : std::string(); }

SingleInstance::SingleInstance(std::string bus_name, Callback callback)
    : bus_name_(std::move(bus_name)), callback_(std::move(callback)) {}

SingleInstance::~SingleInstance() {
  release();
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

void SingleInstance::release() {
  if (connection_ == nullptr) return;
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  registration_ = 0;
  if (owned_) {
    // The session connection is shared within the process, so dropping our reference need not
    // close it, and the name has to be given back explicitly. The wait is at most 2000 ms and a
    // failure is ignored.
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    owned_ = false;
  }
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
}

SingleInstance::Outcome SingleInstance::claim(const std::vector<std::string>& args, int timeout_ms) {
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection_ == nullptr) {
    if (error != nullptr) g_error_free(error);
    return Outcome::Alone;
  }
  // The object is there before the name, so a call that arrives right after the claim is answered.
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable kVTable = {&SingleInstance::on_method, nullptr, nullptr, {}};
  // The bus library keeps `this` as a raw pointer for on_method, so the instance must outlive the
  // registration; the destructor ensures that through release().
  registration_ = g_dbus_connection_register_object(connection_, kSingleInstancePath, node_->interfaces[0], &kVTable,
                                                    this, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                                &error);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    release();
    return Outcome::Alone;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == kPrimaryOwner) {
    owned_ = true;
    return Outcome::Primary;
  }
  // Another process runs: hand over and let it do the rest, whatever it answers.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  // An argument that is not UTF-8 becomes an empty string instead of being dropped, so the others
  // keep their positions.
  for (const auto& a : args) g_variant_builder_add(&list, "s", bus_text(a).c_str());
  GVariant* handed = g_dbus_connection_call_sync(
      connection_, bus_name_.c_str(), kSingleInstancePath, kSingleInstanceInterface, "ExecuteCallback",
      g_variant_new("(ass)", &list, bus_text(working_directory()).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      timeout_ms, nullptr, nullptr);
  if (handed != nullptr) g_variant_unref(handed);
  release();
  return Outcome::HandedOver;
}

void SingleInstance::on_method(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                               const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self) {
  auto* s = static_cast<SingleInstance*>(self);
  // Checked before unpacking, because g_variant_get needs a value that matches its format: an
  // array of strings, then one string.
  if (std::string_view(method) != "ExecuteCallback" ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  std::vector<std::string> args;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The & makes `cwd` borrow from `parameters`, as `arg` does below, so both are copied into
  // std::string for the callback.
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd == nullptr ? "" : cwd;
  // Nothing may escape into the bus library's callback.
  run_guarded("single-instance hand-over", [&] { s->callback_(std::move(args), std::move(dir)); });
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace ostrel::shell
