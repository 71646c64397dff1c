#!/usr/bin/env bash
# Whole-program comparison: veltrano beside the two floors (reading the file
# and nothing else: mapped as veltrano maps it, and read with pread), a naive
# C++ program, an awk one-liner, DuckDB and Polars, on generated inputs with a
# warm page cache in a known state. Each input is copied right before its
# tools run, so that the page cache holds the copy in the folios its writes
# made. The state is checked twice, right after the copy and after the last
# tool: the mapped floor tells how much of its mapping of the copy the
# kernel served with 2 MiB page-table entries, which it does for 2 MiB
# folios; FileHugePages (/proc/meminfo, all files of the machine) is
# reported beside it. Every tool's report is first checked against
# veltrano's; then hyperfine times each tool and /usr/bin/time gives its peak
# memory (in the checking run). Writes a Markdown table and a bar chart, and
# prints the table.
#
#   bench/compare.sh [--quick] [--rows N] [--wide-rows N] [--million-rows N]
#                    [--page-cache STATE] [--portable] [--out DIR]
#
#   --quick        10 million rows per input and fewer runs (a few minutes
#                  per page-cache state once everything is installed and
#                  built); results go to the build folder unless --out is
#                  given
#   --rows N       rows of the input with the 752 built-in stations
#                  (default 100000000, 1.4 GB; 1e9 for the full billion)
#   --wide-rows N  rows of the input with 10,000 stations, whose rows are
#                  about 3.2 times longer (default: 3/10 of --rows, a file of
#                  about the same size)
#   --million-rows N  rows of the input with 1,000,000 stations, whose names
#                  are of 1 to 100 bytes (default: 1/10 of --rows, about
#                  590 MB at the default rows): every row's lookup misses
#                  the caches
#   --page-cache STATE
#                  how the page cache holds each input while it is timed:
#                  large (the default): copied with 2 MiB writes, held in
#                  2 MiB folios, as a cold read of the file leaves it;
#                  small: copied with 64 KiB writes, held in small folios, as
#                  a file written in small pieces is (mapping it costs a TLB
#                  miss per 4 KiB page); both: each input in each state. A
#                  copy is as large as its input (1.4 GB at the default rows),
#                  and one copy at a time is on disk.
#   --portable     also time veltrano built with -DVELTRANO_NATIVE=OFF, the
#                  portable binary of the Debian package
#   --out DIR      where benchmark.md and benchmark.png go (default docs/)
#
# Environment: VELTRANO_BENCH_BUILD_DIR (default build-bench, and
# build-bench-portable for --portable), VELTRANO_BENCH_DATA (default bench/data),
# where the generated inputs are kept between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench

command_line="bench/compare.sh${*:+ $*}"
quick=0
portable=0
rows=100000000
wide_rows=
million_rows=
out=
page_cache=large
usage() { sed -n '/^#   bench/,/^# Environment/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --portable) portable=1 ;;
    --rows) rows=${2:?--rows needs a number}; shift ;;
    --wide-rows) wide_rows=${2:?--wide-rows needs a number}; shift ;;
    --million-rows) million_rows=${2:?--million-rows needs a number}; shift ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    --page-cache) page_cache=${2:?--page-cache needs large, small or both}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then
  rows=10000000
fi
case $page_cache in
  large | small) states=("$page_cache") ;;
  both) states=(large small) ;;
  *) echo "compare.sh: --page-cache takes large, small or both, not '$page_cache'" >&2; exit 2 ;;
esac
# Plain digits, for the names of the cached inputs (1e9 -> 1000000000).
whole() { printf '%.0f' "$1"; }
rows=$(whole "$rows")
wide_rows=$(whole "${wide_rows:-$((rows * 3 / 10 > 0 ? rows * 3 / 10 : 1))}")
million_rows=$(whole "${million_rows:-$((rows / 10 > 0 ? rows / 10 : 1))}")

say() { printf '== %s\n' "$*" >&2; }

# --- what the comparison needs ----------------------------------------------
say "installing what is missing"
"$root/scripts/deps" libbenchmark-dev hyperfine gawk gnuplot-nox time
. "$bench/peers.sh"
install_peers

say "building (Release, -DVELTRANO_BENCH=ON)"
build=${VELTRANO_BENCH_BUILD_DIR:-$root/build-bench}
configure_and_build() {  # build-dir native-on-off targets...
  local dir=$1 nat=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANO_BENCH=ON -DVELTRANO_TESTS=OFF \
    -DVELTRANO_NATIVE="$nat" >/dev/null
  cmake --build "$dir" --target "$@" >/dev/null
}
configure_and_build "$build" ON veltrano veltrano-gen veltrano-floor veltrano-read-floor veltrano-naive
if [ "$portable" = 1 ]; then
  portable_build=${build}-portable
  configure_and_build "$portable_build" OFF veltrano
fi

# --- inputs -----------------------------------------------------------------
data=${VELTRANO_BENCH_DATA:-$bench/data}
mkdir -p "$data"
input_file() {  # rows stations -> path, generated unless already there
  local path=$data/measurements-$1-rows-$2-stations-seed-0.txt
  if [ ! -s "$path" ]; then
    say "generating $path"
    "$build/bin/veltrano-gen" --output "$path" --rows "$1" --stations "$2" --seed 0 >&2
  fi
  echo "$path"
}
input_rows=("$rows" "$wide_rows" "$million_rows")
input_stations=(752 10000 1000000)
inputs=("$(input_file "$rows" 752)" "$(input_file "$wide_rows" 10000)" "$(input_file "$million_rows" 1000000)")

# --- the page-cache state -----------------------------------------------------
# Linux keeps a file's page cache in folios as large as the writes that made
# them (up to 2 MiB) and reads a cold file into large ones. A mapping of small
# folios costs a TLB miss per 4 KiB page, so the state changes the figures of
# every tool that maps the input several times over.
declare -A write_size=([large]=2M [small]=64K)
declare -A state_words=([large]="2 MiB folios (copied with 2 MiB writes)" [small]="small folios (copied with 64 KiB writes)")
huge_kib() { awk '/^FileHugePages:/ { print $2 }' /proc/meminfo; }
# The percentage of FILE that a mapping of it gets in 2 MiB page-table
# entries (not timed; the file is in the page cache already).
pmd_share() {  # file bytes
  "$build/bench/veltrano-floor" --pmd-mapped "$1" |
    awk -v b="$2" 'NR == 2 { printf "%.0f", (b > 0 ? 100 * $1 / b : 0) }'
}
lay_down() {  # source copy state: the copy, on disk and in the page cache
  rm -f "$2"
  # fullblock: every write but the last is of the whole size; nocache: the
  # source leaves the page cache, which then holds the copy alone; fsync:
  # no writeback runs while the tools are timed.
  dd if="$1" of="$2" bs="${write_size[$3]}" iflag=fullblock,nocache conv=fsync status=none
}
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# --- the tools ----------------------------------------------------------------
# name | command (the input path is appended) | kind: fast tools get more
# runs; slow ones get no separate warm-up, as their checking run just before
# the timing already read the whole file.
q() { printf '%q' "$1"; }
tools=(
  "mapped floor|$(q "$build/bench/veltrano-floor")|fast"
  "read floor|$(q "$build/bench/veltrano-read-floor")|fast"
  "veltrano|$(q "$build/bin/veltrano")|fast"
)
[ "$portable" = 1 ] && tools+=("veltrano (portable)|$(q "$portable_build/bin/veltrano")|fast")
tools+=(
  "DuckDB|node $(q "$peers/duckdb.js")|peer"
  "Polars|node $(q "$peers/polars.js")|peer"
  "naive C++|$(q "$build/bench/veltrano-naive")|slow"
  "awk|$(q "$bench/awk.sh")|slow"
)
if [ "$quick" = 1 ]; then
  declare -A warmup=([fast]=2 [peer]=1 [slow]=0) runs=([fast]=5 [peer]=2 [slow]=2)
else
  declare -A warmup=([fast]=3 [peer]=1 [slow]=0) runs=([fast]=20 [peer]=5 [slow]=5)
fi

work=$build/compare$([ "$quick" = 1 ] && echo -quick || true)
rm -rf "$work"
mkdir -p "$work"
results=$work/results.tsv
: >"$results"
page_cache_meta=$work/page-cache.tsv
: >"$page_cache_meta"
copy=
trap 'rm -f "$copy"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
awk -v l="${load_before%% *}" 'BEGIN { exit !(l > 1) }' &&
  say "warning: load average $load_before (the build just before counts in it too): other work slows the figures"

for i in "${!inputs[@]}"; do
  source_file=${inputs[$i]}
  bytes=$(stat -c %s "$source_file")
  for state in "${states[@]}"; do
    say "${input_rows[$i]} rows, ${input_stations[$i]} stations, page cache in ${state_words[$state]}: $source_file"
    copy=$work/input$i-$state.txt
    huge_before=$(huge_kib)
    lay_down "$source_file" "$copy" "$state"
    huge_laid=$(huge_kib)
    share_laid=$(pmd_share "$copy" "$bytes")
    say "FileHugePages (all files) $(mib "$huge_before") MiB before the copy, $(mib "$huge_laid") MiB after;" \
      "${share_laid}% of the copy mapped with 2 MiB page-table entries"
    if { [ "$state" = large ] && [ "$share_laid" -lt 90 ]; } || { [ "$state" = small ] && [ "$share_laid" -gt 10 ]; }; then
      say "warning: the copy is not in the page-cache state asked for (memory short or fragmented, or no large folios on this file system)"
    fi
    reference=$work/input$i-$state-veltrano.txt
    for entry in "${tools[@]}"; do
      IFS='|' read -r name command kind <<<"$entry"
      slug=input$i-$state-$(tr -c 'a-zA-Z0-9\n' '-' <<<"$name")
      # The checking run, which also measures the peak memory.
      eval "/usr/bin/time -f %M -o $(q "$work/$slug.mem") $command $(q "$copy")" >"$work/$slug.out"
      case $name in
        *floor)
          count=$(cat "$work/$slug.out")
          check="$name: counted $count rows"
          [ "$count" = "${input_rows[$i]}" ] || check="$check, not the ${input_rows[$i]} generated"
          ;;
        veltrano)
          cp "$work/$slug.out" "$reference"
          check="veltrano: the reference ($(grep -o '=' "$reference" | wc -l) stations)"
          ;;
        *)
          check=$(node "$bench/check.js" "$reference" "$work/$slug.out" "$name") || {
            echo "$check" >&2
            exit 1
          }
          ;;
      esac
      say "$check"
      hyperfine -N --style basic --warmup "${warmup[$kind]}" --runs "${runs[$kind]}" \
        --export-json "$work/$slug.json" --command-name "$name" "$command $(q "$copy")" >"$work/$slug.log" 2>&1 || {
        cat "$work/$slug.log" >&2
        exit 1
      }
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$state" "${input_rows[$i]}" "${input_stations[$i]}" "$bytes" \
        "$name" "$work/$slug.json" "$(tail -1 "$work/$slug.mem")" "$check" >>"$results"
      say "$name: median $(node -e 'console.log(require(process.argv[1]).results[0].median.toFixed(3))' "$work/$slug.json") s"
    done
    huge_after=$(huge_kib)
    share_after=$(pmd_share "$copy" "$bytes")
    say "after the last tool: FileHugePages (all files) $(mib "$huge_after") MiB;" \
      "${share_after}% of the copy mapped with 2 MiB page-table entries"
    printf 'huge pages %s %s\t%s %s %s %s %s\n' "$i" "$state" "$huge_before" "$huge_laid" "$huge_after" \
      "$share_laid" "$share_after" >>"$page_cache_meta"
    rm -f "$copy"
  done
done
load_after=$(load)

# --- the report ---------------------------------------------------------------
out=${out:-$([ "$quick" = 1 ] && echo "$work" || echo "$root/docs")}
mkdir -p "$out"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
memory_gib=$(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo)
{
  printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'machine\t%s cores (%s), %s GiB memory, %s, Linux %s\n' "$(nproc)" \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" \
    "$memory_gib" "$(. /etc/os-release && echo "$PRETTY_NAME")" "$(uname -r)"
  printf 'compiler\t%s\n' "$("$compiler" --version | head -1)"
  printf 'chart\t%s cores, %s GiB, %s %s -O3, %s\n' "$(nproc)" "$memory_gib" \
    "$("$compiler" --version | grep -q clang && echo clang || echo GCC)" "$("$compiler" -dumpfullversion)" "$(date -u +%Y-%m-%d)"
  printf 'flags\t%s\n' "$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt") -ffp-contract=off -march=native (CMake Release, the default VELTRANO_NATIVE=ON)$([ "$portable" = 1 ] && echo '; the portable row is built without -march=native (VELTRANO_NATIVE=OFF: x86-64 baseline code, with the scanner also built for x86-64-v3 and x86-64-v4 and the widest the processor supports chosen at run time)'); the floors pick AVX2 at run time"
  printf 'peers\tDuckDB %s (@duckdb/node-api %s), nodejs-polars %s, %s, Node.js %s; hyperfine %s\n' \
    "$(node -e 'require(process.argv[1]).DuckDBInstance.create().then(d=>d.connect()).then(c=>c.runAndReadAll("select version()")).then(r=>console.log(r.getRows()[0][0]))' "$peers/node_modules/@duckdb/node-api")" \
    "$(node -p 'require(process.argv[1]).version' "$peers/node_modules/@duckdb/node-api/package.json")" \
    "$(node -p 'require(process.argv[1]).version' "$peers/node_modules/nodejs-polars/package.json")" \
    "$(gawk --version | head -1 | cut -d, -f1)" "$(node --version)" "$(hyperfine --version | cut -d' ' -f2)"
  printf 'load\t%s before timing, %s after (the latter includes the tools timed here)\n' "$load_before" "$load_after"
  printf 'command\t%s\n' "$command_line"
  printf 'page cache\t%s\n' "${states[*]}"
  cat "$page_cache_meta"
  printf 'runs\tfast tools %s warm-up + %s runs; DuckDB and Polars %s + %s; naive C++ and awk %s + %s\n' \
    "${warmup[fast]}" "${runs[fast]}" "${warmup[peer]}" "${runs[peer]}" "${warmup[slow]}" "${runs[slow]}"
} >"$work/meta.tsv"
node "$bench/tabulate.js" "$results" "$work/meta.tsv" "$out/benchmark.md" "$work/chart.dat"
gnuplot -e "data='$work/chart.dat'; output='$out/benchmark.png'; machine='$(sed -n 's/^chart\t//p' "$work/meta.tsv")'" \
  "$bench/chart.gp"
cat "$out/benchmark.md"
say "written: $out/benchmark.md, $out/benchmark.png"
