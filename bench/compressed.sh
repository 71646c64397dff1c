#!/usr/bin/env bash
# Compressed input: veltrano reading each compressed copy of one generated
# input directly, beside the same file decompressed by the format's own tool
# into a pipe (`zcat f | veltrano -`), beside DuckDB reading the compressed
# file itself (gzip and zstd, the formats its CSV reader takes), and beside
# veltrano on the plain file. Every report is checked against the plain
# file's first; then hyperfine times each command, with a warm page cache.
# Writes a Markdown table and prints it.
#
#   bench/compressed.sh [--rows N] [--runs N] [--no-duckdb] [--out FILE]
#
#   --rows N      rows of the default input (752 stations; default 30000000,
#                 419 MB, which compresses to 125-171 MB)
#   --runs N      timed runs of veltrano and the pipes (default 10; DuckDB
#                 gets 3, after one warm-up)
#   --no-duckdb   leave DuckDB out (it takes most of the time)
#   --out FILE    where the table goes (default build-bench/compressed.md)
#
# The copies are made once and kept beside the generated input in
# VELTRANO_BENCH_DATA (default bench/data): gzip -1, gzip -6, zstd -3 in one
# frame, pzstd -3 (frames of a few MiB, decodable side by side), xz -3 -T2
# (blocks decodable side by side) and bzip2 -9. Environment:
# VELTRANO_BENCH_BUILD_DIR (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
rows=30000000
runs=10
duckdb=1
out=
usage() { sed -n '/^#   bench/,/^# The copies/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --rows) rows=${2:?--rows needs a number}; shift ;;
    --runs) runs=${2:?--runs needs a number}; shift ;;
    --no-duckdb) duckdb=0 ;;
    --out) out=${2:?--out needs a file}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "compressed.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
rows=$(printf '%.0f' "$rows")
say() { printf '== %s\n' "$*" >&2; }

say "installing what is missing"
"$root/scripts/deps" hyperfine gzip zstd xz-utils bzip2 time
if [ "$duckdb" = 1 ]; then
  . "$bench/peers.sh"
  install_peers
fi

say "building (Release)"
build=${VELTRANO_BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANO_BENCH=ON -DVELTRANO_TESTS=OFF -DVELTRANO_NATIVE=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target veltrano veltrano-gen >/dev/null
veltrano=$build/bin/veltrano

data=${VELTRANO_BENCH_DATA:-$bench/data}
mkdir -p "$data"
plain=$data/measurements-$rows-rows-752-stations-seed-0.txt
if [ ! -s "$plain" ]; then
  say "generating $plain"
  "$build/bin/veltrano-gen" --output "$plain" --rows "$rows" --seed 0 >&2
fi
# label | file suffix | how it is made (stdin to stdout) | the pipe's decompressor
formats=(
  "gzip -1|-gzip1.gz|gzip -1|zcat"
  "gzip -6|-gzip6.gz|gzip -6|zcat"
  "zstd -3, one frame|-zstd3.zst|zstd -q -3|zstdcat"
  "pzstd -3, 2 threads|-pzstd3.zst|pzstd -q -3 -p 2|zstdcat"
  "xz -3 -T2|-xz3.xz|xz -3 -T2|xzcat"
  "bzip2 -9|-bzip2.bz2|bzip2 -9|bzcat"
)
file_of() { echo "${plain%.txt}$1"; }
for entry in "${formats[@]}"; do
  IFS='|' read -r label suffix make _ <<<"$entry"
  file=$(file_of "$suffix")
  if [ ! -s "$file" ]; then
    say "compressing: $label"
    $make <"$plain" >"$file.part" && mv "$file.part" "$file"
  fi
done

work=$build/compressed
rm -rf "$work"
mkdir -p "$work"
q() { printf '%q' "$1"; }
"$veltrano" "$plain" >"$work/reference.txt"
# check NAME COMMAND: the command's report must be the plain file's.
check() {
  bash -c "$2" >"$work/out.txt" || { say "$1: failed (status $?)"; exit 1; }
  cmp -s "$work/reference.txt" "$work/out.txt" || { say "$1: its report differs from the plain file's"; exit 1; }
}
# time NAME RUNS COMMAND: the median in seconds, and the command's peak RSS.
time_it() {
  local json=$work/$(tr -c 'a-zA-Z0-9\n' '-' <<<"$1").json
  hyperfine --style none --warmup 1 --runs "$2" --export-json "$json" --command-name "$1" "$3" >/dev/null
  /usr/bin/time -f %M -o "$json.mem" bash -c "$3" >/dev/null
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.3f" % sorted(r["times"])[len(r["times"])//2])' "$json"
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$plain" "$data"/*"$rows"-rows-752-stations-seed-0-* >/dev/null
say "plain file"
plain_median=$(time_it plain "$runs" "$(q "$veltrano") $(q "$plain")")
table="| input | bytes | veltrano (s) | pipe (s) | × pipe | DuckDB (s) | × DuckDB |
|---|---:|---:|---:|---:|---:|---:|
| plain text | $(stat -c %s "$plain") | $plain_median | | | | |"
for entry in "${formats[@]}"; do
  IFS='|' read -r label suffix _ unpack <<<"$entry"
  file=$(file_of "$suffix")
  say "$label"
  direct="$(q "$veltrano") $(q "$file")"
  pipe="$unpack $(q "$file") | $(q "$veltrano") -"
  check "$label" "$direct"
  check "$label, pipe" "$pipe"
  d=$(time_it "$label" "$runs" "$direct")
  p=$(time_it "$label, pipe" "$runs" "$pipe")
  k= kx=
  if [ "$duckdb" = 1 ] && [[ $file == *.gz || $file == *.zst ]]; then
    duck="node $(q "$peers/duckdb.js") $(q "$file")"
    node "$bench/check.js" "$work/reference.txt" <(bash -c "$duck") "DuckDB" >/dev/null
    k=$(time_it "$label, DuckDB" 3 "$duck")
    kx=$(awk -v a="$k" -v b="$d" 'BEGIN { printf "%.1f×", a / b }')
  fi
  px=$(awk -v a="$p" -v b="$d" 'BEGIN { printf "%.2f×", a / b }')
  table+="
| $label | $(stat -c %s "$file") | $d | $p | $px | $k | $kx |"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
out=${out:-$work/compressed.md}
{
  echo "Compressed copies of $rows default rows, measured by \`bench/compressed.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'):"
  echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")" --version | head -1);"
  echo "load average $load_before before, $load_after after. Medians of $runs runs (DuckDB 3); × is how many times veltrano's time the other takes."
  echo
  echo "$table"
} >"$out"
cat "$out"
say "written: $out"
