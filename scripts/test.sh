#!/usr/bin/env bash
# Installs what is missing, builds libvexo and runs every test: the plain suite, the
# AddressSanitizer+UndefinedBehaviorSanitizer suite and the ThreadSanitizer suite of the
# threading and hub tests.  Usage: scripts/test.sh [plain|asan|tsan]...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(plain asan tsan)

run_suite() {
  local suite=$1 dir="$top/build/$1" opts=()
  case $suite in
    plain) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan)  opts=(-DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON) ;;
    tsan)  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON) ;;
    *) echo "unknown suite $suite" >&2; exit 2 ;;
  esac
  echo "== $suite: build"
  cmake -S "$top" -B "$dir" -DVEXO_DEPS_DIR="${VEXO_DEPS:-$top/build/deps}" "${opts[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $suite: test"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
  # A test skipped for want of what it needs said why in its output.
  grep -h '^vexo_netns_run:' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
}
for s in "${suites[@]}"; do run_suite "$s"; done
echo "== all suites passed: ${suites[*]}"
