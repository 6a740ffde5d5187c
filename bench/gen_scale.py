#!/usr/bin/env python3
"""Scale corpus: 2 x HALF small files (default HALF 1,000,000) of 1 B to
8 KiB, a fifth of them copies of earlier files, 100 files to a directory:

  OUTDIR/a/hHHH/dDD/fNNNNNNN.dat   files 0 .. HALF-1
  OUTDIR/b/hHHH/dDD/fNNNNNNN.dat   files HALF .. 2*HALF-1

(HHH counts blocks of 10,000 files within a half, DD blocks of 100 within
an HHH).  Copies are only ever of earlier files, so OUTDIR/a alone is a
complete tree of HALF files with a fifth of copies, and OUTDIR one of
2 x HALF files.  Content is cut from one random pool with the number of
the original in front, so every original differs from every other one.
The plan is drawn first, then the files are written with bare os calls by
WORKERS processes (default 4), each its own share of the directories.
Same bytes every run."""
import os
import random
import sys

COPIES = 0.2
PER_DIR = 100
PER_TOP = 10_000


def path_of(out, half, i):
    part, j = ("a", i) if i < half else ("b", i - half)
    return os.path.join(out, part, "h%03d" % (j // PER_TOP),
                        "d%02d" % (j // PER_DIR % (PER_TOP // PER_DIR)),
                        "f%07d.dat" % i)


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit("usage: gen_scale.py OUTDIR [HALF [WORKERS]]")
    out = sys.argv[1]
    half = int(sys.argv[2]) if len(sys.argv) >= 3 else 1_000_000
    workers = int(sys.argv[3]) if len(sys.argv) == 4 else 4
    if half < PER_DIR or half % PER_DIR or workers < 1:
        sys.exit("gen_scale.py: HALF must be a multiple of %d, WORKERS at least 1"
                 % PER_DIR)
    total = 2 * half
    rng = random.Random(20240507)
    pool = rng.randbytes(4 << 20)
    # The plan: (offset in the pool, size, number of the original) per file.
    plan = []
    originals = []
    for i in range(total):
        if originals and rng.random() < COPIES:
            plan.append(originals[rng.randrange(len(originals))])
        else:
            size = rng.randint(1, 8192)
            entry = (rng.randrange(len(pool) - size), size, i)
            originals.append(entry)
            plan.append(entry)
    dirs = total // PER_DIR
    for d in range(dirs):
        os.makedirs(os.path.dirname(path_of(out, half, d * PER_DIR)), exist_ok=True)

    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
    children = []
    for w in range(workers):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                for d in range(w, dirs, workers):
                    for i in range(d * PER_DIR, (d + 1) * PER_DIR):
                        off, size, num = plan[i]
                        data = (num.to_bytes(4, "little") + pool[off:off + size])[:size]
                        fd = os.open(path_of(out, half, i), flags, 0o644)
                        try:
                            if os.write(fd, data) != size:
                                raise OSError("short write")
                        finally:
                            os.close(fd)
            except BaseException as e:  # report, and fail the whole run
                print("gen_scale.py: %s" % e, file=sys.stderr)
                code = 1
            os._exit(code)
        children.append(pid)
    failed = False
    for pid in children:
        _, status = os.waitpid(pid, 0)
        failed |= status != 0
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
