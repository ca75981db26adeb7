/*
 * Supplies three pieces of JavaScript as text; running them in a page is left to the caller. The
 * console bridge wraps the console methods and passes lines to js_log, while still calling the
 * original method. The benchmark waits for a load to finish, drives wheel events and reports
 * through console.log. Its "[bench]" tag is not among those the bridge keeps, so its lines reach
 * the native log only when the bridge was built with full set. The third script hands a file path
 * to the page once the page can take it.
 */
#include "lib/startup.hpp"

namespace ostrel::lib {

namespace {

// Forwards console lines to the native log through `js_log`. "__FULL__" is replaced by true when
// every line is forwarded, false when only warnings, errors and tagged load lines are.
constexpr std::string_view kConsoleBridge = R"JS((function () {
  var FULL = __FULL__;
  var KEEP = /^\[(load|mem|batch|federation|export)\]/;
  function forward(level, msg) {
    try {
      var api = window.__OSTREL__;
      if (api && typeof api.invoke === 'function') {
        var p = api.invoke('js_log', { level: level, msg: String(msg) });
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
    } catch (e) {}
  }
  function format(args) {
    var parts = [];
    for (var i = 0; i < args.length; i++) {
      var a = args[i];
      if (typeof a === 'string') { parts.push(a); continue; }
      try { parts.push(JSON.stringify(a)); } catch (e) { parts.push(String(a)); }
    }
    return parts.join(' ');
  }
  ['log', 'info', 'warn', 'error'].forEach(function (method) {
    var original = console[method];
    console[method] = function () {
      var line = format(arguments);
      if (FULL || method === 'warn' || method === 'error' || KEEP.test(line)) forward(method, line);
      return original.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (event) {
    forward('error', 'window.onerror: ' + event.message + ' @ ' + (event.filename || '') + ':' +
      (event.lineno == null ? '' : event.lineno));
  });
  window.addEventListener('unhandledrejection', function (event) {
    var r = event.reason;
    var text = r && r.stack ? r.stack : (r && r.message ? r.message : String(r));
    forward('error', 'unhandledrejection: ' + text);
  });
  setTimeout(function () {
    var gpu = !!navigator.gpu;
    forward('diag', 'navigator.gpu=' + gpu + ' crossOriginIsolated=' + window.crossOriginIsolated +
      ' SharedArrayBuffer=' + typeof SharedArrayBuffer + ' hardwareConcurrency=' + navigator.hardwareConcurrency);
    if (gpu) {
      navigator.gpu.requestAdapter().then(function (adapter) {
        forward('diag', 'requestAdapter=' + (adapter ? 'OK' : 'null'));
      }, function (err) { forward('error', 'requestAdapter failed: ' + err); });
    }
  }, 2500);
  window.__ostrelConsoleBridge = true;
})();)JS";

// Waits for the load to finish, fits the view and runs a wheel-zoom path while sampling frame
// rates; every line goes to console.log with the prefix "[bench] ".
constexpr std::string_view kBenchmark = R"JS((function () {
  if (window.__autoScroll) return;
  window.__autoScroll = true;
  var t0 = performance.now();
  function log(s) { console.log('[bench] ' + s); }
  function text() { return (document.body && document.body.innerText) || ''; }
  function mem() { var m = text().match(/(\d+(?:\.\d+)?)\s*MB/); return m ? m[1] + ' MB' : '?'; }
  function stats(values) {
    var v = values.slice().sort(function (a, b) { return a - b; });
    var n = v.length;
    function p(q) { return n ? v[Math.min(n - 1, Math.floor(n * q))] : 'NaN'; }
    return 'n=' + n + ' min=' + (n ? v[0] : 'NaN') + ' p5=' + p(0.05) + ' p50=' + p(0.5) + ' p95=' + p(0.95) +
      ' max=' + (n ? v[n - 1] : 'NaN');
  }
  function fpsReading() {
    var els = document.querySelectorAll('span, div');
    for (var i = 0; i < els.length; i++) {
      var el = els[i];
      if (el.children.length) continue;
      var m = (el.textContent || '').trim().match(/^(\d+(?:\.\d+)?)\s*FPS$/i);
      if (m) return Number(m[1]);
    }
    return null;
  }
  function zoomPath(label, done) {
    var canvas = document.querySelector('canvas');
    var dir = -1, steps = 0, cycles = 0, samples = [], frames = [], last = null, running = true;
    function frame(t) { if (last !== null && t > last) frames.push(Math.round(1000 / (t - last))); last = t;
      if (running) requestAnimationFrame(frame); }
    requestAnimationFrame(frame);
    var sampler = setInterval(function () { var r = fpsReading(); if (r !== null) samples.push(r); }, 250);
    var wheel = setInterval(function () {
      if (canvas) {
        var rect = canvas.getBoundingClientRect();
        canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 120 * dir, deltaMode: 0, bubbles: true,
          cancelable: true, clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2 }));
      }
      steps++;
      if (steps >= 60) {
        steps = 0;
        dir = -dir;
        if (dir === -1) cycles++;
      }
      if (cycles >= 3) {
        clearInterval(wheel); clearInterval(sampler); running = false;
        log(label + ' status-bar FPS ' + stats(samples) + ' | rAF FPS ' + stats(frames) + ' | ' + mem());
        done();
      }
    }, 40);
  }
  var seconds = 0;
  var timer = setInterval(function () {
    seconds++;
    var t = text();
    var finished = /federation restored/i.test(t) ||
      (/\bReady\b/.test(t) && /\d+\s*elements/.test(t) && !/Loaded \d+ of \d+ models/.test(t) && seconds > 20);
    if (!finished) {
      if (seconds % 30 === 0) log('waiting for the load, ' + seconds + ' s, ' + mem());
      return;
    }
    clearInterval(timer);
    log('load finished after ' + Math.round((performance.now() - t0) / 1000) + ' s; ' + mem() + '; fitting');
    var buttons = document.querySelectorAll('button, [role="button"]');
    for (var i = 0; i < buttons.length; i++) {
      var b = buttons[i];
      var label = (b.innerText || '').trim() || (b.getAttribute('title') || '');
      if (label.toLowerCase() === 'fit') { b.click(); break; }
    }
    setTimeout(function () {
      log('start zoom path (fit view), FPS now ' + fpsReading());
      zoomPath('zoom path, whole view', function () { log('done'); });
    }, 4000);
  }, 1000);
})();)JS";

}  // namespace

// Chooses how much of the console is forwarded. With full false, log and info lines pass only if
// they start with a kept tag such as [load], while warn and error lines pass regardless. Uncaught
// errors, unhandled rejections and the diagnostic lines sent after 2.5 seconds call forward
// directly, so this flag does not affect them. A line logged before window.__OSTREL__ offers
// invoke is not queued and shows only in the console.
std::string console_bridge_script(bool full) {
  // A copy is needed because the constant is read-only and the replacement changes the length.
  std::string script(kConsoleBridge);
  const std::string_view placeholder = "__FULL__";
  const std::string value = full ? "true" : "false";
  for (auto pos = script.find(placeholder); pos != std::string::npos; pos = script.find(placeholder, pos)) {
    script.replace(pos, placeholder.size(), value);
    // The search resumes behind the inserted text. The placeholder stands at offset 28, so after
    // "true" is put in, it goes on from 32.
    pos += value.size();
  }
  return script;
}

// The view refers to a constant that lives as long as the program. In the page,
// window.__autoScroll makes a second run return at once. The wheel direction turns after 60 steps
// of 40 ms, so one cycle takes 120 steps or about 4.8 seconds, and the three cycles take about
// 14.4 seconds. They start 4 seconds after the fit button is clicked, which leaves the view time
// to settle.
std::string_view benchmark_script() { return kBenchmark; }

// Builds a script that opens path in the page. The path becomes part of a double-quoted JavaScript
// string, so characters that would end or alter that string are escaped first; a file named a"b is
// written as a\"b.
std::string open_handover_script(std::string_view path) {
  std::string p;
  // One pass over the input means that backslashes added by an escape are not escaped again, as
  // they could be with separate replacements.
  for (char c : path) {
    // On Linux a backslash is an ordinary character of a file name: it is kept, escaped.
    if (c == '\\') {
      p += "\\\\";
    } else if (c == '"') {
      p += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // A line break would end the string literal; the escape keeps the same path in the page.
      static constexpr char kHex[] = "0123456789abcdef";
      p += "\\u00";
      p += kHex[(c >> 4) & 0xF];
      p += kHex[c & 0xF];
    } else {
      // Bytes of multi-byte UTF-8 characters are copied as they are. The unsigned cast in the test
      // above matters for them: where char is signed they are negative and would be taken for
      // control characters.
      p += c;
    }
  }
  // The pending flag is set before the first attempt, so the page can see that a path is waiting.
  // The function then tries every 50 ms, with no limit on attempts, until window.__devOpen is a
  // function, calls it once with the path and schedules nothing more.
  return "window.__ostrelPendingOpen = true; (function ostrelOpen() { if (typeof window.__devOpen === "
         "'function') { window.__devOpen(\"" +
         p + "\"); } else { setTimeout(ostrelOpen, 50); } })();";
}

}  // namespace ostrel::lib
