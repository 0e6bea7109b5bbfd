#!/usr/bin/env python3
"""Writes the golden packet files of this folder from their byte layout, independently of
the C++ encoders. Run it from anywhere; it overwrites the files next to it."""
import json
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

BARS = [
    (-1, 1.0, 2.0, 0.5, 1.5, 10.0),
    (1_700_000_000_000, 100.25, 101.5, 99.75, 100.5, 12345.5),
    (1_700_000_060_000, 100.5, 100.5, 100.5, 100.5, math.nan),
]


def kxb1(bars, flags):
    out = b"KXB1" + struct.pack("<III", 1, len(bars), flags)
    out += b"".join(struct.pack("<d", float(b[0])) for b in bars)
    for col in range(1, 6):
        out += b"".join(struct.pack("<d", b[col]) for b in bars)
    return out


def kxi1(bar_count, columns, revision):
    meta = json.dumps(
        [{"specHash": h, "outputKey": k, "valueRef": f"indicator:{h}:{k}"} for h, k, _ in columns],
        separators=(",", ":"),
    ).encode()
    head = b"KXI1" + struct.pack("<IIIII", 1, bar_count, len(columns), len(meta), revision) + meta
    head += b"\0" * ((-len(head)) % 8)
    return head + b"".join(struct.pack("<d", v) for _, _, vals in columns for v in vals)


def kxc1(items):
    if not items:
        return b""
    return b"KXC1" + struct.pack("<I", len(items)) + b"".join(struct.pack("<Q", len(i)) + i for i in items)


def kxp1(bars_block, indicator_block, flags, before, reason, meta):
    head = b"KXP1" + struct.pack("<IIIqII", len(bars_block), len(indicator_block), flags, before, len(meta), reason)
    return head + bars_block + indicator_block + meta


BUNDLE_ITEMS = [
    kxi1(2, [("sma-close-2", "value", [100.375, 100.5])], 0),
    kxi1(2, [("ema-close-3", "value", [math.nan, 100.4375])], 0),
]
META = json.dumps(
    {
        "extendedVolumeIncomplete": False,
        "reportedVolumes": [],
        "sessionBands": [],
        "supportsExtendedHours": False,
        "fromCache": True,
        "deltaPending": False,
        "cacheNotice": None,
        "providerId": "yahoo",
        "supportsWebsocket": False,
    },
    separators=(",", ":"),
).encode()

FILES = {
    "indicator_sma.bin": BUNDLE_ITEMS[0],
    "indicator_ema.bin": BUNDLE_ITEMS[1],
    "bars_empty.bin": kxb1([], 1),
    "bars_columnar.bin": kxb1(BARS, 1),
    "bars_snapshot_rev5.bin": kxb1(BARS, 3 + 4 * 5),
    "bars_snapshot_rev2p30.bin": kxb1(BARS, (3 + 4 * (1 << 30)) & 0xFFFFFFFF),
    "page_empty.bin": kxp1(kxb1([], 1), b"", 1, 0, 1, b""),
    "bundle_empty.bin": kxc1([]),
    "bundle_two.bin": kxc1(BUNDLE_ITEMS),
    "page_prefix.bin": kxp1(kxb1(BARS[1:], 1), kxc1(BUNDLE_ITEMS), 1, 1_700_000_120_000, 0, META),
}

for name, data in FILES.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
