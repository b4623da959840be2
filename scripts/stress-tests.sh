#!/usr/bin/env bash
# Runs one suite's tests again and again while every processor is kept busy, and reports each
# test that ever failed, with the round, the load average and the time. Exits non-zero when any
# test failed.
#   Usage: scripts/stress-tests.sh [plain|asan|tsan] [rounds] [ctest options...]
#   e.g.   scripts/stress-tests.sh asan 3 -R 'qel_timer|qdp_storm'
# The suite is built as scripts/test.sh builds it, in the same build/<suite> folder. The load is
# stress-ng on every processor (installed when missing), or a busy loop per processor where it
# cannot be had. Each round's ctest output is kept in build/<suite>/stress/round-<n>.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suite=${1:-plain}
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
ctest_args=("$@")
case $rounds in '' | *[!0-9]*) echo "rounds must be a number: $rounds" >&2; exit 2 ;; esac

case $suite in
  plain) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)  opts=(-DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON) ;;
  tsan)  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON) ;;
  *) echo "unknown suite $suite" >&2; exit 2 ;;
esac

"$top/scripts/setup.sh"
sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
if ! dpkg-query -W -f='${Status}' stress-ng 2>/dev/null | grep -q "install ok installed"; then
  echo "stress: installing stress-ng"
  { sudo_ apt-get update -qq &&
    sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends stress-ng; } ||
    echo "stress: stress-ng could not be installed; busy loops will load the processors"
fi

jobs=$(nproc)
dir="$top/build/$suite"
echo "== $suite: build"
cmake -S "$top" -B "$dir" -DVEXO_DEPS_DIR="${VEXO_DEPS:-$top/build/deps}" "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"

load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
if command -v stress-ng >/dev/null; then
  stress-ng --cpu "$jobs" --quiet &
  load_pids+=($!)
  load_what="stress-ng --cpu $jobs"
else
  for _ in $(seq "$jobs"); do
    bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
  load_what="$jobs busy loops"
fi
echo "== $suite: $rounds rounds under $load_what"

mkdir -p "$dir/stress"
declare -A failed_in=()
started=$SECONDS
for round in $(seq "$rounds"); do
  log="$dir/stress/round-$round.log"
  t0=$SECONDS
  rc=0
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 "${ctest_args[@]}") >"$log" 2>&1 || rc=$?
  failed=()
  if [ "$rc" != 0 ] && [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    mapfile -t failed < <(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log")
  fi
  [ "$rc" = 0 ] || [ ${#failed[@]} -gt 0 ] || failed=("(ctest itself, exit $rc)")
  for t in "${failed[@]}"; do failed_in[$t]="${failed_in[$t]:-}${failed_in[$t]:+,}$round"; done
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
  printf 'round %d/%d: %ds, load average %s: %s%s\n' "$round" "$rounds" $((SECONDS - t0)) \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$summary" "${failed[*]:+ (failed: ${failed[*]})}"
done
stop_load

echo "== $suite: $rounds rounds in $((SECONDS - started))s; logs in $dir/stress/"
if [ ${#failed_in[@]} -eq 0 ]; then
  echo "== no test failed"
  exit 0
fi
for t in "${!failed_in[@]}"; do echo "FAILED $t in rounds ${failed_in[$t]}"; done | sort
exit 1
