// An init script that plays the desktop shell: it injects the IPC bridge and
// answers a few commands from a script given by the test. Where the core's own
// tests have written a reply (testdata/replies/), the fake serves that file.

import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const REPLIES = fileURLToPath(new URL('../../testdata/replies/', import.meta.url));
const repliesDir = () => process.env.KX_REPLIES_DIR ?? REPLIES;

/** Whether the core's reply file `name` is there to serve. */
export const hasGolden = (name) => existsSync(`${repliesDir().replace(/\/?$/, '/')}${name}`);

/** The core's reply file `name`: JSON parsed, anything else as base64. */
export function golden(name) {
  const bytes = readFileSync(`${repliesDir().replace(/\/?$/, '/')}${name}`);
  return name.endsWith('.json')
    ? { json: JSON.parse(bytes.toString('utf8')) }
    : { base64: bytes.toString('base64') };
}

// Reply forms: { value }, { reject }, { kxb1: {count, start, step} }, { emptyPage: reason },
// { emptySnapshot: true } (a KXI1 of no columns), { sequence: [reply, ...] } (one per call, the last repeated), { golden: file } (a reply file
// as the value, or its bytes).
export function fakeShellScript(options) {
  const files = {};
  const collect = (reply) => {
    if (!reply || typeof reply !== 'object') return;
    if (reply.golden) files[reply.golden] = golden(reply.golden);
    (reply.sequence ?? []).forEach(collect);
  };
  Object.values(options.replies).forEach(collect);
  return `(() => {
    const options = ${JSON.stringify(options)};
    const files = ${JSON.stringify(files)};
    const callbacks = new Map();
    let nextId = 1;
    window.__NUVOR_SHELL__ = true;
    window.__NUVOR_CALLS__ = [];
    window.__NUVOR_CALLBACKS__ = callbacks;
    function kxb1(count, start, step) {
      const buffer = new ArrayBuffer(16 + 48 * count);
      const view = new DataView(buffer);
      [0x4b, 0x58, 0x42, 0x31].forEach((b, i) => view.setUint8(i, b));
      view.setUint32(4, 1, true);
      view.setUint32(8, count, true);
      view.setUint32(12, 1, true);
      for (let i = 0; i < count; i += 1) {
        const close = 100 + Math.sin(i / 5) * 4 + i * 0.05;
        const cols = [start + i * step, close - 0.5, close + 1, close - 1.5, close, 1000 + i];
        cols.forEach((v, c) => view.setFloat64(16 + (c * count + i) * 8, v, true));
      }
      return buffer;
    }
    function emptyPage(reason) {
      const buffer = new ArrayBuffer(48);
      const view = new DataView(buffer);
      [0x4b, 0x58, 0x50, 0x31].forEach((b, i) => view.setUint8(i, b));
      view.setUint32(4, 16, true);
      view.setUint32(28, reason, true);
      [0x4b, 0x58, 0x42, 0x31].forEach((b, i) => view.setUint8(32 + i, b));
      view.setUint32(36, 1, true);
      view.setUint32(44, 1, true);
      return buffer;
    }
    function fileReply(name) {
      const f = files[name];
      if (f.json !== undefined) return f.json;
      return Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)).buffer;
    }
    const served = {};
    function answer(reply) {
      if (reply && reply.emptyPage !== undefined) return Promise.resolve(emptyPage(reply.emptyPage));
      if (reply && reply.reject !== undefined) return Promise.reject(reply.reject);
      if (reply && reply.kxb1) return Promise.resolve(kxb1(reply.kxb1.count, reply.kxb1.start, reply.kxb1.step));
      if (reply && reply.golden) return Promise.resolve(fileReply(reply.golden));
      if (reply && reply.emptySnapshot) {
        // A KXI1 snapshot of no columns: the 24-byte header, "[]", padded to 8 bytes.
        const buffer = new ArrayBuffer(32);
        const view = new DataView(buffer);
        [0x4b, 0x58, 0x49, 0x31].forEach((b, i) => view.setUint8(i, b));
        view.setUint32(4, 1, true);
        view.setUint32(16, 2, true);
        view.setUint8(24, 0x5b);
        view.setUint8(25, 0x5d);
        return Promise.resolve(buffer);
      }
      return Promise.resolve(reply.value);
    }
    window.__NUVOR_IPC__ = {
      invoke(cmd, args) {
        window.__NUVOR_CALLS__.push({ cmd, args, at: performance.now() });
        // The core's event listening, unless the case scripts it: each listener its id.
        let reply =
          options.replies[cmd] ??
          (cmd === 'plugin:event|listen'
            ? { value: nextId++ }
            : cmd === 'plugin:event|unlisten'
              ? { value: null }
              : undefined);
        if (reply && reply.sequence) {
          const n = served[cmd] ?? 0;
          served[cmd] = n + 1;
          reply = reply.sequence[Math.min(n, reply.sequence.length - 1)];
        }
        // The core's own answer for a command it does not have.
        if (reply === undefined) return Promise.reject('Command ' + cmd + ' not found');
        return answer(reply);
      },
      transformCallback(cb) { const id = nextId++; callbacks.set(id, cb); return id; },
      unregisterCallback(id) { callbacks.delete(id); },
    };
  })();`;
}
