#!/usr/bin/env python3
"""Small-file corpus: COUNT files of 1 B to 8 KiB in DIRS directories, a
fifth of them copies of other files of the tree.  Same bytes every run."""
import os
import random
import sys


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit("usage: gen_small.py OUTDIR [COUNT DIRS]")
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 4 else 200_000
    dirs = int(sys.argv[3]) if len(sys.argv) == 4 else 2_000
    rng = random.Random(20240502)
    # Content is cut from one random pool at random offsets, with the file's
    # number in front, so every original differs from every other one.
    pool = rng.randbytes(4 << 20)
    originals = []          # (offset, size, number) of files with new content
    for d in range(dirs):
        os.makedirs(os.path.join(out, "d%04d" % d), exist_ok=True)
    for i in range(count):
        path = os.path.join(out, "d%04d" % (i % dirs), "f%06d.dat" % i)
        if originals and rng.random() < 0.2:
            off, size, num = originals[rng.randrange(len(originals))]
        else:
            size = rng.randint(1, 8192)
            off = rng.randrange(len(pool) - size)
            num = i
            originals.append((off, size, num))
        data = (num.to_bytes(4, "little") + pool[off:off + size])[:size]
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
