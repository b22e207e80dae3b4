#!/bin/sh
# The whole restore against the cheapest copy of the same bytes, in one run:
#
# - CPU time (user + system) of kestrelfix restoring a 1 GiB payload, in
#   tmpfs and in a folder on disk with the page cache warm, against the floor
#   (bench/copy_floor: read/write through a block of the restore's size, no
#   deciphering) and against dd bs=1M copying the same bytes;
# - the literal chunk loop (bench/literal_restore) against the restore;
# - peak resident memory of the restore of 1 MiB and of 1 GiB, beside that of
#   a C++ program that does nothing (bench/startup);
# - decipher_chunk against the per-byte recurrence (bench/decipher_bench).
#
# Every ratio is taken pair by pair: the two programs run back to back, in
# turns first, each from the same state (the encrypted file alone), and the
# median of the pairs is held against the target.  One round of pairs runs
# first to warm up and is not counted.  With --large DIR it also restores a
# payload over 4 GiB in DIR (about 13 GiB needed) and checks it against the
# literal loop's output.
#
#   cmake --preset bench && cmake --build --preset bench && bench/run.sh
#
# Settings: KESTRELFIX_BENCH_MIB (1024), KESTRELFIX_BENCH_PAIRS (15, at least 9).
# Exit status 1 when a target is missed.
set -eu

build=build/bench
disk=/var/tmp
large=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --disk) disk=$2; shift 2 ;;
    --large) large=$2; shift 2 ;;
    *) echo "usage: bench/run.sh [--build DIR] [--disk DIR] [--large DIR]" >&2; exit 2 ;;
  esac
done
tool=$(realpath "$build/kestrelfix")
floor=$(realpath "$build/bench/copy_floor")
literal=$(realpath "$build/bench/literal_restore")
startup=$(realpath "$build/bench/startup")
cpu_time=$(realpath "$build/bench/cpu_time")
decipher_bench=$(realpath "$build/bench/decipher_bench")
mib=${KESTRELFIX_BENCH_MIB:-1024}
pairs=${KESTRELFIX_BENCH_PAIRS:-15}
[ "$pairs" -ge 9 ] || { echo "KESTRELFIX_BENCH_PAIRS: at least 9" >&2; exit 2; }
marker='Dusklock 000000000032'

tmpfs=$(mktemp -d /dev/shm/kestrelfix-bench.XXXXXX)
ondisk=$(mktemp -d "$disk/kestrelfix-bench.XXXXXX")
dir=
trap 'rm -rf "$tmpfs" "$ondisk" ${dir:+"$dir"}' EXIT INT TERM
results=$tmpfs/results
mkdir "$results"
failed=0

# make_encrypted NAME MIB [EXTRA_BYTES]: the marker and random payload, on
# the disk and in the page cache.
make_encrypted() {
  { printf '%s' "$marker"
    head -c "$(( $2 * 1048576 + ${3:-0} ))" /dev/urandom
  } > "$1"
  sync "$1"
  cat "$1" > /dev/null
}

# Each run prints "SECONDS PEAK_KIB" and leaves the encrypted file f alone.
run_tool() { "$cpu_time" "$tool" f; rm f; mv f.bak f; }
run_floor() { "$cpu_time" "$floor" f copy; rm copy; }
run_dd() { "$cpu_time" dd if=f of=copy bs=1M iflag=skip_bytes skip=21 status=none; rm copy; }
run_literal() { "$cpu_time" "$literal" f copy; rm copy; }

# pair NAME A B FIRST: runs A and B (run_* names) back to back, A first when
# FIRST is 0; appends A's time / B's time to NAME, and each program's time
# and peak memory to A.times and B.times.  Prints the two times.
pair() {
  if [ "$4" -eq 0 ]; then a=$(run_"$2"); b=$(run_"$3"); else b=$(run_"$3"); a=$(run_"$2"); fi
  echo "$a" >> "$results/$2.times"
  echo "$b" >> "$results/$3.times"
  echo "$a $b" | awk '{ printf "%.4f\n", $1 / $3 }' >> "$results/$1"
  printf ' %s %ss, %s %ss;' "$2" "${a% *}" "$3" "${b% *}"
}

# stats FIELD: median, the middle half and the whole range of column FIELD
# of standard input: "median q1 q3 min max".
stats() {
  awk -v f="$1" '{ print $f }' | sort -g | awk '
    function at(p,  x, i) { x = 1 + p * (NR - 1); i = int(x); return v[i] + (x - i) * (v[i + 1] - v[i]) }
    { v[NR] = $1 }
    END { v[NR + 1] = v[NR]; printf "%.3f %.3f %.3f %.3f %.3f\n", at(0.5), at(0.25), at(0.75), v[1], v[NR] }'
}

# judge WHAT STATS OP TARGET: one line with the median, the spread of the
# pairs and PASS or FAIL (OP: le or ge, held against the median).
judge() {
  set -- "$1" $2 "$3" "$4"
  if awk -v m="$2" -v t="$8" -v op="$7" 'BEGIN { exit !(op == "le" ? m <= t : m >= t) }'; then
    verdict=PASS
  else
    verdict=FAIL
    failed=1
  fi
  [ "$7" = le ] && sign='<=' || sign='>='
  printf '%-44s %s  (middle half %s to %s, all pairs %s to %s)  target %s %s  %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$sign" "$8" "$verdict"
}

# measure WHERE: the interleaved pairs in the current folder.
measure() {
  make_encrypted f "$mib"
  round=-1
  while [ "$round" -lt "$pairs" ]; do
    if [ "$round" -lt 0 ]; then
      save=$results
      results=$tmpfs/warm-up
      mkdir -p "$results"
      printf 'warm-up:'
    else
      printf 'pair %2d:' "$round"
    fi
    first=$(( (round + 2) % 2 ))
    pair "$1.floor" tool floor "$first"
    pair "$1.dd" tool dd $(( 1 - first ))
    pair "$1.literal" literal tool "$first"
    echo
    if [ "$round" -lt 0 ]; then results=$save; fi
    round=$(( round + 1 ))
  done
  mv "$results/tool.times" "$results/$1.tool.times"
  mv "$results/floor.times" "$results/$1.floor.times"
  mv "$results/dd.times" "$results/$1.dd.times"
  mv "$results/literal.times" "$results/$1.literal.times"
  rm f
}

# peak_runs NAME COMMAND...: the command run pairs times; peak memory to NAME.
peak_runs() {
  name=$1
  shift
  i=0
  while [ "$i" -lt "$pairs" ]; do
    "$cpu_time" "$@" >> "$results/$name"
    if [ -e small.bak ]; then rm small; mv small.bak small; fi
    i=$(( i + 1 ))
  done
}

echo "payload: $mib MiB; $pairs pairs of each kind; block: $(( $("$floor" --block-size) / 1024 )) KiB"
echo "tmpfs: $tmpfs"
cd "$tmpfs"
measure tmpfs
echo "disk: $ondisk ($(df --output=fstype "$ondisk" | tail -1), page cache warm)"
cd "$ondisk"
measure disk

cd "$tmpfs"
make_encrypted small 1
peak_runs small.peak "$tool" small
peak_runs startup.peak "$startup"

echo
echo "median CPU time in seconds (middle half, all runs):"
for where in tmpfs disk; do
  for program in tool floor dd literal; do
    set -- $(stats 1 < "$results/$where.$program.times")
    printf '  %-5s %-8s %s  (%s to %s, %s to %s)\n' "$where" "$program" "$1" "$2" "$3" "$4" "$5"
  done
done
echo
for where in tmpfs disk; do
  judge "$where: kestrelfix / copy floor" "$(stats 1 < "$results/$where.floor")" le 1.02
  judge "$where: kestrelfix / dd bs=1M" "$(stats 1 < "$results/$where.dd")" le 1.00
  # dd does the floor's work in larger calls.  Where it costs far more than
  # the floor, something besides the copy slowed it (on a virtual machine:
  # memory the host has to supply for the page cache of its large writes),
  # and the ratio to dd says nothing about the restore.
  awk -v d="$(stats 1 < "$results/$where.dd.times" | awk '{ print $1 }')" \
    -v f="$(stats 1 < "$results/$where.floor.times" | awk '{ print $1 }')" -v w="$where" \
    'BEGIN { if (d > 1.3 * f) printf "  %s: note: dd cost %.2f times the floor in this run, not a measure of the copy\n", w, d / f }'
  judge "$where: literal loop / kestrelfix" "$(stats 1 < "$results/$where.literal")" ge 4
  # No restore that moves the bytes through the kernel costs less than the
  # floor, so no literal-loop ratio can exceed this one.
  set -- $(paste "$results/$where.literal.times" "$results/$where.floor.times" |
    awk '{ printf "%.4f\n", $1 / $3 }' | stats 1)
  printf '%-44s %s  (middle half %s to %s, all rounds %s to %s)\n' \
    "$where: literal loop / copy floor, same round" "$1" "$2" "$3" "$4" "$5"
done

# decipher_chunk against the recurrence: the benchmark's repetitions run
# interleaved, and repetition i of one is paired with repetition i of the
# other.  decipher_block over one restore block gives the least the restore
# can cost beyond the floor: its pass over every byte, in the cache.
"$decipher_bench" --benchmark_repetitions="$pairs" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_format=csv 2> /dev/null |
  awk -F, '$1 == "\"BM_decipher_chunk\"" { c[++n] = $6 } $1 == "\"BM_recurrence\"" { r[++m] = $6 }
    $1 == "\"BM_decipher_block\"" { b[++o] = $6 }
    END { for (i = 1; i <= n && i <= m && i <= o; ++i) printf "%.2f %.4g %.4g %.4g\n", c[i] / r[i], c[i], r[i], b[i] }' \
  > "$results/decipher"
[ "$(wc -l < "$results/decipher")" -eq "$pairs" ] || { echo "decipher_bench gave no result" >&2; exit 1; }
judge "decipher_chunk / recurrence, bytes a second" "$(stats 1 < "$results/decipher")" ge 25
chunk_rate=$(stats 2 < "$results/decipher" | awk '{ print $1 }')
recurrence_rate=$(stats 3 < "$results/decipher" | awk '{ print $1 }')
block_rate=$(stats 4 < "$results/decipher" | awk '{ print $1 }')
awk -v c="$chunk_rate" -v r="$recurrence_rate" -v b="$block_rate" 'BEGIN {
  printf "  decipher_chunk %.1f GB/s, recurrence %.2f GB/s; decipher_block over one %s KiB block %.1f GB/s (medians)\n",
    c / 1e9, r / 1e9, '"$(( $("$floor" --block-size) / 1024 ))"', b / 1e9 }'
for where in tmpfs disk; do
  awk -v b="$block_rate" -v mib="$mib" -v f="$(stats 1 < "$results/$where.floor.times" | awk '{ print $1 }')" \
    -v w="$where" 'BEGIN { t = mib * 1048576 / b
      printf "  %s: the decipher pass alone, in the cache, %.1f ms: %.1f%% of the floor'"'"'s %.3f s\n", w, t * 1e3, 100 * t / f, f }'
done

# Peak memory: the largest of the runs.  A C++ program that does nothing
# already holds the mapped pages of the C and C++ runtime libraries, so the
# restore's own share is what it holds beyond that.
echo
cat "$results/tmpfs.tool.times" "$results/disk.tool.times" > "$results/big.peak"
big=$(stats 2 < "$results/big.peak" | awk '{ print $5 }')
small=$(stats 2 < "$results/small.peak" | awk '{ print $5 }')
base=$(stats 2 < "$results/startup.peak" | awk '{ print $5 }')
printf 'peak resident memory (largest of the runs): %.0f KiB for 1 MiB, %.0f KiB for %s MiB; a C++ program that does nothing: %.0f KiB\n' \
  "$small" "$big" "$mib" "$base"
peak_verdict() { if awk "BEGIN { exit !($1) }"; then echo PASS; else failed=1; echo FAIL; fi; }
printf '%-44s %.0f KiB  target <= 2048 KiB  %s\n' "peak memory" "$big" \
  "$(peak_verdict "$big <= 2048 && $small <= 2048")"
printf '%-44s %.0f and %.0f KiB  target <= 2048 KiB  %s\n' "peak memory above the do-nothing program" \
  "$(( ${small%.*} - ${base%.*} ))" "$(( ${big%.*} - ${base%.*} ))" \
  "$(peak_verdict "$small - $base <= 2048 && $big - $base <= 2048")"
printf '%-44s %.0f KiB apart  target <= 128 KiB  %s\n' "the same for 1 MiB and $mib MiB" \
  "$(( ${big%.*} - ${small%.*} ))" "$(peak_verdict "$big - $small <= 128 && $small - $big <= 128")"

if [ -n "$large" ]; then
  dir=$(mktemp -d "$large/kestrelfix-large.XXXXXX")
  cd "$dir"
  echo
  echo "large file: 4 GiB + 4097 bytes of payload in $dir"
  make_encrypted f 4096 4097
  "$literal" f baseline
  "$tool" f > /dev/null
  if cmp f baseline && [ "$(stat -c %s f)" -eq $(( 4096 * 1048576 + 4097 )) ]; then
    echo "large file: restored correctly  PASS"
  else
    echo "large file: WRONG  FAIL"
    failed=1
  fi
fi
exit "$failed"
