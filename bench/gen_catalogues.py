#!/usr/bin/env python3
"""Two catalogue databases of RECORDS records each over DIRS directories,
as `kinscan -B` writes them (header line, then SIZE TAB OCTALHASH TAB NAME).
30% of the records of the second share size and fingerprint with records
of the first: most of them with a file of one matching directory of the
first catalogue, the rest with a file anywhere in it.  Same bytes every run."""
import random
import sys

SHARED = 0.30
NEAR = 0.8      # share of the shared records that come from the matching dir


def size_of(rng):
    # Log-uniform between 1 B and 16 MiB, like a home directory.
    return max(1, int(2 ** rng.uniform(0, 24)))


def hash_of(rng):
    return rng.randrange(1, 1 << 32)


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit("usage: gen_catalogues.py A.db B.db [RECORDS DIRS]")
    path_a, path_b = sys.argv[1], sys.argv[2]
    records = int(sys.argv[3]) if len(sys.argv) == 5 else 1_000_000
    dirs = int(sys.argv[4]) if len(sys.argv) == 5 else 10_000
    per_dir = records // dirs
    rng = random.Random(20240505)

    a = [(size_of(rng), hash_of(rng)) for _ in range(per_dir * dirs)]
    with open(path_a, "w", newline="\n") as f:
        f.write("KNSC1.0\n")
        lines = []
        for i, (size, h) in enumerate(a):
            lines.append("%d\t%o\t/home/u/d%04d/f%03d.dat\n"
                         % (size, h, i // per_dir, i % per_dir))
        f.write("".join(lines))

    match = list(range(dirs))
    rng.shuffle(match)  # directory d of B mirrors directory match[d] of A
    with open(path_b, "w", newline="\n") as f:
        f.write("KNSC1.0\n")
        lines = []
        for i in range(per_dir * dirs):
            d = i // per_dir
            if rng.random() < SHARED:
                if rng.random() < NEAR:
                    src = match[d] * per_dir + rng.randrange(per_dir)
                else:
                    src = rng.randrange(len(a))
                size, h = a[src]
            else:
                size, h = size_of(rng), hash_of(rng)
            lines.append("%d\t%o\t/home/v/d%04d/f%03d.dat\n"
                         % (size, h, d, i % per_dir))
        f.write("".join(lines))


if __name__ == "__main__":
    main()
