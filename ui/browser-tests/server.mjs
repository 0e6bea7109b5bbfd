// A static server for the built files on 127.0.0.1, resolving paths the way
// the shell does: the path, then .html, then /index.html, then the start page.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.json': 'application/json',
};

async function readAsset(root, key) {
  const path = normalize(join(root, key));
  if (!path.startsWith(root)) return null;
  try {
    return { path, bytes: await readFile(path) };
  } catch {
    return null;
  }
}

export async function startServer(root) {
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    if (path.endsWith('/')) path = path.slice(0, -1);
    path = path.replace(/^\//, '') || 'index.html';
    const candidates = [path, `${path}.html`, `${path}/index.html`, 'index.html'];
    for (const key of candidates) {
      const hit = await readAsset(root, key);
      if (hit) {
        res.writeHead(200, {
          'content-type': TYPES[extname(hit.path)] ?? 'application/octet-stream',
        });
        res.end(hit.bytes);
        return;
      }
    }
    res.writeHead(404);
    res.end(`asset not found: ${path}`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
