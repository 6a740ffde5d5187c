#!/usr/bin/env python3
"""Backup corpus: a laptop's tree and a partial backup of it.

  OUTDIR/laptop/pNN/dNN/fNNNNNN.dat   COUNT files (default 30,000)
  OUTDIR/backup/...                   copies of most of them, and more
  OUTDIR/no-copy.txt                  the laptop files that have no copy
                                      in backup/, by content, one a line

Sizes: four in five files of 1 to 32 KB, the rest of 32 to 512 KB.  A
twentieth of the laptop files are copies of earlier laptop files.  Of the
laptop files, in the backup:

  60%  copied under the same name, with their times
  10%  copied under another name in backup/moved/
   5%  copied and touched (a day later)
   3%  copied, then one byte changed after the first 10240 (files of more
       than 12,000 bytes; smaller ones are left out): same size and head
   2%  copied, then one byte changed within the first 10240
  20%  not copied

and the backup holds files of its own, a twentieth of COUNT.  Every
original's bytes are cut from one random pool with its number in front, so
originals differ from each other from their first bytes on.  Same bytes
every run."""
import os
import random
import sys

PER_DIR = 100
PER_PART = 10_000
HEAD = 10240
BASE_TIME = 1_600_000_000


def laptop_path(i):
    return os.path.join("p%02d" % (i // PER_PART), "d%02d" % (i // PER_DIR % (PER_PART // PER_DIR)),
                        "f%06d.dat" % i)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_backup.py OUTDIR [COUNT]")
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 30_000
    rng = random.Random(20261226)
    pool = rng.randbytes(16 << 20)

    # A content is (number, offset in the pool, size, changed byte or -1),
    # made into bytes only when written.
    def new_content(num):
        size = rng.randint(1_000, 32_000) if rng.random() < 0.8 else rng.randint(32_000, 512_000)
        return (num, rng.randrange(len(pool) - size), size, -1)

    def flipped(content, lo, hi):
        num, off, size, _ = content
        return (num, off, size, rng.randrange(lo, hi))

    def write(path, content, mtime):
        num, off, size, at = content
        data = bytearray((num.to_bytes(4, "little") + pool[off:off + size])[:size])
        if at >= 0:
            data[at] ^= 0x5A
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))

    laptop = []  # (relative path, bytes, mtime)
    for i in range(count):
        if laptop and rng.random() < 0.05:
            data = laptop[rng.randrange(len(laptop))][1]
        else:
            data = new_content(i)
        laptop.append((laptop_path(i), data, BASE_TIME + rng.randrange(10_000_000)))

    backup = []
    for i, (rel, data, mtime) in enumerate(laptop):
        r = rng.random()
        if r < 0.60:
            backup.append((rel, data, mtime))
        elif r < 0.70:
            backup.append((os.path.join("moved", "m%06d.dat" % i), data, mtime))
        elif r < 0.75:
            backup.append((rel, data, mtime + 86_400))
        elif r < 0.78:
            if data[2] > 12_000:
                backup.append((rel, flipped(data, HEAD, data[2]), mtime))
        elif r < 0.80:
            # After the number, which keeps originals apart.
            backup.append((rel, flipped(data, 4, min(HEAD, data[2])), mtime))
    for k in range(count // 20):
        rel = os.path.join("own", "d%02d" % (k // PER_DIR), "o%06d.dat" % k)
        backup.append((rel, new_content(count + k), BASE_TIME + rng.randrange(10_000_000)))

    for rel, data, mtime in laptop:
        write(os.path.join(out, "laptop", rel), data, mtime)
    for rel, data, mtime in backup:
        write(os.path.join(out, "backup", rel), data, mtime)
    on_backup = {data for _, data, _ in backup}
    with open(os.path.join(out, "no-copy.txt"), "w") as f:
        for rel, data, _ in laptop:
            if data not in on_backup:
                f.write(os.path.join(out, "laptop", rel) + "\n")


if __name__ == "__main__":
    main()
