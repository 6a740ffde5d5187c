#!/usr/bin/env python3
"""Same-head group: COUNT files of 256 KiB that all share their first
16 KiB and differ in the bytes right after it.  Same bytes every run."""
import os
import random
import sys

SIZE = 256 << 10
HEAD = 16 << 10


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_same_head.py OUTDIR COUNT")
    out, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20240504)
    head = rng.randbytes(HEAD)
    pool = rng.randbytes(16 << 20)
    tail = SIZE - HEAD - 8
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        off = rng.randrange(len(pool) - tail)
        # The file number right after the head makes every tail differ
        # within its first 8 bytes.
        data = head + i.to_bytes(8, "little") + pool[off:off + tail]
        with open(os.path.join(out, "s%05d.bin" % i), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
