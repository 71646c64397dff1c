#!/usr/bin/env bash
# Whole-program comparison: veltrano beside the floor (reading the file and
# nothing else), a naive C++ program, an awk one-liner, DuckDB and Polars, on
# generated inputs with a warm page cache. Every tool's report is first
# checked against veltrano's; then hyperfine times each tool and /usr/bin/time
# gives its peak memory (in the checking run). Writes a Markdown table and a
# bar chart, and prints the table.
#
#   bench/compare.sh [--quick] [--rows N] [--wide-rows N] [--portable] [--out DIR]
#
#   --quick        10 million rows per input and fewer runs (about a minute
#                  once everything is installed and built); results go to the
#                  build folder unless --out is given
#   --rows N       rows of the input with the 752 built-in stations
#                  (default 100000000, 1.4 GB; 1e9 for the full billion)
#   --wide-rows N  rows of the input with 10,000 stations, whose rows are
#                  about 3.2 times longer (default: 3/10 of --rows, a file of
#                  about the same size)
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
out=
usage() { sed -n '/^#   bench/,/^# Environment/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --portable) portable=1 ;;
    --rows) rows=${2:?--rows needs a number}; shift ;;
    --wide-rows) wide_rows=${2:?--wide-rows needs a number}; shift ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then
  rows=10000000
fi
# Plain digits, for the names of the cached inputs (1e9 -> 1000000000).
whole() { printf '%.0f' "$1"; }
rows=$(whole "$rows")
wide_rows=$(whole "${wide_rows:-$((rows * 3 / 10 > 0 ? rows * 3 / 10 : 1))}")

say() { printf '== %s\n' "$*" >&2; }

# --- what the comparison needs ----------------------------------------------
say "installing what is missing"
"$root/scripts/deps" hyperfine gawk gnuplot-nox time
command -v node >/dev/null && command -v npm >/dev/null || "$root/scripts/deps" nodejs npm
peers=$bench/peers
if ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.installed-lock.json"; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$peers/package-lock.json" "$peers/node_modules/.installed-lock.json"
fi

say "building (Release, -DVELTRANO_BENCH=ON)"
build=${VELTRANO_BENCH_BUILD_DIR:-$root/build-bench}
configure_and_build() {  # build-dir native-on-off targets...
  local dir=$1 nat=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANO_BENCH=ON -DVELTRANO_TESTS=OFF \
    -DVELTRANO_NATIVE="$nat" >/dev/null
  cmake --build "$dir" --target "$@" >/dev/null
}
configure_and_build "$build" ON veltrano veltrano-gen veltrano-floor veltrano-naive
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
    "$build/tools/gen/veltrano-gen" --output "$path" --rows "$1" --stations "$2" --seed 0 >&2
  fi
  echo "$path"
}
input_rows=("$rows" "$wide_rows")
input_stations=(752 10000)
inputs=("$(input_file "$rows" 752)" "$(input_file "$wide_rows" 10000)")

# --- the tools ----------------------------------------------------------------
# name | command (the input path is appended) | kind: fast tools get more
# runs; slow ones get no separate warm-up, as their checking run just before
# the timing already read the whole file.
q() { printf '%q' "$1"; }
tools=(
  "floor|$(q "$build/bench/veltrano-floor")|fast"
  "veltrano|$(q "$build/src/veltrano")|fast"
)
[ "$portable" = 1 ] && tools+=("veltrano (portable)|$(q "$portable_build/src/veltrano")|fast")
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

load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
awk -v l="${load_before%% *}" 'BEGIN { exit !(l > 1) }' &&
  say "warning: load average $load_before (the build just before counts in it too): other work slows the figures"

for i in "${!inputs[@]}"; do
  file=${inputs[$i]}
  say "${input_rows[$i]} rows, ${input_stations[$i]} stations: $file"
  cat "$file" >/dev/null  # into the page cache
  reference=$work/input$i-veltrano.txt
  for entry in "${tools[@]}"; do
    IFS='|' read -r name command kind <<<"$entry"
    slug=input$i-$(tr -c 'a-zA-Z0-9\n' '-' <<<"$name")
    # The checking run, which also measures the peak memory.
    eval "/usr/bin/time -f %M -o $(q "$work/$slug.mem") $command $(q "$file")" >"$work/$slug.out"
    if [ "$name" = floor ]; then
      count=$(cat "$work/$slug.out")
      check="floor: counted $count rows"
      [ "$count" = "${input_rows[$i]}" ] || check="$check, not the ${input_rows[$i]} generated"
    elif [ "$name" = veltrano ]; then
      cp "$work/$slug.out" "$reference"
      check="veltrano: the reference ($(grep -o '=' "$reference" | wc -l) stations)"
    else
      check=$(node "$bench/check.js" "$reference" "$work/$slug.out" "$name") || {
        echo "$check" >&2
        exit 1
      }
    fi
    say "$check"
    hyperfine -N --style basic --warmup "${warmup[$kind]}" --runs "${runs[$kind]}" \
      --export-json "$work/$slug.json" --command-name "$name" "$command $(q "$file")" >"$work/$slug.log" 2>&1 || {
      cat "$work/$slug.log" >&2
      exit 1
    }
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "${input_rows[$i]}" "${input_stations[$i]}" "$(stat -c %s "$file")" \
      "$name" "$work/$slug.json" "$(tail -1 "$work/$slug.mem")" "$check" >>"$results"
    say "$name: median $(node -e 'console.log(require(process.argv[1]).results[0].median.toFixed(3))' "$work/$slug.json") s"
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
  printf 'flags\t%s\n' "$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt") -ffp-contract=off -march=native (CMake Release, the default VELTRANO_NATIVE=ON)$([ "$portable" = 1 ] && echo '; the portable row is built without -march=native (VELTRANO_NATIVE=OFF: the x86-64 baseline, SSE2 vectors)'); the floor picks AVX2 at run time"
  printf 'peers\tDuckDB %s (@duckdb/node-api %s), nodejs-polars %s, %s, Node.js %s; hyperfine %s\n' \
    "$(node -e 'require(process.argv[1]).DuckDBInstance.create().then(d=>d.connect()).then(c=>c.runAndReadAll("select version()")).then(r=>console.log(r.getRows()[0][0]))' "$peers/node_modules/@duckdb/node-api")" \
    "$(node -p 'require(process.argv[1]).version' "$peers/node_modules/@duckdb/node-api/package.json")" \
    "$(node -p 'require(process.argv[1]).version' "$peers/node_modules/nodejs-polars/package.json")" \
    "$(gawk --version | head -1 | cut -d, -f1)" "$(node --version)" "$(hyperfine --version | cut -d' ' -f2)"
  printf 'load\t%s before timing, %s after (the latter includes the tools timed here)\n' "$load_before" "$load_after"
  printf 'command\t%s\n' "$command_line"
  printf 'runs\tfast tools %s warm-up + %s runs; DuckDB and Polars %s + %s; naive C++ and awk %s + %s\n' \
    "${warmup[fast]}" "${runs[fast]}" "${warmup[peer]}" "${runs[peer]}" "${warmup[slow]}" "${runs[slow]}"
} >"$work/meta.tsv"
node "$bench/tabulate.js" "$results" "$work/meta.tsv" "$out/benchmark.md" "$work/chart.dat"
gnuplot -e "data='$work/chart.dat'; output='$out/benchmark.png'; machine='$(sed -n 's/^chart\t//p' "$work/meta.tsv")'" \
  "$bench/chart.gp"
cat "$out/benchmark.md"
say "written: $out/benchmark.md, $out/benchmark.png"
