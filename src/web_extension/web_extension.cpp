// The web process's end of the byte channel.
//
// Replies of the custom scheme reach a page in pieces of 8 KiB, each one a turn of both processes'
// main loops and a message between them; a large model's shards come to gigabytes, which took tens
// of seconds that way. This module, loaded by WebKit into each web process, gives the top frame of
// our own pages one native function instead:
//
//   __ostrelNativeChannel(command, argsJson, token, callback, lent)
//
// It sends the call to the shell as one user message and calls `callback(kind, value, length)`
// with the reply: ("json", text), ("error", text) or ("bytes", ArrayBuffer, length). Bytes come as
// a file descriptor (a memory file of the shell's, or a cache file) read straight into the
// ArrayBuffer: into `lent` when the page lends one large enough, so that a page reading many
// replies in turn keeps touching the same memory instead of fresh pages. The bridge script takes
// the function and removes it from the window before any page script runs; the shell checks the
// token and the page's address of every call as it does for the scheme's requests.
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "web_extension/channel_protocol.hpp"

namespace {

namespace protocol = ostrel::channel_protocol;

WebKitWebExtension* g_extension = nullptr;
std::string g_origin;  // "ostrel://localhost/": pages whose address begins with it get the channel

struct Call {
  guint64 page_id = 0;
  JSCValue* callback = nullptr;  // owned
  JSCValue* lent = nullptr;      // owned; an ArrayBuffer, or null
};

void free_call(Call* call) {
  if (call->callback != nullptr) g_object_unref(call->callback);
  if (call->lent != nullptr) g_object_unref(call->lent);
  delete call;
}

// Calls the page's callback; what it throws stays in the page's context.
void answer(Call* call, const char* kind, JSCValue* value, double length) {
  JSCContext* context = jsc_value_get_context(call->callback);
  JSCValue* kind_value = jsc_value_new_string(context, kind);
  JSCValue* result = jsc_value_function_call(call->callback, JSC_TYPE_VALUE, kind_value, JSC_TYPE_VALUE, value,
                                             G_TYPE_DOUBLE, length, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  g_object_unref(kind_value);
  jsc_context_clear_exception(context);
}

void answer_text(Call* call, const char* kind, const char* text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(call->callback), text);
  answer(call, kind, value, 0);
  g_object_unref(value);
}

// Tells the shell that its memory file `slot` has been read and may be written again.
void release_slot(guint64 page_id, guint32 slot) {
  if (slot == 0 || g_extension == nullptr) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (page == nullptr) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(protocol::kRelease, g_variant_new_uint32(slot)),
                                       nullptr, nullptr, nullptr);
}

// A new ArrayBuffer of `size` bytes in the page's context; none when the context cannot make one (a
// size beyond what it allows).
JSCValue* new_buffer(JSCContext* context, gsize size) {
  JSCValue* constructor = jsc_context_get_value(context, "ArrayBuffer");
  JSCValue* buffer = jsc_value_constructor_call(constructor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  g_object_unref(constructor);
  if (jsc_context_get_exception(context) != nullptr || buffer == nullptr || !jsc_value_is_array_buffer(buffer)) {
    jsc_context_clear_exception(context);
    if (buffer != nullptr) g_object_unref(buffer);
    return nullptr;
  }
  return buffer;
}

// An ArrayBuffer for a reply of `length` bytes: the lent one when it is large enough, else a new one.
// A page that lends buffers (an empty one too) lends this one again for its next reply, which is
// often a little larger (a model's shards differ by a few percent): so the new one gets an eighth
// more, rounded up to whole MiB, and a page reading many shards in turn writes into fresh memory
// once instead of for nearly every shard. None when the page's context cannot make one.
JSCValue* reply_buffer(Call* call, gsize length) {
  const bool lends = call->lent != nullptr && jsc_value_is_array_buffer(call->lent);
  if (lends && jsc_value_array_buffer_get_size(call->lent) >= length) {
    return static_cast<JSCValue*>(g_object_ref(call->lent));
  }
  JSCContext* context = jsc_value_get_context(call->callback);
  constexpr gsize kMiB = gsize{1} << 20;
  if (lends && length > 0 && length <= G_MAXSIZE / 2) {
    const gsize roomy = (length + length / 8 + kMiB - 1) / kMiB * kMiB;
    if (JSCValue* buffer = new_buffer(context, roomy)) return buffer;
  }
  return new_buffer(context, length);
}

// Reads `length` bytes from offset 0 of `fd` into `out`; false when the file holds fewer.
bool read_exactly(int fd, std::uint8_t* out, gsize length) {
  gsize done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<gsize>(n);
  }
  return true;
}

void answer_bytes(Call* call, WebKitUserMessage* reply, guint64 length) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  const int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (fd < 0 && length == 0) {
    // An empty reply comes without a file.
    if (JSCValue* buffer = reply_buffer(call, 0)) {
      answer(call, protocol::kBytes, buffer, 0);
      g_object_unref(buffer);
    } else {
      answer_text(call, protocol::kError, "The page has no room for a reply of this size");
    }
    return;
  }
  if (fd < 0) {
    answer_text(call, protocol::kError, "The reply's bytes did not arrive");
    return;
  }
  JSCValue* buffer = length <= G_MAXSIZE ? reply_buffer(call, static_cast<gsize>(length)) : nullptr;
  bool read = false;
  if (buffer != nullptr) {
    gsize size = 0;
    auto* data = static_cast<std::uint8_t*>(jsc_value_array_buffer_get_data(buffer, &size));
    read = size >= length && (length == 0 || data != nullptr) && read_exactly(fd, data, static_cast<gsize>(length));
  }
  ::close(fd);
  if (buffer == nullptr) {
    answer_text(call, protocol::kError, "The page has no room for a reply of this size");
  } else if (!read) {
    answer_text(call, protocol::kError, "The reply's bytes could not be read");
  } else {
    answer(call, protocol::kBytes, buffer, static_cast<double>(length));
  }
  if (buffer != nullptr) g_object_unref(buffer);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    answer_text(call, protocol::kError, error != nullptr ? error->message : "The native side did not answer");
    if (error != nullptr) g_error_free(error);
    free_call(call);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  const char* kind = nullptr;
  const char* text = nullptr;
  guint64 length = 0;
  guint32 slot = 0;
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kReplyType))) {
    answer_text(call, protocol::kError, "The native side answered in an unknown form");
  } else {
    g_variant_get(params, protocol::kReplyType, &kind, &text, &length, &slot);
    if (std::string_view(kind) == protocol::kBytes) {
      answer_bytes(call, reply, length);
      release_slot(call->page_id, slot);
    } else if (std::string_view(kind) == protocol::kJson || std::string_view(kind) == protocol::kError) {
      answer_text(call, std::string_view(kind) == protocol::kJson ? protocol::kJson : protocol::kError, text);
    } else {
      answer_text(call, protocol::kError, "The native side answered in an unknown form");
    }
  }
  g_object_unref(reply);
  free_call(call);
}

// The page's call: (command, argsJson, token, callback, lent).
void channel_call(JSCValue* command, JSCValue* args, JSCValue* token, JSCValue* callback, JSCValue* lent,
                  gpointer page_id) {
  if (!jsc_value_is_function(callback)) return;
  auto* call = new Call;
  call->page_id = GPOINTER_TO_SIZE(page_id);
  call->callback = static_cast<JSCValue*>(g_object_ref(callback));
  if (jsc_value_is_array_buffer(lent)) call->lent = static_cast<JSCValue*>(g_object_ref(lent));
  WebKitWebPage* page = g_extension == nullptr ? nullptr : webkit_web_extension_get_page(g_extension, call->page_id);
  if (page == nullptr || !jsc_value_is_string(command) || !jsc_value_is_string(args) || !jsc_value_is_string(token)) {
    answer_text(call, protocol::kError, "The native side is not reachable from this page");
    free_call(call);
    return;
  }
  char* c = jsc_value_to_string(command);
  char* a = jsc_value_to_string(args);
  char* t = jsc_value_to_string(token);
  WebKitUserMessage* message = webkit_user_message_new(protocol::kCall, g_variant_new(protocol::kCallType, c, a, t));
  g_free(c);
  g_free(a);
  g_free(t);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || g_origin.empty() || !std::string_view(uri).starts_with(g_origin)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(
      context, protocol::kFunction, G_CALLBACK(channel_call), GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
      G_TYPE_NONE, 5, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, protocol::kFunction, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* value = const_cast<GVariant*>(data);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return;
  g_extension = extension;
  g_origin = g_variant_get_string(value, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
