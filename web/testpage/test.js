// Test page of the desktop shell: proves the bridge, the console forwarding, events and the open
// hand-over. Each check logs "[load] ok <step>" or "[load] FAIL <step> <error>".
(function () {
  'use strict';
  const lines = (window.__ostrelLines = []);
  const events = (window.__ostrelEvents = []);
  const role = new URLSearchParams(location.search).get('role') || 'main';

  function show(listId, text) {
    const li = document.createElement('li');
    li.textContent = text;
    document.getElementById(listId).appendChild(li);
  }
  function log(text) {
    lines.push(text);
    show('lines', text);
    console.log(text);
  }
  function fail(step, err) {
    const text = err && err.message ? err.message : String(err);
    log('[load] FAIL ' + step + ' ' + text);
  }
  function check(cond, what) {
    if (!cond) throw new Error(what);
  }
  const api = () => window.__OSTREL__;
  const invoke = (cmd, args, options) => api().invoke(cmd, args, options);
  async function rejection(promise) {
    try {
      await promise;
    } catch (e) {
      return e;
    }
    throw new Error('expected a rejection');
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  let openedPath = null;
  window.__devOpen = function (path) {
    openedPath = path;
    document.getElementById('open-file').textContent = path;
    log('[load] open ' + path);
  };

  const steps = {
    async viewer() {
      check((await invoke('desktop_main_viewer_enabled')) === true, 'desktop_main_viewer_enabled is not true');
    },
    async state() {
      await invoke('shared_state_set', { key: 'test.value', value: { b: 1, a: [1, 2] } });
      await invoke('shared_state_patch_ids', { key: 'test.ids', add: [5, 3, 5], remove: [] });
      const snap = await invoke('shared_state_snapshot');
      check(snap['test.value'] && snap['test.value'].rev === 1 && snap['test.value'].kind === 'value', 'value entry');
      check(JSON.stringify(snap['test.ids']) === '{"rev":1,"kind":"ids","value":[3,5]}', 'ids entry');
      check((await invoke('shared_state_set', { key: 'native.edits', value: 1 })) === null, 'native.edits reply');
    },
    async models() {
      const first = await invoke('models_register', { path: '/m/a.ifc', name: 'a', maxExpressId: 500, fileSizeMb: 1.5 });
      check(first.id === 'm0' && first.offset === 0 && first.hiddenOnLoad === false, 'first record');
      const second = await invoke('models_register', { path: '/m/b.ifc', name: 'b', maxExpressId: 1000, fileSizeMb: 2 });
      check(second.offset === 1000501, 'second offset');
      await invoke('models_clear');
      const snap = await invoke('shared_state_snapshot');
      check(JSON.stringify(snap.models.value) === '[]', 'models cleared');
    },
    async errors() {
      const missing = await rejection(invoke('js_log', { level: 'info' }));
      check(String(missing).includes('missing required key msg'), 'js_log error: ' + missing);
      const unknown = await rejection(invoke('no_such_command'));
      check(String(unknown) === 'Command no_such_command not found', 'unknown command: ' + unknown);
      const raw = await invoke('desktop_main_viewer_enabled', new Uint8Array([1, 2, 3]));
      check(raw === true, 'raw body');
      const blob = await invoke('desktop_main_viewer_enabled', new Blob(['abc']));
      check(blob === true, 'blob body');
      // Async and blocking-pool commands reply from a worker through the main loop.
      const later = await rejection(invoke('federation_write', {}));
      check(String(later).includes('federation_write'), 'async reply: ' + later);
      const pooled = await rejection(invoke('extract_ifczip', {}));
      check(String(pooled).includes('extract_ifczip'), 'blocking reply: ' + pooled);
      const denied = await rejection(invoke('plugin:window|close'));
      check(String(denied).includes('not allowed'), 'window close from main: ' + denied);
      const scoped = await rejection(invoke('plugin:http|fetch', { url: 'https://example.com/' }));
      check(String(scoped).includes('not allowed'), 'http scope: ' + scoped);
    },
    // The hand-over polls for __devOpen on its own timer, so it can land after the other steps;
    // a run that expects a file waits for it here before it goes on.
    async opened() {
      for (let i = 0; i < 1800 && openedPath === null; i++) await sleep(50);
      check(openedPath !== null, 'no file was handed over');
    },
    async exit() {
      await invoke('eula_decline');
    },
  };

  async function run() {
    api().listen('shared-state://changed', (payload) => {
      events.push(payload);
      show('events', payload.key + ' rev ' + payload.rev + ' from ' + payload.origin);
    });
    // The console bridge is evaluated once the page has committed; wait for it so that the first
    // lines are forwarded too. The bound only matters when the page was reloaded (the bridge is
    // not evaluated again), so it is generous enough for a heavily loaded machine.
    for (let i = 0; i < 1200 && role === 'main' && !window.__ostrelConsoleBridge; i++) await sleep(50);
    try {
      const greeting = await invoke('ping');
      check(typeof greeting === 'string' && greeting.length === 21, 'greeting ' + greeting);
      document.getElementById('status').textContent = greeting;
      log('[load] ok ping');
    } catch (e) {
      fail('ping', e);
    }
    const wanted = role === 'main' ? window.__ostrelTestSteps || [] : [];
    for (const name of wanted) {
      try {
        check(typeof steps[name] === 'function', 'unknown step');
        await steps[name]();
        log('[load] ok ' + name);
      } catch (e) {
        fail(name, e);
      }
    }
    window.__ostrelReady = true;
  }
  run();
})();
