#!/usr/bin/env python3
"""A starter local bridge for Nuvor: custom feeds and studies on the loopback interface.

Python standard library only. Listens on 127.0.0.1:8787 and answers GET requests:

    /health                                           {"status": "ok"}
    /symbols?q=&market=CN|US|CRYPTO                   a JSON array of symbol records
    /bars?symbol=&timeframe=&limit=[&start_time=&end_time=]
                                                      a JSON array of bars, oldest first
    /studies?symbol=&timeframe=                       {"studies": [...], "markers": [...]}

The bars are deterministic demo data: the bar at a given time is always the same, so reloads and
live polling agree. The example study draws EMA 9 and EMA 21 over the price with a marker at each
crossing, and a Z-score of the close in a sub-pane. Replace `bar_at` and `studies_for` with your
own data and calculations.

When NUVOR_BRIDGE_TOKEN is set, every request must carry "Authorization: Bearer <token>" (enter
the same token in Nuvor), else it is answered 401. NUVOR_BRIDGE_PORT changes the port (0 picks a
free one).

    python3 nuvor_bridge_example.py

Then in Nuvor: Data Sources -> Local Bridge -> Quick Connect Local Bridge.
"""

import hmac
import json
import math
import os
import re
import sys
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HOST = "127.0.0.1"  # loopback only: Nuvor refuses a bridge on any other address
PORT = int(os.environ.get("NUVOR_BRIDGE_PORT", "8787"))
TOKEN = os.environ.get("NUVOR_BRIDGE_TOKEN", "")
DEFAULT_LIMIT = 500
MAX_LIMIT = 10000
STUDY_BARS = 300

# Market metadata in Nuvor's form: time zone, price precision, tick size, sessions, adjustment.
META = {
    "CRYPTO": {"market": "CRYPTO", "timezone": "UTC", "pricePrecision": 2, "tickSize": 0.01,
               "sessions": [{"kind": "CONTINUOUS", "startMinute": 0, "endMinute": 1440}],
               "supportsAdjustment": False},
    "US": {"market": "US", "timezone": "America/New_York", "pricePrecision": 2, "tickSize": 0.01,
           "sessions": [{"kind": "REGULAR", "startMinute": 570, "endMinute": 960}],
           "supportsAdjustment": False},
    "CN": {"market": "CN", "timezone": "Asia/Shanghai", "pricePrecision": 2, "tickSize": 0.01,
           "sessions": [{"kind": "REGULAR", "startMinute": 570, "endMinute": 690},
                        {"kind": "REGULAR", "startMinute": 780, "endMinute": 900}],
           "supportsAdjustment": False},
}

# The symbols this bridge serves. The exchange "BRIDGE" routes a symbol to the bridge.
SYMBOLS = [
    ("CRYPTO:BRIDGE:ALPHAUSDT", "Alpha / USDT (demo)", "ALPHA", "USDT"),
    ("CRYPTO:BRIDGE:BETAUSDT", "Beta / USDT (demo)", "BETA", "USDT"),
    ("US:BRIDGE:ALPHA", "Alpha Corp (demo)", None, "USD"),
    ("US:BRIDGE:BETA", "Beta Inc (demo)", None, "USD"),
    ("CN:BRIDGE:ALPHA", "Alpha A-Share (demo)", None, "CNY"),
    ("CN:BRIDGE:BETA", "Beta A-Share (demo)", None, "CNY"),
]

UNIT_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400, "M": 30 * 86400}


class BadRequest(Exception):
    pass


def symbol_record(entry):
    sid, name, base, quote = entry
    return {"id": sid, "displayName": name, "baseAsset": base, "quoteAsset": quote,
            "meta": META[sid.split(":")[0]]}


def parse_symbol(text):
    parts = (text or "").strip().split(":")
    if len(parts) != 3 or parts[0] not in META or not parts[1].strip() or not parts[2].strip():
        raise BadRequest("symbol must be MARKET:EXCHANGE:CODE")
    return ":".join([parts[0], parts[1].strip().upper(), parts[2].strip().upper()])


def step_ms(timeframe):
    match = re.fullmatch(r"(\d{1,3})([smhdwM])", (timeframe or "").strip())
    if not match or int(match.group(1)) == 0:
        raise BadRequest("timeframe must look like 1m, 15m, 1h or 1d")
    return int(match.group(1)) * UNIT_SECONDS[match.group(2)] * 1000


def int_param(query, name, default=None):
    text = query.get(name, [None])[0]
    if text is None or text == "":
        return default
    try:
        return int(text)
    except ValueError:
        raise BadRequest(f"{name} must be an integer") from None


def price_at(seed, k):
    """A smooth demo price for bar number k of a symbol."""
    base = 20 + seed % 180
    wave = (0.08 * math.sin(k / 37 + seed) + 0.03 * math.sin(k / 11 + 2 * seed)
            + 0.01 * math.sin(k / 3.3 + 3 * seed))
    return base * (1 + wave)


def bar_at(symbol, step, k):
    """The demo bar that opens at k * step milliseconds."""
    seed = zlib.crc32(symbol.encode("utf-8")) % 1000
    open_, close = price_at(seed, k - 1), price_at(seed, k)
    spread = max(open_, close) * 0.002 * (1.5 + math.sin(k * 1.7 + seed))
    volume = 1000 + 800 * (1 + math.sin(k / 5 + seed))
    return {"time": k * step, "open": round(open_, 4), "high": round(max(open_, close) + spread, 4),
            "low": round(min(open_, close) - spread, 4), "close": round(close, 4),
            "volume": round(volume, 2)}


def bars_for(symbol, step, limit, start=None, end=None):
    now = int(time.time() * 1000)
    last = min(end if end is not None else now, now) // step
    first = last - limit + 1
    if start is not None:
        first = max(first, -(-start // step))
    return [bar_at(symbol, step, k) for k in range(first, last + 1)]


def ema(values, length):
    alpha, out, current = 2 / (length + 1), [], None
    for v in values:
        current = v if current is None else current + alpha * (v - current)
        out.append(current)
    return out


def studies_for(symbol, step):
    bars = bars_for(symbol, step, STUDY_BARS)
    times = [b["time"] for b in bars]
    closes = [b["close"] for b in bars]
    fast, slow = ema(closes, 9), ema(closes, 21)
    markers = []
    for i in range(1, len(bars)):
        before, now = fast[i - 1] - slow[i - 1], fast[i] - slow[i]
        if before <= 0 < now:
            markers.append({"time": times[i], "price": bars[i]["low"], "label": "EMA 9 ↑ 21",
                            "side": "LONG", "color": None})
        elif before >= 0 > now:
            markers.append({"time": times[i], "price": bars[i]["high"], "label": "EMA 9 ↓ 21",
                            "side": "SHORT", "color": None})
    window, zscores = 20, []
    for i in range(window - 1, len(closes)):
        part = closes[i - window + 1:i + 1]
        mean = sum(part) / window
        sd = math.sqrt(sum((c - mean) ** 2 for c in part) / window)
        if sd > 0:
            zscores.append([times[i], round((closes[i] - mean) / sd, 4)])
    band = lambda level: [[t, level] for t, _ in zscores]  # noqa: E731
    return {
        "studies": [
            {"id": "ema-cross", "name": "EMA 9 / EMA 21", "placement": "MAIN", "series": [
                {"key": "ema9", "label": "EMA 9", "color": "#f59e0b", "lineWidth": 1.5,
                 "points": [[t, round(v, 4)] for t, v in zip(times, fast)]},
                {"key": "ema21", "label": "EMA 21", "color": "#6366f1", "lineWidth": 1.5,
                 "points": [[t, round(v, 4)] for t, v in zip(times, slow)]},
            ]},
            {"id": "zscore", "name": "Z-score (20)", "placement": "SUB_PANE", "series": [
                {"key": "z", "label": "Z", "color": "#22d3ee", "lineWidth": 1.5,
                 "points": zscores},
                {"key": "upper", "label": "+2", "color": "#94a3b8", "lineWidth": 1,
                 "lineDash": [4, 4], "points": band(2)},
                {"key": "lower", "label": "-2", "color": "#94a3b8", "lineWidth": 1,
                 "lineDash": [4, 4], "points": band(-2)},
            ]},
        ],
        "markers": markers,
    }


class Bridge(BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body, ensure_ascii=False, allow_nan=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        if not TOKEN:
            return True
        given = self.headers.get("Authorization", "")
        return hmac.compare_digest(given.encode("utf-8"), ("Bearer " + TOKEN).encode("utf-8"))

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        if not self.authorized():
            return self.answer(401, {"error": "unauthorized"})
        try:
            if url.path == "/health":
                return self.answer(200, {"status": "ok"})
            if url.path == "/symbols":
                text = query.get("q", [""])[0].strip().upper()
                market = query.get("market", [""])[0]
                found = [symbol_record(s) for s in SYMBOLS
                         if (not market or s[0].startswith(market + ":"))
                         and (text in s[0].split(":")[2] or text in s[1].upper())]
                return self.answer(200, found)
            if url.path == "/bars":
                symbol = parse_symbol(query.get("symbol", [""])[0])
                step = step_ms(query.get("timeframe", [""])[0])
                limit = max(1, min(int_param(query, "limit", DEFAULT_LIMIT), MAX_LIMIT))
                start, end = int_param(query, "start_time"), int_param(query, "end_time")
                return self.answer(200, bars_for(symbol, step, limit, start, end))
            if url.path == "/studies":
                symbol = parse_symbol(query.get("symbol", [""])[0])
                return self.answer(200, studies_for(symbol, step_ms(query.get("timeframe", [""])[0])))
        except BadRequest as e:
            return self.answer(400, {"error": str(e)})
        return self.answer(404, {"error": "not found"})

    def do_POST(self):
        self.answer(405, {"error": "method not allowed"})

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = ThreadingHTTPServer((HOST, PORT), Bridge)
    print(f"Nuvor bridge listening on http://{HOST}:{server.server_port}", file=sys.stderr,
          flush=True)
    server.serve_forever()
