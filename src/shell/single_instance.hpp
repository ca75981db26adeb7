#pragma once
// One process per user session: the first start owns a well-known name on the D-Bus session bus
// and answers "ExecuteCallback" calls; a later start hands its arguments and working directory to
// it and exits. Without a session bus every start runs alone.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::shell {

inline constexpr const char* kSingleInstanceName = "org.ostrel.desktop.SingleInstance";
inline constexpr const char* kSingleInstancePath = "/org/ostrel/desktop/SingleInstance";
inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Outcome { Primary, HandedOver, Alone };

  // Claims `bus_name` with `callback` as the hand-over handler. When another process owns it, sends
  // it `args` and the working directory (waiting at most `timeout_ms`) and reports HandedOver.
  SingleInstance(std::string bus_name, Callback callback);
  ~SingleInstance();  // releases the name

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome claim(const std::vector<std::string>& args, int timeout_ms = 10000);

  // Releases the name now (before the program replaces itself).
  void release();

 private:
  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
                        const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);

  std::string bus_name_;
  Callback callback_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
};

// D-Bus strings are UTF-8: a text that is not travels empty.
[[nodiscard]] std::string bus_text(const std::string& text);

}  // namespace ostrel::shell
