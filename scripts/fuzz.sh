#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan on, the whole library
# instrumented) and runs them, each from a scratch copy of its checked-in corpus so that the
# tree stays as committed. Installs Debian's clang and its runtime (libFuzzer) when missing.
#   scripts/fuzz.sh [target] [seconds]    target: e.g. json_any (default: every target in turn)
#                                         seconds: per target (default 300)
# New inputs found worth keeping land in build/fuzz/corpus/<target>; a crash leaves its input in
# build/fuzz/findings/<target> and makes the script fail.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-300}
"$top/scripts/setup.sh"

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  sudo_ apt-get update -qq
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

targets=()
if [ "$target" = all ]; then
  for f in "$top"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
else
  [ -f "$top/fuzz/${target}_fuzz.cpp" ] || { echo "fuzz: no target $target" >&2; exit 2; }
  targets=("$target")
fi

build="$top/build/fuzz"
cmake -S "$top" -B "$build" -DVEXO_DEPS_DIR="${VEXO_DEPS:-$top/build/deps}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF >/dev/null
# GCC's LTO plugin, which reads the open62541 archive at link time, calls back into gcc.
export COLLECT_GCC=gcc COLLECT_GCC_OPTIONS="'-O2' '-fPIC'"
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-3}" --target "${targets[@]/%/_fuzz}"

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  cp -n "$top/fuzz/corpus/${t}_fuzz/"* "$work/" 2>/dev/null || true
  echo "== fuzz $t for ${seconds}s"
  if ! (cd "$findings" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=2048 -max_len=16384 \
        "$work" 2>&1 | tee "$build/$t.log" | grep -E "^(#[0-9]+.*(DONE|pulse)|stat::|==[0-9]+==ERROR|SUMMARY)"); then
    :
  fi
  if grep -qE "==[0-9]+==ERROR|runtime error|property failed|deadly signal" "$build/$t.log"; then
    echo "fuzz: $t FOUND A FAULT; see $build/$t.log and $findings" >&2
    status=1
  fi
done
exit $status
