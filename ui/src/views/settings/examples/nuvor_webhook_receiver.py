#!/usr/bin/env python3
"""A small receiver for Nuvor's generic JSON webhook.

Listens on 127.0.0.1:9000 only and accepts POST /nuvor-alert. When NUVOR_WEBHOOK_SECRET is set,
the request must carry "Authorization: Bearer <secret>" (compared in constant time), else it is
answered 401. Each accepted alert is printed as one JSON line.

    NUVOR_WEBHOOK_SECRET=change-me python3 nuvor_webhook_receiver.py
"""

import hmac
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
PORT = int(os.environ.get("NUVOR_WEBHOOK_PORT", "9000"))
PATH = "/nuvor-alert"
SECRET = os.environ.get("NUVOR_WEBHOOK_SECRET", "")
MAX_BODY = 1 << 20


class Receiver(BaseHTTPRequestHandler):
    def answer(self, status, body):
        text = body if isinstance(body, str) else json.dumps(body, separators=(",", ":"))
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain" if isinstance(body, str) else "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        if not SECRET:
            return True
        given = self.headers.get("Authorization", "")
        return hmac.compare_digest(given.encode("utf-8"), ("Bearer " + SECRET).encode("utf-8"))

    def do_POST(self):
        if self.path != PATH:
            return self.answer(404, "not found")
        if not self.authorized():
            return self.answer(401, "unauthorized")
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            return self.answer(413, "too large")
        try:
            alert = json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            return self.answer(400, "invalid json")
        print(json.dumps(alert, ensure_ascii=False), flush=True)
        return self.answer(200, {"ok": True})

    def do_GET(self):
        self.answer(404, "not found")

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = ThreadingHTTPServer((HOST, PORT), Receiver)
    print(f"listening on http://{HOST}:{PORT}{PATH}", file=sys.stderr, flush=True)
    server.serve_forever()
