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
    window.__NUVOR_IPC__ = {
      invoke(cmd, args) {
        window.__NUVOR_CALLS__.push({ cmd, args });
        const reply = options.replies[cmd];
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
