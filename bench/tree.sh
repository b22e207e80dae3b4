#!/bin/sh
# kestrelfix-tree against its peers, side by side in one run: wall and CPU
# time against cp -a of the same tree (tmpfs, and disk with the sync inside
# the timing), files per second against one kestrelfix per file, system
# calls per restored file, a large file listed first against the large file
# alone, a slow reader of the log, and the peak memory.  Every measured run
# starts from a fresh copy of its tree; pairs are interleaved, in turns
# first, and the figures are medians of the pairs' ratios.
#
#   cmake --preset bench && cmake --build --preset bench && bench/tree.sh
#
# Options: --build DIR (build/bench), --disk DIR (/var/tmp): where the large
# tree is restored on disk.  Settings: KESTRELFIX_BENCH_JOBS (8, the
# default of -j), KESTRELFIX_BENCH_PAIRS (5), KESTRELFIX_BENCH_FILES (100000),
# KESTRELFIX_BENCH_MIB (1024), KESTRELFIX_BENCH_PARTS (all: a list of
# syscalls xargs mix spread disk bigfirst slowpipe onefile).  Needs about 7 GB free
# in /dev/shm and 5 GB in the disk folder; strace for the system calls.
# Exit status 1 when a target is missed.
set -eu

. "$(dirname "$0")/common.sh"
tree=$(realpath "$build/kestrelfix-tree")
tool=$(realpath "$build/kestrelfix")
cpu_time=$(realpath "$build/bench/cpu_time")
make_tree=$(realpath "$build/bench/make_tree")
jobs=${KESTRELFIX_BENCH_JOBS:-8}
pairs=${KESTRELFIX_BENCH_PAIRS:-5}
files=${KESTRELFIX_BENCH_FILES:-100000}
mib=${KESTRELFIX_BENCH_MIB:-1024}
parts=${KESTRELFIX_BENCH_PARTS:-syscalls xargs mix spread disk bigfirst slowpipe onefile}
marker='Dusklock 000000000032'

work=$(mktemp -d /dev/shm/kestrelfix-tree-bench.XXXXXX)
on_disk=$(mktemp -d "$disk/kestrelfix-tree-bench.XXXXXX")
trap 'rm -rf "$work" "$on_disk"' EXIT INT TERM
cd "$work"

echo "machine: $(nproc) cores, $(uptime | sed 's/.*load average/load average/')"
wanted() { case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# fresh TEMPLATE COPY: COPY made anew from TEMPLATE, and on its disk.
fresh() { rm -rf "$2"; cp -a "$1" "$2"; sync; }

# seconds COMMAND...: the wall time of the command, its output thrown away.
seconds() { start=$(now); "$@" > /dev/null 2>&1 || true; elapsed "$start"; }

# measure [--sync] COMMAND...: "WALL CPU PEAK_KIB" of the command (CPU and
# peak from wait4, through cpu_time); with --sync, the wall time includes a
# sync after it.
measure() {
  synced=0
  if [ "$1" = --sync ]; then synced=1; shift; fi
  start=$(now)
  usage=$("$cpu_time" "$@")
  [ "$synced" = 0 ] || sync
  echo "$(elapsed "$start") $usage"
}

by_tree() { "$tree" -j "$jobs" "$1"; }
by_xargs() { find "$1" -type f -print0 | xargs -0 -n 1 -P "$jobs" "$tool"; }

# 1. System calls per restored file, every call of the run counted.
if wanted syscalls; then
  echo "1. system calls per restored file: 10,000 encrypted files of 2 KB, -j $jobs, strace -f -c"
  if command -v strace > /dev/null; then
    "$make_tree" calls-template small 10000 0
    fresh calls-template run
    strace -f -c -o calls.txt "$tree" -j "$jobs" run > /dev/null
    total=$(awk '$NF == "total" { print $(NF - 2) + 0 }' calls.txt)
    sed -n '3,14p' calls.txt | awk '{ printf "  %-12s %8d\n", $NF, $4 }'
    per=$(awk -v t="$total" 'BEGIN { printf "%.2f", t / 10000 }')
    echo "  $total calls in all: $per per restored file"
    verdict "at most 10 system calls per restored small file ($per)" "$(at_most "$per" 10)"
    rm -rf calls-template run calls.txt
  else
    echo "  strace is missing: not measured"
    failed=1
  fi
fi

# 2. Many small files: files per second against one kestrelfix per file.
if wanted xargs; then
  echo "2. 10,000 encrypted files of 2 KB and 1,000 plain in tmpfs, -j $jobs / -P $jobs, $pairs pairs"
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
  r=$(awk -v t="$t" -v x="$x" 'BEGIN { printf "%.1f", x / t }')
  echo "  median: kestrelfix-tree ${t}s ($(awk -v t="$t" 'BEGIN { printf "%.0f", 11000 / t }') files/s)," \
    "find | xargs ${x}s ($(awk -v x="$x" 'BEGIN { printf "%.0f", 11000 / x }') files/s): $r times the files per second"
  verdict "at least 50 times the files per second of find | xargs kestrelfix ($r)" \
    "$(awk -v r="$r" 'BEGIN { print (r >= 50) ? 1 : 0 }')"
  rm -rf small-template run
fi

# against_cp WHERE TEMPLATE RUN COPY [--sync]: kestrelfix-tree restoring a
# fresh copy of TEMPLATE at RUN against cp -a TEMPLATE COPY, in pairs; the
# median ratios of wall and CPU time, and the tree's peak memory.
against_cp() {
  where=$1 template=$2 run=$3 copy=$4 sync_flag=${5:-}
  : > wall_ratios
  : > cpu_ratios
  : > peaks
  i=0
  while [ "$i" -lt "$pairs" ]; do
    fresh "$template" "$run"
    rm -rf "$copy"
    sync
    if [ $((i % 2)) -eq 0 ]; then
      t=$(measure $sync_flag "$tree" -j "$jobs" "$run")
      c=$(measure $sync_flag cp -a "$template" "$copy")
    else
      c=$(measure $sync_flag cp -a "$template" "$copy")
      t=$(measure $sync_flag "$tree" -j "$jobs" "$run")
    fi
    set -- $t; tw=$1 tc=$2 tp=$3
    set -- $c; cw=$1 cc=$2
    echo "  pair $i: kestrelfix-tree ${tw}s wall, ${tc}s CPU, $tp KiB; cp -a ${cw}s wall, ${cc}s CPU"
    ratio "$tw" "$cw" >> wall_ratios
    ratio "$tc" "$cc" >> cpu_ratios
    echo "$tp" >> peaks
    i=$((i + 1))
  done
  rm -rf "$run" "$copy"
  wall=$(median < wall_ratios)
  cpu=$(median < cpu_ratios)
  peak=$(sort -g peaks | tail -1)
  echo "  $where, median of $pairs pairs: wall $wall times cp -a's, CPU $cpu times; peak memory $peak KiB"
}

# 3. A large tree of realistic sizes against cp -a, in tmpfs and on disk.
if wanted mix || wanted spread || wanted disk; then
  echo "3. $files files, most of 1 to 64 KB, one in a thousand of 1 to 10 MB, one in ten plain, -j $jobs"
  "$make_tree" large-template mix "$files" | sed 's/^/  /'
fi
if wanted mix; then
  against_cp "tmpfs" large-template run copy
  verdict "in tmpfs, CPU at most 1.25 times cp -a's ($cpu)" "$(at_most "$cpu" 1.25)"
  verdict "in tmpfs, wall at most 0.35 times cp -a's ($wall)" "$(at_most "$wall" 0.35)"
  verdict "peak resident memory for $files files at most 65536 KiB ($peak KiB)" "$(at_most "$peak" 65536)"
fi
# The machine's own price of working on N cores at once: cp -a of the same
# tree by N processes at once (each copying 25 of its folders at a time,
# --parents), against one cp -a and against kestrelfix-tree -j N, CPU time,
# in rounds of the three.
if wanted spread; then
  echo "3b. the same tree in tmpfs, CPU time: cp -a by $jobs processes at once against one cp -a and kestrelfix-tree -j $jobs, $pairs rounds"
  # sh -c "$spread_cp" sh SRC DEST N: a program of its own, for cpu_time
  spread_cp='mkdir "$2" && cd "$1" && for d in */; do mkdir "$2/$d"; done &&
    printf "%s\0" */* | xargs -0 -P "$3" -n 25 cp -a --parents -t "$2"'
  : > spread_ratios
  : > tree_ratios
  i=0
  while [ "$i" -lt "$pairs" ]; do
    fresh large-template run
    rm -rf copy spread
    sync
    if [ $((i % 2)) -eq 0 ]; then
      c=$(measure cp -a large-template copy); rm -rf copy
      s=$(measure sh -c "$spread_cp" sh "$work/large-template" "$work/spread" "$jobs"); rm -rf spread
      t=$(measure "$tree" -j "$jobs" run)
    else
      t=$(measure "$tree" -j "$jobs" run)
      s=$(measure sh -c "$spread_cp" sh "$work/large-template" "$work/spread" "$jobs"); rm -rf spread
      c=$(measure cp -a large-template copy); rm -rf copy
    fi
    set -- $c; cc=$2
    set -- $s; sc=$2
    set -- $t; tc=$2
    echo "  round $i: cp -a ${cc}s, cp -a by $jobs processes ${sc}s, kestrelfix-tree ${tc}s CPU"
    ratio "$sc" "$cc" >> spread_ratios
    ratio "$tc" "$cc" >> tree_ratios
    i=$((i + 1))
  done
  rm -rf run
  echo "  median: cp -a by $jobs processes $(median < spread_ratios) times one cp -a's CPU;" \
    "kestrelfix-tree -j $jobs $(median < tree_ratios) times"
fi
if wanted disk; then
  cp -a large-template "$on_disk/template"
  sync
  against_cp "$disk (page cache warm, the sync inside the timing)" "$on_disk/template" "$on_disk/run" \
    "$on_disk/copy" --sync
  verdict "on disk, CPU at most 1.5 times cp -a's ($cpu)" "$(at_most "$cpu" 1.5)"
  verdict "on disk, wall at most 0.75 times cp -a's ($wall)" "$(at_most "$wall" 0.75)"
  rm -rf "$on_disk/template"
fi
rm -rf large-template

# 4. A large file listed first, 11,000 small files after it, against the
# large file alone.
if wanted bigfirst; then
  echo "4. 512 MiB listed first and 11,000 small files after it, against the 512 MiB file alone, -j $jobs, $pairs pairs"
  mkdir -p first-template alone-template
  { printf '%s' "$marker"; head -c $((512 * 1048576)) /dev/urandom; } > first-template/a-big
  cp first-template/a-big alone-template/a-big
  "$make_tree" first-template/t small 10000 1000
  : > first_ratios
  i=0
  while [ "$i" -lt "$pairs" ]; do
    if [ $((i % 2)) -eq 0 ]; then
      fresh first-template run; f=$(seconds by_tree run)
      fresh alone-template run; a=$(seconds by_tree run)
    else
      fresh alone-template run; a=$(seconds by_tree run)
      fresh first-template run; f=$(seconds by_tree run)
    fi
    echo "  pair $i: large file first ${f}s, large file alone ${a}s"
    ratio "$f" "$a" >> first_ratios
    i=$((i + 1))
  done
  first=$(median < first_ratios)
  echo "  median: $first times the large file alone"
  verdict "large file first at most 1.15 times the large file alone ($first)" "$(at_most "$first" 1.15)"
  rm -rf first-template alone-template run
fi

# 5. A slow reader of the log: the restores go on while it drains.
if wanted slowpipe; then
  echo "5. 10,000 small files, the log read by a slow reader (16 KiB every 2 ms), $pairs rounds"
  "$make_tree" pipe-template small 10000 1000
  slow() { python3 -c 'import sys, time
r = sys.stdin.buffer
while r.read1(16384):
    time.sleep(0.002)'; }
  piped() { "$tree" -j "$jobs" run | slow; }
  : > pipe_ratios
  i=0
  while [ "$i" -lt "$pairs" ]; do
    fresh pipe-template run; quick=$(seconds by_tree run)
    fresh pipe-template run; "$tree" -j "$jobs" run > pipe.log 2>&1 || true
    drain_start=$(now); slow < pipe.log; drain=$(elapsed "$drain_start")
    fresh pipe-template run; through=$(seconds piped)
    floor=$(awk -v a="$quick" -v b="$drain" 'BEGIN { print (a > b) ? a : b }')
    echo "  round $i: to /dev/null ${quick}s, the reader alone on the log ${drain}s, through the reader ${through}s"
    ratio "$through" "$floor" >> pipe_ratios
    i=$((i + 1))
  done
  echo "  median: $(median < pipe_ratios) times the slower of the two alone (1: the restores hidden behind the reader)"
  rm -rf pipe-template run pipe.log
fi

# 6. One large file: CPU time through kestrelfix-tree against kestrelfix.
if wanted onefile; then
  echo "6. one file of $mib MiB in tmpfs, CPU time, $pairs pairs after one warm-up"
  mkdir one
  { printf '%s' "$marker"; head -c "$((mib * 1048576))" /dev/urandom; } > one/f
  cpu_of() { "$cpu_time" "$@" | cut -d' ' -f1; rm one/f; mv one/f.bak one/f; }
  : > cost_ratios
  i=-1
  while [ "$i" -lt "$pairs" ]; do
    if [ $(((i + 2) % 2)) -eq 0 ]; then k=$(cpu_of "$tool" one/f); t=$(cpu_of "$tree" one); else
      t=$(cpu_of "$tree" one); k=$(cpu_of "$tool" one/f); fi
    if [ "$i" -ge 0 ]; then
      echo "  pair $i: kestrelfix-tree ${t}s, kestrelfix ${k}s"
      ratio "$t" "$k" >> cost_ratios
    fi
    i=$((i + 1))
  done
  cost=$(median < cost_ratios)
  verdict "CPU time of kestrelfix-tree at most 1.05 times kestrelfix's on one file ($cost)" "$(at_most "$cost" 1.05)"
  rm -rf one
fi

exit "$failed"
