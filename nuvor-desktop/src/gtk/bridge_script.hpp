#pragma once

// The script every page of the program gets before its own scripts: the IPC bridge the
// interface expects (window.__NUVOR_IPC__), and the entry the shell delivers channel messages
// and app-wide events through.

namespace nuvor_desktop::gtk {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== 'nuvor:' || window.__NUVOR_IPC__) return;
  const callbacks = new Map();
  let nextCallback = 1;
  const listeners = new Map();
  let nextListener = 1;
  const transformCallback = (callback) => {
    const id = nextCallback++;
    callbacks.set(id, callback);
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const call = (id, value) => {
    const cb = callbacks.get(id);
    if (cb) cb(value);
  };
  async function invoke(cmd, args, options) {
    if (cmd === 'plugin:event|listen') {
      const id = nextListener++;
      listeners.set(id, { event: args.event, target: args.target, handler: args.handler });
      return id;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(args.eventId);
      return null;
    }
    let body;
    const headers = {};
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    for (const [k, v] of Object.entries((options && options.headers) || {})) {
      if (k.toLowerCase() !== 'content-type') headers[k] = v;
    }
    const reply = await fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body, headers });
    const type = reply.headers.get('Content-Type') || '';
    let value;
    if (type.startsWith('application/octet-stream')) {
      value = await reply.arrayBuffer();
    } else {
      const text = await reply.text();
      value = text === '' ? null : JSON.parse(text);
    }
    if (!reply.ok) throw value;
    return value;
  }
  const deliver = (batch) => {
    for (const m of batch) {
      if (m.c !== undefined) {
        call(m.c, m.p);
      } else {
        for (const [id, l] of listeners) {
          if (l.event !== m.e) continue;
          const t = l.target;
          if (t && t.kind === 'WebviewWindow' && m.l !== undefined && t.label !== m.l) continue;
          call(l.handler, { event: m.e, id, payload: m.p });
        }
      }
    }
  };
  Object.defineProperty(window, '__NUVOR_SHELL__', { value: true });
  Object.defineProperty(window, '__NUVOR_IPC__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback }),
  });
  Object.defineProperty(window, '__NUVOR_DELIVER__', { value: deliver });
})();)JS";

} // namespace nuvor_desktop::gtk
