#!/usr/bin/env python3
"""Writes py_repr_cases.tsv: the exact bits of a real (float.hex) and the text
Python's repr gives it. Run again only to widen the table."""
import math, random, struct, sys

random.seed(20261217)
vals = [0.0, -0.0, 0.1 + 0.2, 1e16, 1e-05, 123456789.0, 5.0, 0.001, 1e-06, 160.0,
        1e15, 9999999999999998.0, 1e22, 0.0001, 0.00012345, 1.5e-4, 2.5, -3.6,
        0.1, 1/3, 2/3, 100.0, 1e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
        60000.05, 3012.625, 0.043, 0.0016, 12345678901234567890.0, 1234567890123456.7,
        123456789012345.67, 0.30000000000000004, 4.35, 0.5, 1e-4, 9.999999999999999e-05,
        1e17, 1.0000000000000002, 7.0e-10, 42.0, -1e-07]
for _ in range(400):
    bits = random.getrandbits(64)
    v = struct.unpack('<d', struct.pack('<Q', bits))[0]
    if math.isfinite(v):
        vals.append(v)
for _ in range(400):
    e = random.randint(-12, 20)
    vals.append(round(random.uniform(-1, 1) * 10 ** e, random.randint(0, 12)))
for _ in range(100):
    vals.append(float(random.randint(-10**18, 10**18)))
out = sys.argv[1] if len(sys.argv) > 1 else 'py_repr_cases.tsv'
with open(out, 'w') as f:
    for v in vals:
        f.write(f"{v.hex()}\t{v!r}\n")
