/*
 * Holds the notice page and the script that drives its buttons, both as string literals handed out
 * as views. The page is static HTML with two checkboxes and two buttons; the script finds them by
 * element id, listens for clicks and posts a JSON text with a command name and its arguments.
 * Accept sends eula_accept with the state of both checkboxes, decline sends eula_decline with an
 * empty object. The ids tie the two literals together: renaming a button's id in the page alone
 * leaves it without a listener, and renaming a checkbox's makes it read as unticked.
 */
#include "eula/eula.hpp"

namespace ostrel::eula {

namespace {
// The notice page. It has no script of its own: its two buttons are wired up by the notice
// script, which runs in a world of its own that the page cannot reach.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrel Desktop — Licence</title>
<style>
  :root { color-scheme: light dark; }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body { display: flex; flex-direction: column; font: 14px/1.5 system-ui, sans-serif;
         background: #f6f7f9; color: #1d2330; }
  header { padding: 20px 28px 12px; border-bottom: 1px solid #d9dde5; }
  header h1 { margin: 0; font-size: 20px; }
  header p { margin: 4px 0 0; color: #5a6272; }
  main { flex: 1; overflow-y: auto; padding: 16px 28px; }
  main h2 { font-size: 15px; margin: 18px 0 6px; }
  main p, main li { color: #2b3242; }
  footer { display: flex; flex-wrap: wrap; align-items: center; gap: 12px; padding: 14px 28px;
           border-top: 1px solid #d9dde5; }
  .choices { flex: 1 1 320px; display: flex; flex-direction: column; gap: 4px; }
  .buttons { display: flex; gap: 10px; margin-left: auto; }
  button { white-space: nowrap; padding: 8px 16px; border-radius: 6px; font: inherit; cursor: pointer; }
  button.secondary { background: transparent; border: 1px solid #9aa3b5; color: inherit; }
  button.primary { background: #2563eb; border: 1px solid #2563eb; color: #fff; }
  @media (max-width: 640px) { .buttons { width: 100%; justify-content: flex-end; } }
  @media (prefers-color-scheme: dark) {
    body { background: #171a21; color: #e4e7ee; }
    header, footer { border-color: #2e3440; }
    header p { color: #9aa3b5; }
    main p, main li { color: #c9cedb; }
    button.secondary { border-color: #4b5466; }
    button.primary { background: #3b82f6; border-color: #3b82f6; }
  }
</style>
</head>
<body>
<header>
  <h1>Welcome to Ostrel Desktop</h1>
  <p>Please read the licence terms and the data notice before you continue.</p>
</header>
<main id="document">
  <h2>Licence</h2>
  <p>Ostrel Desktop is provided to you for viewing, checking and exporting building models and
  point-cloud scans. You may install it on the computers you use and open any model you are entitled
  to open. The software is provided as it is, without warranty of any kind; the authors are not liable
  for any damage that arises from its use.</p>
  <h2>Your files</h2>
  <p>Models and scans are read and processed on this computer. They are not uploaded anywhere. The
  program keeps a geometry cache and its settings in your user folders, and you can clear the cache
  from the settings at any time.</p>
  <h2>Usage data</h2>
  <p>Once you accept, the program reports a few anonymous usage events (such as a start of the
  program) and error reports, together with the program version and the name of this computer. It
  sends no model content and no file names.</p>
  <h2>Online services</h2>
  <p>The property panels can look up classifications in the buildingSMART Data Dictionary; no other
  service is contacted by the web pages of the program.</p>
</main>
<footer>
  <div class="choices">
    <label><input type="checkbox" id="associate" checked> Make Ostrel Desktop the default app for .ifc, .ifcx and .ifczip files</label>
    <label><input type="checkbox" id="associate-scans"> Also open point clouds with it (.las, .laz, .e57, .ply, .pcd, .pts, .xyz)</label>
  </div>
  <div class="buttons">
    <button id="decline" class="secondary">Decline &amp; Exit</button>
    <button id="accept" class="primary">Accept &amp; Continue</button>
  </div>
</footer>
</body>
</html>
)HTML";
}  // namespace

// Runs in the notice world of the top frame only. It answers the buttons of an "eula:" document and
// nothing else; the channel it posts to exists in this world alone.
constexpr std::string_view kNoticeScript = R"JS((function () {
  if (window !== window.top || location.protocol !== 'eula:') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ostrelIpc;
  if (!channel) return;
  function send(cmd, args) {
    try {
      var sent = channel.postMessage(JSON.stringify({ cmd: cmd, args: args }));
      if (sent && typeof sent.catch === 'function') sent.catch(function () {});
    } catch (e) {}
  }
  function checked(id) {
    var box = document.getElementById(id);
    return !!(box && box.checked);
  }
  function wire() {
    var accept = document.getElementById('accept');
    var decline = document.getElementById('decline');
    if (accept) {
      accept.addEventListener('click', function () {
        send('eula_accept', { associate: checked('associate'), associateScans: checked('associate-scans') });
      });
    }
    if (decline) decline.addEventListener('click', function () { send('eula_decline', {}); });
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', wire);
  } else {
    wire();
  }
})();)JS";

// The view points at a literal with static storage, so it stays valid for the whole run and can be
// read from any thread without a lock. The style block carries both the light and the dark
// colours, so the page needs no second request for a stylesheet. The first checkbox starts ticked
// and the second does not: a user who changes nothing and accepts sends associate true and
// associateScans false.
std::string_view page_html() { return kPage; }

// The script wires the buttons at once when the document is already parsed and waits for
// DOMContentLoaded while it is loading, so it works whether it runs before or after the body
// exists. It spells out the channel name ostrelIpc, which must stay equal to kNoticeChannel:
// without that handler it returns early and no button is wired. The keys it sends, associate and
// associateScans, must match those cmd_eula_accept decodes. A post that throws or is rejected is
// swallowed.
std::string_view notice_script() { return kNoticeScript; }

}  // namespace ostrel::eula
