#!/usr/bin/python3
"""Reference timings for the C++ benchmarks: the same work done the plain
Python way (json, hmac, urllib, float repr) on records of the same shape and
size, so that docs/performance.md can put the two side by side.

    python_reference.py

Prints one line per case: "<case>: <time per call>".
"""
import hashlib
import hmac
import json
import mmap
import random
import time
from urllib.parse import urlencode


def per_call(fn, min_seconds=0.5):
    """Seconds per call of fn, the best of 5 batches each over min_seconds/5."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t0 > min_seconds / 5:
            break
        n *= 2
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def show(name, seconds):
    if seconds < 1e-6:
        print(f"{name}: {seconds * 1e9:.0f} ns")
    elif seconds < 1e-3:
        print(f"{name}: {seconds * 1e6:.1f} us")
    else:
        print(f"{name}: {seconds * 1e3:.2f} ms")


rng = random.Random(7)
SYMBOLS = [("BTC/USDT:USDT", 60012.3, 0.1), ("ETH/USDT:USDT", 3012.45, 0.01),
           ("SOL/USDT:USDT", 145.123, 0.001), ("BNB/USDT:USDT", 601.2, 0.01)]


def mark(price):
    return {"mark_price": round(price + rng.uniform(-0.5, 0.5), 8),
            "index_price": round(price + rng.uniform(-0.5, 0.5), 8),
            "funding_rate": round(0.0001 + rng.uniform(-0.5, 0.5) * 1e-4, 8),
            "event_ts": 1750000000.123, "next_funding_ts": 1750003200.0}


def book(mid, tick, levels, m):
    b = {"bids": [[round(mid - tick / 2 - i * tick, 2), rng.randint(1, 99999) / 1000.0] for i in range(levels)],
         "asks": [[round(mid + tick / 2 + i * tick, 2), rng.randint(1, 99999) / 1000.0] for i in range(levels)],
         "mid": mid}
    b.update(m)
    return b


def snapshot(target_bytes):
    # ts, marks of four symbols, books of the two legs as deep as it takes.
    for levels in range(1, 400):
        marks = {s: mark(p) for s, p, _ in SYMBOLS}
        books = {s: book(marks[s]["mark_price"], t, levels, marks[s]) for s, _, t in SYMBOLS[:2]}
        record = {"ts": 1750000000.456, "marks": marks, "books": books,
                  "funding": {s: marks[s]["funding_rate"] for s, _, _ in SYMBOLS[:2]}}
        if len(json.dumps(record, separators=(",", ":"))) >= target_bytes:
            return record
    raise SystemExit("no snapshot of that size")


# ---- number text --------------------------------------------------------------------
price, full = 60000.1, rng.random() * 1000
show("repr of a price", per_call(lambda: repr(price)))
show("repr of a full-precision real", per_call(lambda: repr(full)))

# ---- the snapshot record through shared memory --------------------------------------
for size in (2500, 20000):
    record = snapshot(size)
    block = mmap.mmap(-1, 1 << 21)

    def write_then_read():
        data = json.dumps(record, separators=(",", ":")).encode()
        block.seek(0)
        block.write(len(data).to_bytes(4, "little") + data)
        length = int.from_bytes(block[0:4], "little")
        got = json.loads(block[4:4 + length])
        return got["marks"]["BTC/USDT:USDT"]["mark_price"] + got["marks"]["ETH/USDT:USDT"]["mark_price"]

    show(f"shared-memory record {size} B: json.dumps + copy + json.loads", per_call(write_then_read))

# ---- a depth20 message: decode and apply to a book ----------------------------------
def depth_message(mid, tick, uid):
    levels = lambda sign: [[f"{mid + sign * (tick / 2 + i * tick):.2f}", f"{rng.randint(1, 99999) / 1000.0:.3f}"]
                           for i in range(20)]
    return json.dumps({"stream": "btcusdt@depth20@100ms",
                       "data": {"e": "depthUpdate", "E": 1750000000123, "T": 1750000000120, "s": "BTCUSDT",
                                "U": uid - 30, "u": uid, "pu": uid - 31, "b": levels(-1), "a": levels(1)}})


messages = [depth_message(60012.3, 0.1, 1000 + i * 40) for i in range(256)]
state = {"bids": {}, "asks": {}, "i": 0}


def decode_and_apply():
    msg = json.loads(messages[state["i"] % len(messages)])["data"]
    state["i"] += 1
    for side, key in (("bids", "b"), ("asks", "a")):
        levels = state[side]
        levels.clear()
        for p, q in msg[key]:
            levels[float(p)] = float(q)
    top_bid = max(state["bids"])
    top_ask = min(state["asks"])
    return (top_bid + top_ask) / 2


show("depth20 message: json.loads + apply", per_call(decode_and_apply))

# ---- a history line (frame of 4 symbols, 20 levels) and the snapshot record ----------
frame = {"ts": 1750000000.456, "data": {}}
for s, p, t in SYMBOLS:
    m = mark(p)
    frame["data"][s] = {"book": book(m["mark_price"], t, 20, m), "mark": m,
                        "trades": [{"price": round(p + rng.uniform(-1, 1), 2), "qty": rng.randint(1, 9999) / 1000.0,
                                    "side": rng.choice(["buy", "sell"]), "ts": 1750000000.4} for _ in range(10)]}
show(f"history line ({len(json.dumps(frame)) / 1024:.1f} KB): json.dumps", per_call(lambda: json.dumps(frame) + "\n"))
record = snapshot(2200)
show("snapshot record (2.2 KB): json.dumps", per_call(lambda: json.dumps(record, separators=(",", ":"))))

# ---- signing an order request -------------------------------------------------------
secret = b"2b5eb11e18796d12d88f13dc27dbbd02c2cc51ff7059765ed9821957d82bb4d9"
ts = [1750000000000]


def sign_order():
    ts[0] += 1
    params = {"symbol": "ETHUSDT", "side": "BUY", "type": "LIMIT", "quantity": f"{int(0.0533 / 0.001) * 0.001:.3f}",
              "price": f"{round(3012.625 / 0.01) * 0.01:.2f}", "timeInForce": "GTC", "reduceOnly": "false",
              "newClientOrderId": "x-BROKER1abcdefghijklmnopqrstu", "newOrderRespType": "RESULT",
              "recvWindow": 20000, "timestamp": ts[0]}
    query = urlencode(params)
    return query + "&signature=" + hmac.new(secret, query.encode(), hashlib.sha256).hexdigest()


show("order request: parameters + HMAC-SHA256 signature", per_call(sign_order))
