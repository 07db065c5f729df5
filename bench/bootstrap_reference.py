#!/usr/bin/env python3
"""Reference timing for bench_bootstrap: the history bootstrap done the
straightforward way, one json.loads per line.

    bootstrap_reference.py HISTORY_DIR SYM_A SYM_B [LOOKBACK_HOURS]

Reads the newest LOOKBACK_HOURS (24) files "redede_*.jsonl" of HISTORY_DIR,
takes one log-ratio sample per 300 s of frame time (an interval above 3600 s
discards the samples before it) and prints
    result: seconds=<s> samples=<n held> sum=<sum of held samples> count=<n since last gap>
"""
import glob
import json
import math
import os
import sys
import time

SAMPLE_INTERVAL_SEC = 300
HISTORY_LENGTH = 288


def leg_price(leg):
    price = float(leg.get("mark", 0.0))
    if price <= 0:
        bids = leg.get("bids") or []
        asks = leg.get("asks") or []
        if bids and asks:
            price = (float(bids[0][0]) + float(asks[0][0])) / 2.0
    return price


def bootstrap(folder, sym_a, sym_b, lookback_hours):
    files = sorted(glob.glob(os.path.join(folder, "redede_*.jsonl")))[-lookback_hours:]
    history = []
    last_ts = 0.0
    count = 0
    for path in files:
        try:
            with open(path, "r", encoding="utf-8") as f:
                for line in f:
                    if not line.strip():
                        continue
                    try:
                        record = json.loads(line)
                    except json.JSONDecodeError:
                        continue
                    ts = record.get("ts", 0)
                    data = record.get("data", {})
                    if sym_a not in data or sym_b not in data:
                        continue
                    price_a = leg_price(data[sym_a])
                    price_b = leg_price(data[sym_b])
                    if not (price_a > 0 and price_b > 0):
                        continue
                    if ts - last_ts >= SAMPLE_INTERVAL_SEC:
                        if last_ts > 0 and ts - last_ts > 3600:
                            history.clear()
                            count = 0
                        history.append(math.log(price_a) - math.log(price_b))
                        del history[:-HISTORY_LENGTH]
                        last_ts = ts
                        count += 1
        except Exception as e:  # the rest of that file is skipped
            print(f"Skipped file {os.path.basename(path)}: {e}")
    return history, count


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    folder, sym_a, sym_b = sys.argv[1:4]
    lookback = int(sys.argv[4]) if len(sys.argv) > 4 else 24
    t0 = time.perf_counter()
    history, count = bootstrap(folder, sym_a, sym_b, lookback)
    seconds = time.perf_counter() - t0
    print(f"python json bootstrap: {seconds:.3f} s")
    print(f"result: seconds={seconds:.6f} samples={len(history)} sum={sum(history):.12g} count={count}")


if __name__ == "__main__":
    main()
