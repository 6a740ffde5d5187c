#!/usr/bin/env python3
"""Huge-file corpus: 40 files of SIZE_MIB MiB (default 256), all of one size.

  orig/f00-f09.bin   10 files of distinct content
  copy/f00-f09.bin   a copy of each of them (10 classes of two equal files)
  near/a0-a4.bin     5 files of distinct content
  near/b0-b4.bin     each equal to the a file of its number except the last
                     byte (5 pairs that differ only there)
  other/u00-u09.bin  10 files of distinct content, none sharing even its
                     first 8 bytes with another file

Every file starts with its own 8-byte number (the files of a copy or
near pair share theirs), so all files whose content is not meant to match
differ in their first bytes.  The bytes that must be read to the end are
those of orig/, copy/ and near/: 30 files.  Written in blocks of 16 MiB cut
from one random pool; same bytes every run."""
import os
import random
import sys

BLOCK = 16 << 20
PIECE = 1 << 20
POOL = 32 << 20


def blocks(rng, pool, num, size):
    """The content of one file as a list of blocks (bytes)."""
    left = size
    first = True
    while left > 0:
        n = min(BLOCK, left)
        parts = []
        total = 0
        while total < n:
            k = min(PIECE, n - total)
            off = rng.randrange(POOL - k)
            parts.append(pool[off:off + k])
            total += k
        block = b"".join(parts)
        if first:
            block = (num.to_bytes(8, "little") + block[8:])[:n]
            first = False
        yield block
        left -= n


def write_files(paths, rng, pool, num, size, last_byte_flip=()):
    """Writes the same content to every path; the files whose index is in
    last_byte_flip get their last byte changed."""
    fds = [os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) for p in paths]
    try:
        written = 0
        for block in blocks(rng, pool, num, size):
            written += len(block)
            for i, fd in enumerate(fds):
                data = block
                if i in last_byte_flip and written == size:
                    data = block[:-1] + bytes([block[-1] ^ 0xFF])
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
    finally:
        for fd in fds:
            os.close(fd)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_huge.py OUTDIR [SIZE_MIB]")
    out = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) == 3 else 256
    if mib < 1:
        sys.exit("gen_huge.py: SIZE_MIB must be at least 1")
    size = mib << 20
    rng = random.Random(20240506)
    pool = rng.randbytes(POOL)
    for sub in ("orig", "copy", "near", "other"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    for i in range(10):
        name = "f%02d.bin" % i
        write_files([os.path.join(out, "orig", name), os.path.join(out, "copy", name)],
                    rng, pool, i, size)
    for i in range(5):
        write_files([os.path.join(out, "near", "a%d.bin" % i),
                     os.path.join(out, "near", "b%d.bin" % i)],
                    rng, pool, 100 + i, size, last_byte_flip=(1,))
    for i in range(10):
        write_files([os.path.join(out, "other", "u%02d.bin" % i)],
                    rng, pool, 200 + i, size)


if __name__ == "__main__":
    main()
