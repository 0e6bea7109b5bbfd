// An init script that plays the desktop shell: it injects the IPC bridge and
// answers a few commands from a script given by the test.

export function fakeShellScript(options) {
  return `(() => {
    const options = ${JSON.stringify(options)};
    const callbacks = new Map();
    let nextId = 1;
    window.__NUVOR_SHELL__ = true;
    window.__NUVOR_CALLS__ = [];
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
    const served = {};
    window.__NUVOR_IPC__ = {
      invoke(cmd, args) {
        window.__NUVOR_CALLS__.push({ cmd, args, at: performance.now() });
        let reply = options.replies[cmd];
        if (reply && reply.sequence) {
          const n = served[cmd] ?? 0;
          served[cmd] = n + 1;
          reply = reply.sequence[Math.min(n, reply.sequence.length - 1)];
        }
        if (reply && reply.emptyPage !== undefined) return Promise.resolve(emptyPage(reply.emptyPage));
        if (reply === undefined) return Promise.reject('unknown command: ' + cmd);
        if (reply && reply.reject !== undefined) return Promise.reject(reply.reject);
        if (reply && reply.kxb1) return Promise.resolve(kxb1(reply.kxb1.count, reply.kxb1.start, reply.kxb1.step));
        return Promise.resolve(reply.value);
      },
      transformCallback(cb) { const id = nextId++; callbacks.set(id, cb); return id; },
      unregisterCallback(id) { callbacks.delete(id); },
    };
  })();`;
}
