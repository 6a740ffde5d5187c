#!/usr/bin/env python3
"""Photo corpus: COUNT files (default 15,000) of 20 to 200 KB of real data,
every one of a size no other file has, 100 files to a directory:

  OUTDIR/dNNN/IMG_NNNNN.jpg

The bytes are cut from one random pool with the file's number in front,
so every file differs from every other from its first bytes on; they are
written out in full (no holes), so that a cold run has them to read from
the disk.  Same bytes every run."""
import os
import random
import sys

PER_DIR = 100
LOW, HIGH = 20_000, 200_000


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_photos.py OUTDIR [COUNT]")
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 15_000
    if count < 1 or count > HIGH - LOW:
        sys.exit("gen_photos.py: COUNT must be between 1 and %d" % (HIGH - LOW))
    rng = random.Random(20261225)
    pool = rng.randbytes(8 << 20)
    sizes = rng.sample(range(LOW, HIGH + 1), count)
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
    for i, size in enumerate(sizes):
        d = os.path.join(out, "d%03d" % (i // PER_DIR))
        if i % PER_DIR == 0:
            os.makedirs(d, exist_ok=True)
        off = rng.randrange(len(pool) - size)
        data = (i.to_bytes(4, "little") + pool[off:off + size])[:size]
        fd = os.open(os.path.join(d, "IMG_%05d.jpg" % i), flags, 0o644)
        try:
            if os.write(fd, data) != size:
                raise OSError("short write")
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
