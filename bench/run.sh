#!/bin/sh
# Measures the whole restore against a plain copy and against the literal
# chunk loop, in interleaved pairs, and the peak memory for a small and a
# large file.  With --large DIR it also restores a file larger than 4 GiB in
# DIR (on disk, it needs about 13 GiB) and checks it against the baseline.
#
#   cmake --preset bench && cmake --build --preset bench && bench/run.sh
#
# Settings: KESTRELFIX_BENCH_MIB (1024), KESTRELFIX_BENCH_PAIRS (15).  One
# pair of each kind runs first to warm up and is not counted.
set -eu

build=build/bench
large=
while [ $# -gt 0 ]; do
  case $1 in
    --large) large=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/run.sh [--build DIR] [--large DIR]" >&2; exit 2 ;;
  esac
done
tool=$(realpath "$build/kestrelfix")
literal=$(realpath "$build/bench/literal_restore")
cpu_time=$(realpath "$build/bench/cpu_time")
mib=${KESTRELFIX_BENCH_MIB:-1024}
pairs=${KESTRELFIX_BENCH_PAIRS:-15}
marker='Dusklock 000000000032'

work=$(mktemp -d /dev/shm/kestrelfix-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

# make_encrypted NAME MIB [EXTRA_BYTES]: the marker and random payload.
make_encrypted() {
  { printf '%s' "$marker"
    head -c "$(( $2 * 1048576 + ${3:-0} ))" /dev/urandom
  } > "$1"
}

# peak_kib COMMAND...: the peak resident memory of the command.
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/time" "$@" > /dev/null
  cat "$work/time"
}

# Each measured run starts from the same state: the encrypted file f alone.
run_tool() { "$cpu_time" "$tool" f; rm f; mv f.bak f; }
run_dd() { "$cpu_time" dd if=f of=copy bs=1M status=none; rm copy; }
run_literal() { "$cpu_time" "$literal" f baseline; rm baseline; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "payload: $mib MiB in $work (tmpfs), $pairs pairs of each kind"
make_encrypted f "$mib"
: > copy_ratios
: > literal_ratios
: > tool_times
: > dd_times
i=-1
while [ "$i" -lt "$pairs" ]; do
  # Alternate which of each pair runs first.
  if [ $(( (i + 2) % 2 )) -eq 0 ]; then
    k=$(run_tool); d=$(run_dd); k2=$(run_tool); l=$(run_literal)
  else
    d=$(run_dd); k=$(run_tool); l=$(run_literal); k2=$(run_tool)
  fi
  if [ "$i" -lt 0 ]; then
    echo "warm-up: kestrelfix ${k}s, dd ${d}s; kestrelfix ${k2}s, literal loop ${l}s"
    i=0
    continue
  fi
  echo "pair $i: kestrelfix ${k}s, dd ${d}s; kestrelfix ${k2}s, literal loop ${l}s"
  awk -v a="$k" -v b="$d" 'BEGIN { printf "%.4f\n", a / b }' >> copy_ratios
  echo "$k" >> tool_times
  echo "$d" >> dd_times
  awk -v a="$l" -v b="$k2" 'BEGIN { printf "%.4f\n", a / b }' >> literal_ratios
  i=$(( i + 1 ))
done
echo "median CPU time: kestrelfix $(median < tool_times)s, dd bs=1M $(median < dd_times)s"
echo "median CPU time, kestrelfix / dd bs=1M:        $(median < copy_ratios)  (target at most 1.10)"
echo "median CPU time, literal loop / kestrelfix:    $(median < literal_ratios)  (target at least 3)"

big=$(peak_kib "$tool" f); rm f; mv f.bak f
make_encrypted small 1
small=$(peak_kib "$tool" small)
echo "peak resident memory: $small KiB for 1 MiB, $big KiB for $mib MiB  (target at most 6144 KiB each)"

if [ -n "$large" ]; then
  dir=$(mktemp -d "$large/kestrelfix-large.XXXXXX")
  trap 'rm -rf "$work" "$dir"' EXIT INT TERM
  cd "$dir"
  echo "large file: 4 GiB + 4097 bytes of payload in $dir"
  make_encrypted f 4096 4097
  "$literal" f baseline
  "$tool" f > /dev/null
  if cmp f baseline && [ "$(stat -c %s f)" -eq $(( 4096 * 1048576 + 4097 )) ]; then
    echo "large file: restored correctly"
  else
    echo "large file: WRONG" >&2
    exit 1
  fi
fi
