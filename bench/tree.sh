#!/bin/sh
# The whole-folder tool against one kestrelfix per file, the rate on a large
# tree with a realistic mix of sizes, the cost of one large file, and the
# peak memory of the large tree.  Each measured run starts from a fresh copy
# of the tree it restores.
#
#   cmake --preset bench && cmake --build --preset bench && bench/tree.sh
#
# Options: --build DIR (build/bench), --disk DIR (/var/tmp): where the large
# tree is restored on disk.  Settings: KESTRELFIX_BENCH_JOBS (8, the
# default of -j), KESTRELFIX_BENCH_PAIRS (5), KESTRELFIX_BENCH_FILES (100000),
# KESTRELFIX_BENCH_MIB (1024).  Needs about 5 GB free in /dev/shm and in the
# disk folder.
set -eu

build=build/bench
disk=/var/tmp
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --disk) disk=$2; shift 2 ;;
    *) echo "usage: bench/tree.sh [--build DIR] [--disk DIR]" >&2; exit 2 ;;
  esac
done
tree=$(realpath "$build/kestrelfix-tree")
tool=$(realpath "$build/kestrelfix")
cpu_time=$(realpath "$build/bench/cpu_time")
make_tree=$(realpath "$build/bench/make_tree")
jobs=${KESTRELFIX_BENCH_JOBS:-8}
pairs=${KESTRELFIX_BENCH_PAIRS:-5}
files=${KESTRELFIX_BENCH_FILES:-100000}
mib=${KESTRELFIX_BENCH_MIB:-1024}
marker='Dusklock 000000000032'

work=$(mktemp -d /dev/shm/kestrelfix-tree-bench.XXXXXX)
on_disk=$(mktemp -d "$disk/kestrelfix-tree-bench.XXXXXX")
trap 'rm -rf "$work" "$on_disk"' EXIT INT TERM
cd "$work"

failed=0
verdict() { # verdict NAME OK: PASS or FAIL
  if [ "$2" = 1 ]; then echo "PASS: $1"; else echo "FAIL: $1"; failed=1; fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f\n", b - a }'; }

# fresh TEMPLATE COPY: COPY made anew from TEMPLATE, and on its disk.
fresh() { rm -rf "$2"; cp -a "$1" "$2"; sync; }

# seconds COMMAND...: the wall time of the command, its output thrown away.
seconds() { start=$(now); "$@" > /dev/null 2>&1 || true; elapsed "$start"; }

by_tree() { "$tree" -j "$jobs" "$1"; }
by_xargs() { find "$1" -type f -print0 | xargs -0 -n 1 -P "$jobs" "$tool"; }

# 1. Many small files in tmpfs: files per second of each, in interleaved pairs.
echo "1. 10,000 encrypted files of 2 KB and 1,000 plain in tmpfs, -j $jobs / -P $jobs, $pairs pairs"
"$make_tree" small-template small 10000 1000
: > tree_times
: > xargs_times
i=0
while [ "$i" -lt "$pairs" ]; do
  if [ $((i % 2)) -eq 0 ]; then
    fresh small-template run; t=$(seconds by_tree run)
    fresh small-template run; x=$(seconds by_xargs run)
  else
    fresh small-template run; x=$(seconds by_xargs run)
    fresh small-template run; t=$(seconds by_tree run)
  fi
  echo "  pair $i: kestrelfix-tree ${t}s, find | xargs kestrelfix ${x}s"
  echo "$t" >> tree_times
  echo "$x" >> xargs_times
  i=$((i + 1))
done
t=$(median < tree_times)
x=$(median < xargs_times)
ratio=$(awk -v t="$t" -v x="$x" 'BEGIN { printf "%.1f", x / t }')
echo "  median: kestrelfix-tree ${t}s ($(awk -v t="$t" 'BEGIN { printf "%.0f", 11000 / t }') files/s)," \
  "find | xargs ${x}s ($(awk -v x="$x" 'BEGIN { printf "%.0f", 11000 / x }') files/s): $ratio times the files per second"
verdict "at least 20 times the files per second of find | xargs kestrelfix ($ratio)" \
  "$(awk -v r="$ratio" 'BEGIN { print (r >= 20) ? 1 : 0 }')"
rm -rf small-template run

# 2. A large tree of realistic sizes, in tmpfs and on disk.
echo "2. $files files, most of 1 to 64 KB, one in a thousand of 1 to 10 MB, one in ten plain, -j $jobs"
"$make_tree" large-template mix "$files" | sed 's/^/  /'
bytes=$(du -sb large-template | cut -f1)
rate() { # rate WHERE SECONDS
  awk -v w="$1" -v s="$2" -v f="$files" -v b="$bytes" \
    'BEGIN { printf "  %s: %.2fs, %.0f files/s, %.0f MB/s\n", w, s, f / s, b / s / 1e6 }'
}
fresh large-template run
peak=$(/usr/bin/time -f '%M' "$tree" -j "$jobs" run 2>&1 > /dev/null | tail -1)
: > shm_times
for r in 1 2 3; do fresh large-template run; seconds by_tree run >> shm_times; done
rate "tmpfs (median of 3)" "$(median < shm_times)"
rm -rf run
cp -a large-template "$on_disk/template"
rm -rf large-template
: > disk_times
for r in 1 2 3; do
  fresh "$on_disk/template" "$on_disk/run"
  start=$(now); by_tree "$on_disk/run" > /dev/null 2>&1 || true; sync; elapsed "$start" >> disk_times
done
rate "$disk, with the sync after it (median of 3)" "$(median < disk_times)"
rm -rf "$on_disk/template" "$on_disk/run"
echo "  peak resident memory: $peak KiB"
verdict "peak resident memory for $files files at most 65536 KiB ($peak KiB)" "$([ "$peak" -le 65536 ] && echo 1 || echo 0)"

# 3. One large file: CPU time through kestrelfix-tree against kestrelfix.
echo "3. one file of $mib MiB in tmpfs, CPU time, $pairs pairs after one warm-up"
mkdir one
{ printf '%s' "$marker"; head -c "$((mib * 1048576))" /dev/urandom; } > one/f
by_tool() { "$cpu_time" "$tool" one/f; rm one/f; mv one/f.bak one/f; }
by_tree_one() { "$cpu_time" "$tree" one; rm one/f; mv one/f.bak one/f; }
: > cost_ratios
i=-1
while [ "$i" -lt "$pairs" ]; do
  if [ $(((i + 2) % 2)) -eq 0 ]; then k=$(by_tool); t=$(by_tree_one); else t=$(by_tree_one); k=$(by_tool); fi
  if [ "$i" -ge 0 ]; then
    echo "  pair $i: kestrelfix-tree ${t}s, kestrelfix ${k}s"
    awk -v a="$t" -v b="$k" 'BEGIN { printf "%.4f\n", a / b }' >> cost_ratios
  fi
  i=$((i + 1))
done
cost=$(median < cost_ratios)
verdict "CPU time of kestrelfix-tree at most 1.05 times kestrelfix's on one file ($cost)" \
  "$(awk -v r="$cost" 'BEGIN { print (r <= 1.05) ? 1 : 0 }')"

exit "$failed"
