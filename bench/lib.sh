# shellcheck shell=bash
# Shared by bench/run and bench/same_head; sourced, not run.
# Expects $bench (this folder) and $repo (the clone) to be set.

note() { printf 'bench: %s\n' "$*" >&2; }

am_root() { [ "$(id -u)" = 0 ]; }

# Release build of both programs in build-bench/.  Leaves $kinscan and
# $kinpair empty when the build fails, so that the peers can still be timed.
build_release() {
  local build=$repo/build-bench log=$1/build.log
  kinscan='' kinpair='' kinless=''
  # The sources built, for the stamp of the results ("-dirty": with
  # changes not yet committed; the results a run writes do not count).
  build_commit=$(git -C "$repo" describe --always 2>/dev/null || echo unknown)
  if [ -n "$(git -C "$repo" status --porcelain -- . ':!bench/results' 2>/dev/null)" ]; then
    build_commit=$build_commit-dirty
  fi
  note "building a Release binary in $build (log: $log)"
  if cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIN_TESTS=OFF >"$log" 2>&1 &&
     cmake --build "$build" >>"$log" 2>&1; then
    kinscan=$build/kinscan kinpair=$build/kinpair
    [ ! -x "$build/kinless" ] || kinless=$build/kinless
  else
    note "the build failed (see $log); kinscan and kinpair are left out"
    tail -n 20 "$log" >&2
  fi
}

# Installs what is missing from Debian's packages, when we may.
ensure_tools() {
  local missing=() pkg cmd
  for pkg in hyperfine jdupes fdupes rdfind duff rmlint gnuplot-nox time; do
    case $pkg in
      gnuplot-nox) cmd=gnuplot ;;
      time) cmd=/usr/bin/time ;;
      *) cmd=$pkg ;;
    esac
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} = 0 ] && return 0
  if am_root && command -v apt-get >/dev/null 2>&1; then
    note "installing ${missing[*]}"
    apt-get update -qq >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2 ||
      note "could not install all of ${missing[*]}"
  else
    note "missing and not installed (not root or no apt-get): ${missing[*]}"
  fi
  command -v hyperfine >/dev/null 2>&1 || { note "hyperfine is needed"; exit 1; }
}

# The cache can be dropped only by root, and not in every container.
can_drop_caches() {
  am_root && { sync; echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null
}

# Generates corpus N under $corpora unless a finished one is there, and
# sets $corpus_dir to it; leaves $corpus_dir empty when there is no room for
# it.  A corpus is finished when its stamp file (beside it) names the
# generator.  (Not to be called in a condition: a failing generator must
# stop the run.)
make_corpus() {
  local n=$1 dir stamp want
  case $n in
    1) dir=$corpora/c1 want="real: /usr/share + doc again" ;;
    2) dir=$corpora/c2 want="small: $(cksum <"$bench/gen_small.py")" ;;
    3) dir=$corpora/c3 want="large: $(cksum <"$bench/gen_large.py")" ;;
    4) dir=$corpora/c4 want="same head: $(cksum <"$bench/gen_same_head.py")" ;;
    5) dir=$corpora/c5 want="catalogues: $(cksum <"$bench/gen_catalogues.py")" ;;
    6) dir=$corpora/c6-$huge_mib want="huge $huge_mib MiB: $(cksum <"$bench/gen_huge.py")" ;;
    7) dir=$corpora/c7-$scale_half want="scale 2 x $scale_half: $(cksum <"$bench/gen_scale.py")" ;;
    8) dir=$corpora/c8 want="library: $(cksum <"$bench/gen_library.py")" ;;
    9) dir=$corpora/c9 want="photos: $(cksum <"$bench/gen_photos.py")" ;;
    10) dir=$corpora/c10 want="snapshots: 5 x /usr/share, hard-linked" ;;
    11) dir=$corpora/c11 want="backup: $(cksum <"$bench/gen_backup.py")" ;;
  esac
  stamp=$dir.stamp
  corpus_dir=$dir
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    note "corpus $n: reusing $dir"
    return 0
  fi
  rm -rf "$dir" "$stamp"
  mkdir -p "$dir"
  if ! room_for "$n" "$dir"; then
    rmdir "$dir"
    corpus_dir=''
    return 0
  fi
  note "corpus $n: generating in $dir"
  local started=$SECONDS
  case $n in
    1) cp -a /usr/share "$dir/share" &&
       cp -a "$dir/share/doc" "$dir/share/doc-again" ;;
    2) python3 "$bench/gen_small.py" "$dir" ;;
    3) python3 "$bench/gen_large.py" "$dir" ;;
    4) python3 "$bench/gen_same_head.py" "$dir/2000" 2000 &&
       python3 "$bench/gen_same_head.py" "$dir/4000" 4000 ;;
    5) python3 "$bench/gen_catalogues.py" "$dir/a.db" "$dir/b.db" ;;
    6) python3 "$bench/gen_huge.py" "$dir" "$huge_mib" ;;
    7) python3 "$bench/gen_scale.py" "$dir" "$scale_half" ;;
    8) python3 "$bench/gen_library.py" "$dir" ;;
    9) python3 "$bench/gen_photos.py" "$dir" ;;
    # One copy of /usr/share and four more names of each of its files, as
    # snapshots made with cp -al keep them.
    10) cp -a /usr/share "$dir/s0" &&
        for k in 1 2 3 4; do cp -al "$dir/s0" "$dir/s$k"; done ;;
    11) python3 "$bench/gen_backup.py" "$dir" ;;
  esac
  sync
  note "corpus $n: generated in $((SECONDS - started)) s, $(du -sh "$dir" | cut -f1)"
  printf '%s\n' "$want" >"$stamp"
}

# Corpora 6 and 7 are large: generate them only where the file system has
# the room they take, with 2 GiB to spare for everyone else.
room_for() {
  local n=$1 dir=$2 need avail
  case $n in
    6) need=$((40 * huge_mib * 1024 * 1024)) ;;
    # 1 B to 8 KiB in blocks of 4 KiB: 6 KiB a file on average, and the
    # directories.
    7) need=$((2 * scale_half * (6144 + 64))) ;;
    # 15,000 files of 110 KB on average; the backup corpus about 3.5 GB.
    9) need=$((15000 * 114688)) ;;
    11) need=$((3584 << 20)) ;;
    *) return 0 ;;
  esac
  need=$((need + (2 << 30)))
  avail=$(df --output=avail -B1 "$dir" | tail -n 1)
  if [ "$avail" -lt "$need" ]; then
    note "corpus $n: needs $((need >> 20)) MiB free in $dir, only $((avail >> 20)) MiB there: left out"
    return 1
  fi
}

# drop_slow LIMIT: runs each command of $triples once, under `timeout
# LIMIT` (cold: after dropping the page cache), and leaves out those that do
# not finish in time, with a note.  The run also warms the cache for the
# others, so the caller sets skip_warmup.
drop_slow() {
  local limit=$1 kept=() i label tool cmd
  for ((i = 0; i < ${#triples[@]}; i += 3)); do
    label=${triples[i]} tool=${triples[i + 1]} cmd=${triples[i + 2]}
    if [ "$mode" = cold ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi
    if (cd "$scratch/cwd" && timeout "$limit" sh -c "$cmd" >/dev/null 2>&1) ||
       [ $? != 124 ]; then
      kept+=("$label" "$tool" "$cmd")
    else
      note "$label: $tool took more than $limit s: left out"
    fi
    check_dev_null
  done
  triples=("${kept[@]}")
}

# The floor probes are compiled from the shared folder beside the clone,
# never copied into it.  Sets $floor and $uring_floor (empty when absent).
compile_floor() {
  local top src out=$1
  floor='' uring_floor=''
  top=$(git -C "$repo" rev-parse --show-toplevel 2>/dev/null) || top=$repo
  src=$top/../shared/floor
  if [ ! -f "$src/floor.c" ]; then
    note "no floor probes in $src: the floor rows are left out"
    return 0
  fi
  if gcc -O2 -o "$out/floor" "$src/floor.c" 2>"$out/floor.log"; then
    floor=$out/floor
  else
    note "floor.c did not compile (see $out/floor.log)"
  fi
  if gcc -O2 -o "$out/uring_floor" "$src/uring_floor.c" -luring 2>>"$out/floor.log"; then
    uring_floor=$out/uring_floor
  else
    note "uring_floor.c did not compile (needs liburing-dev)"
  fi
}

# Every tool's output goes to /dev/null; stop at once if one of them has
# replaced it with something else.
dev_null_id=$(stat -c '%F %i %a' /dev/null)
check_dev_null() {
  if [ "$(stat -c '%F %i %a' /dev/null)" != "$dev_null_id" ]; then
    note "/dev/null was replaced during the last runs; stopping"
    exit 1
  fi
}

# time_section KEY MODE RUNS LABEL TOOL CMD [LABEL TOOL CMD]...
# Times every command RUNS times, in rounds: each round is one hyperfine call
# that runs every command once, the start of the order turning by one each
# round, so that the tools alternate and drift hits them all alike.  Warm:
# the first round warms each command up once before timing it.  Cold: the
# page cache is dropped before every timed run; when $cold_settle is set,
# that command is run untimed between two drops first, so that every timed
# run starts from the state it leaves rather than from the one the previous
# tool left.  Then one more run of each command under GNU time gives its
# peak memory.  Writes the section's results to $raw/KEY.json.
time_section() {
  local key=$1 mode=$2 runs=$3; shift 3
  local labels=() tools=() cmds=() n i r k args
  while [ $# -ge 3 ]; do labels+=("$1") tools+=("$2") cmds+=("$3"); shift 3; done
  n=${#cmds[@]}
  local dir=$scratch/$key
  rm -rf "$dir"; mkdir -p "$dir"
  for ((r = 0; r < runs; r++)); do
    args=(--runs 1 --style none --ignore-failure --export-json "$dir/round$r.json")
    if [ "$mode" = cold ]; then
      local drop='sync; echo 3 > /proc/sys/vm/drop_caches'
      if [ -n "${cold_settle:-}" ]; then
        args+=(--prepare "$drop; $cold_settle >/dev/null; $drop")
      else
        args+=(--prepare "$drop")
      fi
    elif [ $r = 0 ] && [ -z "${skip_warmup:-}" ]; then
      args+=(--warmup 1)
    fi
    for ((k = 0; k < n; k++)); do
      i=$(((k + r) % n))
      args+=(--command-name "$i" "${cmds[$i]}")
    done
    note "$key: round $((r + 1)) of $runs"
    (cd "$scratch/cwd" && hyperfine "${args[@]}" >>"$scratch/hyperfine.log" 2>&1) ||
      note "$key: hyperfine failed in round $((r + 1)) (see $scratch/hyperfine.log)"
    check_dev_null
  done
  for ((i = 0; i < n; i++)); do
    (cd "$scratch/cwd" &&
      /usr/bin/time -f %M -o "$dir/mem$i" sh -c "${cmds[$i]}" >/dev/null 2>&1) || true
    printf '%s\t%s\t%s\n' "${labels[$i]}" "${tools[$i]}" "${cmds[$i]}" >>"$dir/commands.tsv"
  done
  check_dev_null
  python3 "$bench/report.py" collect --key "$key" --mode "$mode" \
    --commit "${build_commit:-unknown}" \
    --dir "$dir" --out "$raw/$key.json"
}

# Peer commands on DIR, as label/tool/command triples for time_section.
# rdfind writes results.txt and rmlint would write rmlint.sh and rmlint.json
# into the working directory: time_section runs everything in a scratch
# directory, and rmlint's outputs all go to its standard output, which is
# discarded.  (Never name /dev/null as an rmlint output file: rmlint
# replaces the file it writes, and would leave a plain file there.)
peer_triples() {
  local label=$1 d=$2 t
  for t in jdupes fdupes rdfind duff rmlint; do
    command -v "$t" >/dev/null 2>&1 || { note "$t is missing: left out"; continue; }
    case $t in
      jdupes) triples+=("$label" jdupes "jdupes -r -q '$d'") ;;
      fdupes) triples+=("$label" fdupes "fdupes -r -q '$d'") ;;
      rdfind) triples+=("$label" rdfind "rdfind -dryrun true '$d'") ;;
      duff) triples+=("$label" duff "duff -r '$d'") ;;
      rmlint) triples+=("$label" rmlint "rmlint -o summary:stdout -o json:stdout '$d'") ;;
    esac
  done
}
