#!/usr/bin/env python3
"""Large-file corpus: 24 files of 32 MiB and a copy of each (48 files), and
8 more files of the same 32 MiB whose content differs from all others.
Same bytes every run."""
import os
import random
import sys

SIZE = 32 << 20
CHUNK = 256 << 10


def content(rng, pool, num):
    parts = [num.to_bytes(8, "little")]
    total = 8
    while total < SIZE:
        off = rng.randrange(len(pool) - CHUNK)
        part = pool[off:off + min(CHUNK, SIZE - total)]
        parts.append(part)
        total += len(part)
    return b"".join(parts)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_large.py OUTDIR")
    out = sys.argv[1]
    rng = random.Random(20240503)
    pool = rng.randbytes(8 << 20)
    for sub in ("orig", "copy", "other"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    for i in range(24):
        data = content(rng, pool, i)
        for sub in ("orig", "copy"):
            with open(os.path.join(out, sub, "big%02d.bin" % i), "wb") as f:
                f.write(data)
    for i in range(8):
        with open(os.path.join(out, "other", "big%02d.bin" % i), "wb") as f:
            f.write(content(rng, pool, 100 + i))


if __name__ == "__main__":
    main()
