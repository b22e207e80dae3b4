# What the benchmark scripts share, read by each with ". bench/common.sh"
# before its own work: the options --build DIR (build/bench) and --disk DIR
# (/var/tmp), taken from the script's own arguments, and the arithmetic of
# the figures.  A script that reads it sets failed to 1 through verdict.

build=build/bench
disk=/var/tmp
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --disk) disk=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--disk DIR]" >&2; exit 2 ;;
  esac
done

failed=0
verdict() { # verdict NAME OK: PASS or FAIL
  if [ "$2" = 1 ]; then echo "PASS: $1"; else echo "FAIL: $1"; failed=1; fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f\n", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }
at_most() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? 1 : 0 }'; }
