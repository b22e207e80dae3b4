#!/bin/sh
# The restore's block size, measured: kestrelfix built with each block size
# (RestoreContext::BLOCK_SIZE, from a copy of the sources in the build folder)
# restores a 1 GiB payload in tmpfs and in a folder on disk, each size in
# turn within a round, beside the copy floor with the same block.  Prints,
# for each size, the median CPU time (user + system), the median of its ratio
# to the floor with that block, and the median of its ratio to the build of
# the current size in the same round, each with the spread of the rounds.
#
#   cmake --preset bench && cmake --build --preset bench && bench/block_sizes.sh
#
# Settings: KESTRELFIX_BENCH_BLOCKS ("64 128 256", in KiB),
# KESTRELFIX_BENCH_MIB (1024), KESTRELFIX_BENCH_PAIRS (15).
set -eu

. "$(dirname "$0")/common.sh"
sources=$(pwd)
build=$(realpath "$build")
floor=$build/bench/copy_floor
cpu_time=$build/bench/cpu_time
blocks=${KESTRELFIX_BENCH_BLOCKS:-64 128 256}
mib=${KESTRELFIX_BENCH_MIB:-1024}
rounds=${KESTRELFIX_BENCH_PAIRS:-15}
marker='Dusklock 000000000032'
current=$(( $("$floor" --block-size) / 1024 ))

# One tool per block size, built from the sources with only the constant changed.
variants=$build/block-sizes
for kib in $blocks; do
  src=$variants/src-$kib
  rm -rf "$src"
  mkdir -p "$src"
  (cd "$sources" && git ls-files -z CMakeLists.txt CMakePresets.json LICENSE cmake format tool man packaging | xargs -0 cp --parents -t "$src")
  sed -i "s|BLOCK_SIZE = std::size_t{[0-9]*} \* 1024;|BLOCK_SIZE = std::size_t{$kib} * 1024;|" "$src/tool/job/context.hpp"
  grep -q "BLOCK_SIZE = std::size_t{$kib} \* 1024;" "$src/tool/job/context.hpp" ||
    { echo "block_sizes.sh: the block size constant was not found" >&2; exit 1; }
  cmake -S "$src" -B "$variants/build-$kib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
  cmake --build "$variants/build-$kib" --target kestrelfix > /dev/null
done

tmpfs=$(mktemp -d /dev/shm/kestrelfix-blocks.XXXXXX)
ondisk=$(mktemp -d "$disk/kestrelfix-blocks.XXXXXX")
trap 'rm -rf "$tmpfs" "$ondisk"' EXIT INT TERM
results=$tmpfs/results
mkdir "$results"

seconds() { "$cpu_time" "$@" | awk '{ print $1 }'; }

# stats: "median q1 q3 min max" of the numbers on standard input.
stats() {
  sort -g | awk '
    function at(p,  x, i) { x = 1 + p * (NR - 1); i = int(x); return v[i] + (x - i) * (v[i + 1] - v[i]) }
    { v[NR] = $1 }
    END { v[NR + 1] = v[NR]; printf "%.3f (middle half %.3f to %.3f, all %.3f to %.3f)\n", at(0.5), at(0.25), at(0.75), v[1], v[NR] }'
}

for where in tmpfs disk; do
  if [ "$where" = tmpfs ]; then cd "$tmpfs"; else cd "$ondisk"; fi
  { printf '%s' "$marker"; head -c "$(( mib * 1048576 ))" /dev/urandom; } > f
  sync f
  cat f > /dev/null
  echo "$where: $(pwd), $mib MiB, $rounds rounds (and one to warm up) of: $blocks"
  round=-1
  while [ "$round" -lt "$rounds" ]; do
    # Rotate the order of the sizes from one round to the next, and which of
    # each pair runs first.
    order=$(echo $blocks | awk -v r="$round" '{ n = NF; s = (r + n) % n; for (i = 0; i < n; ++i) printf "%s ", $((s + i) % n + 1) }')
    for kib in $order; do
      if [ $(( (round + 2) % 2 )) -eq 0 ]; then
        t=$(seconds "$variants/build-$kib/kestrelfix" f); rm f; mv f.bak f
        c=$(seconds "$floor" f copy "$kib"); rm copy
      else
        c=$(seconds "$floor" f copy "$kib"); rm copy
        t=$(seconds "$variants/build-$kib/kestrelfix" f); rm f; mv f.bak f
      fi
      if [ "$round" -ge 0 ]; then
        echo "$t" > "$results/$where.$kib.this"
        echo "$t" >> "$results/$where.$kib.tool"
        echo "$t $c" | awk '{ printf "%.4f\n", $1 / $2 }' >> "$results/$where.$kib.floor"
      fi
    done
    if [ "$round" -ge 0 ]; then
      for kib in $blocks; do
        paste "$results/$where.$kib.this" "$results/$where.$current.this" |
          awk '{ printf "%.4f\n", $1 / $2 }' >> "$results/$where.$kib.current"
      done
    fi
    round=$(( round + 1 ))
  done
  rm f
  for kib in $blocks; do
    echo "  $kib KiB: CPU time $(stats < "$results/$where.$kib.tool") s"
    echo "           / floor with $kib KiB blocks $(stats < "$results/$where.$kib.floor")"
    echo "           / $current KiB build in the same round $(stats < "$results/$where.$kib.current")"
  done
done
