#!/bin/sh
# kestrelfix-tree --into DEST DIR against cp -a DIR DEST: the large mixed
# tree rebuilt in another folder of the same filesystem, in tmpfs and on
# disk (there with the sync inside the timing), wall time as a ratio of the
# medians of interleaved pairs, CPU time printed.  Each measured run writes
# into a DEST that does not exist yet.
#
#   cmake --preset bench && cmake --build --preset bench && bench/into.sh
#
# Options: --build DIR (build/bench), --disk DIR (/var/tmp).  Settings:
# KESTRELFIX_BENCH_JOBS (8, the default of -j), KESTRELFIX_BENCH_PAIRS (5),
# KESTRELFIX_BENCH_FILES (100000).  Needs about 5 GB free in /dev/shm and in
# the disk folder.
set -eu

. "$(dirname "$0")/common.sh"
tree=$(realpath "$build/kestrelfix-tree")
cpu_time=$(realpath "$build/bench/cpu_time")
make_tree=$(realpath "$build/bench/make_tree")
jobs=${KESTRELFIX_BENCH_JOBS:-8}
pairs=${KESTRELFIX_BENCH_PAIRS:-5}
files=${KESTRELFIX_BENCH_FILES:-100000}

work=$(mktemp -d /dev/shm/kestrelfix-into-bench.XXXXXX)
on_disk=$(mktemp -d "$disk/kestrelfix-into-bench.XXXXXX")
trap 'rm -rf "$work" "$on_disk"' EXIT INT TERM


# measure OUT_WALL OUT_CPU DEST COMMAND...: the wall time of the command and
# a sync of DEST's filesystem after it (syncfs: only what is on that
# filesystem, not other programs' writes elsewhere), and the command's CPU
# time (user + system), appended.
measure() {
  wall_file=$1 cpu_file=$2 dest_now=$3
  shift 3
  start=$(now)
  "$cpu_time" "$@" | cut -d' ' -f1 >> "$cpu_file"
  sync -f "$dest_now"
  elapsed "$start" >> "$wall_file"
}

# compare WHERE TEMPLATE DEST: interleaved pairs, the first of each pair in turns.
compare() {
  where=$1 template=$2 dest=$3
  : > "$work/into_wall"; : > "$work/into_cpu"; : > "$work/cp_wall"; : > "$work/cp_cpu"
  i=-1
  while [ "$i" -lt "$pairs" ]; do
    for which in $(if [ $(((i + 2) % 2)) -eq 0 ]; then echo into cp; else echo cp into; fi); do
      rm -rf "$dest"; sync -f "$(dirname "$dest")"
      if [ "$which" = into ]; then
        measure "$work/into_wall" "$work/into_cpu" "$(dirname "$dest")" "$tree" -q -j "$jobs" --into "$dest" "$template"
      else
        measure "$work/cp_wall" "$work/cp_cpu" "$(dirname "$dest")" cp -a "$template" "$dest"
      fi
    done
    if [ "$i" -lt 0 ]; then # the warm-up round is not counted
      : > "$work/into_wall"; : > "$work/into_cpu"; : > "$work/cp_wall"; : > "$work/cp_cpu"
    else
      echo "  pair $i: --into $(tail -1 "$work/into_wall")s (CPU $(tail -1 "$work/into_cpu")s)," \
        "cp -a $(tail -1 "$work/cp_wall")s (CPU $(tail -1 "$work/cp_cpu")s)"
    fi
    i=$((i + 1))
  done
  rm -rf "$dest"
  iw=$(median < "$work/into_wall"); cw=$(median < "$work/cp_wall")
  ic=$(median < "$work/into_cpu"); cc=$(median < "$work/cp_cpu")
  wall_ratio=$(ratio "$iw" "$cw")
  echo "  medians, $where: kestrelfix-tree --into ${iw}s wall, ${ic}s CPU; cp -a ${cw}s wall, ${cc}s CPU"
  verdict "$where: wall time of --into at most 1.1 times cp -a's ($wall_ratio)" "$(at_most "$wall_ratio" 1.1)"
}

echo "The $files-file mixed tree (most of 1 to 64 KB, one in a thousand of 1 to 10 MB, one in ten plain)," \
  "-j $jobs, $pairs pairs after one warm-up"
"$make_tree" "$work/template" mix "$files" | sed 's/^/  /'
compare "tmpfs" "$work/template" "$work/dest"
cp -a "$work/template" "$on_disk/template"
rm -rf "$work/template"
compare "$disk, with the sync" "$on_disk/template" "$on_disk/dest"

exit "$failed"
