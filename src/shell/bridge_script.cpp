#include "shell/shell.hpp"

namespace ostrel::shell {

namespace {

// Injected at document start into every web view. It defines window.__OSTREL__ with
// invoke(command, args, options), listen(event, handler) and the shell's event entry. Pages of our
// own scheme call commands with same-origin requests; no other page can (the notice's buttons
// reach their two commands through a script world of their own). Every call carries this
// process's token, which only the top frame of our own pages holds: other frames, whatever their
// origin, cannot name it.
//
// A call whose reply is bytes (options.bytes) goes through the web-process module's native
// function when the page has it: the scheme hands a reply over 8 KiB at a time, which for a large
// model's shards took far longer than making them. The function is taken here and removed from
// the window before any page script runs. With options.into (an ArrayBuffer the page lends for the
// reply) such a call resolves to a Uint8Array over the bytes, which lie in the lent buffer when it
// was large enough.
constexpr std::string_view kBridge = R"JS((function () {
  if (window.__OSTREL__) return;
  var listeners = Object.create(null);
  var IPC = 'ostrel://localhost/__ipc/';
  var TOKEN = '__OSTREL_TOKEN__';
  var native = typeof window.__ostrelNativeChannel === 'function' ? window.__ostrelNativeChannel : null;
  if (native) delete window.__ostrelNativeChannel;
  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }
  function viaNative(cmd, args, into) {
    return new Promise(function (resolve, reject) {
      native(cmd, JSON.stringify(args === undefined ? {} : args), TOKEN, function (kind, value, length) {
        if (kind === 'bytes') {
          if (into !== undefined) resolve(new Uint8Array(value, 0, length));
          else resolve(value.byteLength === length ? value : value.slice(0, length));
        } else if (kind === 'json') {
          resolve(value ? JSON.parse(value) : null);
        } else {
          reject(String(value));
        }
      }, into instanceof ArrayBuffer ? into : null);
    });
  }
  async function invoke(cmd, args, options) {
    if (native && options && options.bytes && !options.headers && !isBytes(args) &&
        !(typeof Blob !== 'undefined' && args instanceof Blob) && location.protocol === 'ostrel:') {
      return viaNative(cmd, args, options.into);
    }
    var headers = {};
    if (options && options.headers) {
      for (var k in options.headers) headers[k] = String(options.headers[k]);
    }
    var body;
    if (typeof Blob !== 'undefined' && args instanceof Blob) {
      // A Blob body must never reach the native request reader; send its bytes instead.
      body = await args.arrayBuffer();
      headers['content-type'] = 'application/octet-stream';
    } else if (isBytes(args)) {
      body = args;
      headers['content-type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['content-type'] = 'application/json';
    }
    if (location.protocol !== 'ostrel:') throw 'The native side is not reachable from this page';
    headers['x-ostrel-token'] = TOKEN;
    var res = await fetch(IPC + encodeURIComponent(cmd), { method: 'POST', body: body, headers: headers });
    if (res.headers.get('x-ostrel-reply') === 'bytes') {
      var bytes = await res.arrayBuffer();
      return options && options.into !== undefined ? new Uint8Array(bytes) : bytes;
    }
    var text = await res.text();
    var value = text ? JSON.parse(text) : null;
    if (!res.ok) throw value;
    return value;
  }
  function listen(event, handler) {
    (listeners[event] = listeners[event] || []).push(handler);
    return function () {
      var list = listeners[event] || [];
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }
  function emit(event, payload) {
    (listeners[event] || []).slice().forEach(function (handler) {
      try { handler(payload); } catch (e) { console.error(e); }
    });
    return true;
  }
  Object.defineProperty(window, '__OSTREL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit, transport: native ? 'native' : 'scheme' }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kBridge);
  constexpr std::string_view kPlaceholder = "__OSTREL_TOKEN__";
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), token);
  return script;
}

std::string_view webview_policy_script() {
  return "window.addEventListener('contextmenu', event => event.preventDefault(), true);";
}

}  // namespace ostrel::shell
