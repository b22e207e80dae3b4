#!/bin/sh
# kestrelfix-tree [-j N] DIR...
# Restores every Dusklock-encrypted file under the given folders by running
# kestrelfix once per regular file.  Names ending in .bak are skipped and
# symbolic links are never followed.  Ends with one summary line,
# "N restored, N not encrypted, N failed", and exits 1 when any failed.
set -u

program=${0##*/}

usage() {
  printf 'usage: %s [-j N] DIR...\n' "$program" >&2
  exit 2
}

jobs=1
while getopts j: option; do
  case $option in
    j) jobs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
case $jobs in
  '' | *[!0-9]* | 0*) printf '%s: -j takes a whole number from 1 on\n' "$program" >&2; exit 2 ;;
esac
for dir in "$@"; do
  if [ -L "$dir" ]; then
    printf '%s: <%s> is a symbolic link; links are not followed, give the folder itself\n' "$program" "$dir" >&2
    exit 2
  elif [ ! -d "$dir" ]; then
    printf '%s: <%s> is not a folder\n' "$program" "$dir" >&2
    exit 2
  fi
done

# The kestrelfix installed beside this script, or else the one on the PATH.
here=$(dirname -- "$0")
if [ -x "$here/kestrelfix" ]; then
  tool=$here/kestrelfix
elif tool=$(command -v kestrelfix); then
  :
else
  printf '%s: kestrelfix not found beside this script or on the PATH\n' "$program" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrelfix-tree.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# List every file before restoring any, so that no name made by a restore is
# seen.  -P: links are not followed, and -type f passes them over.
: > "$work/list"
for dir in "$@"; do
  case $dir in -*) dir=./$dir ;; esac
  find -P "$dir" -type f ! -name '*.bak' -print0 >> "$work/list" || {
    printf '%s: cannot list <%s>\n' "$program" "$dir" >&2
    exit 2
  }
done
total=$(tr -cd '\000' < "$work/list" | wc -c | tr -d ' ')
: > "$work/results"
echo 0 > "$work/count"
progress=0
[ -t 2 ] && progress=1

# One restore: run kestrelfix, record what it did, and print its messages as
# one block, under a lock, so that parallel restores do not mix their lines.
restore_one='
  file=$1
  out=$("$KF_TOOL" "$file" 2> "$KF_WORK/err.$$")
  status=$?
  err=$(cat "$KF_WORK/err.$$")
  rm -f "$KF_WORK/err.$$"
  if [ "$status" -ne 0 ]; then
    outcome=failed
  elif [ "$out" = "$(printf "\n** File <%s> not encrypted\n" "$file")" ]; then
    outcome=plain
  else
    outcome=restored
  fi
  until mkdir "$KF_WORK/lock" 2> /dev/null; do sleep 0.01 2> /dev/null || sleep 1; done
  echo "$outcome" >> "$KF_WORK/results"
  read -r count < "$KF_WORK/count"
  count=$((count + 1))
  echo "$count" > "$KF_WORK/count"
  [ "$KF_PROGRESS" = 1 ] && printf "\r\033[K" >&2
  printf "%s\n" "$out"
  [ -n "$err" ] && printf "%s\n" "$err" >&2
  [ "$KF_PROGRESS" = 1 ] && printf "%s: %s of %s files" "$KF_NAME" "$count" "$KF_TOTAL" >&2
  rmdir "$KF_WORK/lock"
  exit 0
'
if [ "$total" -gt 0 ]; then
  KF_TOOL=$tool KF_WORK=$work KF_PROGRESS=$progress KF_NAME=$program KF_TOTAL=$total \
    xargs -0 -n 1 -P "$jobs" sh -c "$restore_one" sh < "$work/list"
fi
[ "$progress" = 1 ] && [ "$total" -gt 0 ] && printf '\n' >&2

restored=$(grep -c '^restored$' "$work/results")
plain=$(grep -c '^plain$' "$work/results")
failed=$(grep -c '^failed$' "$work/results")
printf '%s restored, %s not encrypted, %s failed\n' "$restored" "$plain" "$failed"
[ $((restored + plain + failed)) -eq "$total" ] || {
  printf '%s: %s of %s files were not run\n' "$program" $((total - restored - plain - failed)) "$total" >&2
  exit 1
}
[ "$failed" -eq 0 ]
