#!/usr/bin/env python3
"""Library corpus: COUNT files (default 50,000) of 1 to 8 MB, every one of
a size no other file has, like a photo or video library.  The files are
sparse: each holds its own 16-byte number at its start and then a hole up
to its size, so the corpus takes little disk and reads fast warm.  100
files to a directory:

  OUTDIR/dNNN/fNNNNNN.jpg

No two files share their size, so none can be a pair.  Same bytes every
run."""
import os
import random
import sys

PER_DIR = 100
LOW, HIGH = 1_000_000, 8_000_000


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_library.py OUTDIR [COUNT]")
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 50_000
    if count < 1 or count > HIGH - LOW:
        sys.exit("gen_library.py: COUNT must be between 1 and %d" % (HIGH - LOW))
    rng = random.Random(20261224)
    sizes = rng.sample(range(LOW, HIGH + 1), count)
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
    for i, size in enumerate(sizes):
        d = os.path.join(out, "d%03d" % (i // PER_DIR))
        if i % PER_DIR == 0:
            os.makedirs(d, exist_ok=True)
        fd = os.open(os.path.join(d, "f%06d.jpg" % i), flags, 0o644)
        try:
            os.write(fd, i.to_bytes(8, "little") + rng.randbytes(8))
            os.ftruncate(fd, size)
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
