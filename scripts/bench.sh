#!/usr/bin/env bash
# Installs the benchmark peers, builds the benchmarks (Release), runs each one and prints, for
# every library case paired with a peer's case, the ratio library speed / peer speed (above 1:
# the library is faster) as the median and the range over the repetitions. Every program runs on
# the heap a user's program has (glibc's defaults); where a case reports page faults per MiB
# moved, both sides' medians are printed too.
#
# Usage: scripts/bench.sh [--full] [--settled] [benchmark-name-glob]
#   --full             every case of every program (every Storm size and shape), each measured
#                      for the programs' own minimum time, the HTTP servers under wrk for 10 s;
#                      without it most cases are measured for 0.1 s a repetition (unless they set
#                      their own; the TCP and TLS cases keep 0.5 s), wrk runs 3 s
#                      (VEXO_HTTP_BENCH_SECONDS) and the Storm benchmark runs its representative
#                      cases, so that a whole run takes under a quarter of an hour on two
#                      processors
#   --settled          also runs every program with the heap settled for both sides (trimming off,
#                      blocks up to 32 MiB from the heap: bench/bench_common.cpp) and prints those
#                      ratios beside the default heap's
#   BENCH_REPS=5       repetitions of every case, interleaved at random with the other cases
#                      (each program also warms each case up: bench/bench_common.cpp)
#   BENCH_CPUS=6,7     run the programs under taskset -c on these processors
#   BENCH_NO_BUILD=1   use the programs already built
#   BENCH_ARGS=...     more arguments for every program (e.g. --benchmark_filter=Bulk); they come
#                      after the script's own, so a filter here replaces the quick run's
#
# Pairs: the table below names, per program, a library case and the peer case it is measured
# against (the benchmark names before the first '/'); each run of the library case is paired
# with the run of the peer case with the same arguments and the same repetition index, and the
# ratio is the peer's time per iteration over the library's (for a case with a req_per_s
# counter, the library's rate over the peer's). A program without a line here has
# no peer; its console output is printed as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/bench"
full=
heaps=(default)
while [ $# -gt 0 ]; do
  case $1 in
    --full) full=1 ;;
    --settled) heaps=(default settled) ;;
    --) shift; break ;;
    -*) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  "$top/scripts/setup.sh" bench
  # The HTTP, hub and Storm benchmarks start their peers through the tests' helpers, so the
  # tests are configured too; only the benchmarks are built.
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVEXO_BENCH=ON -DVEXO_TESTS=ON \
    -DVEXO_DEPS_DIR="${VEXO_DEPS:-$top/build/deps}" >/dev/null
  targets=()
  for src in "$top"/bench/*_bench.cpp; do targets+=(--target "$(basename "$src" .cpp)"); done
  cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
fi

pairs=$(cat <<'EOF'
any_bench         BM_Build_Any_Real        BM_Build_Json_Real
any_bench         BM_Build_Any_Double      BM_Build_Json_Double
any_bench         BM_Build_Any_String      BM_Build_Json_String
any_bench         BM_Copy_Any_Real         BM_Copy_Json_Double
any_bench         BM_Copy_Any_String       BM_Copy_Json_String
any_bench         BM_Copy_Any_Dict         BM_Copy_Json_Dict
any_bench         BM_Compare_Any_String    BM_Compare_Json_String
any_bench         BM_Compare_Any_Double    BM_Compare_Json_Double
any_bench         BM_DictInsert_Any        BM_DictInsert_Json
encode_bench      BM_qel_to_hex            BM_openssl_buf2hexstr
encode_bench      BM_qel_base64_encode     BM_EVP_EncodeBlock
http_bench        BM_QelHead               BM_HttpParserFields
http_bench        BM_QelHelloWorld         BM_NginxHelloWorld
log_bench         BM_qlg_line              BM_spdlog_line
log_bench         BM_qlg_filtered          BM_spdlog_filtered
mat_bench         BM_qel_mat_mul           BM_eigen_mul
mat_bench         BM_qel_mat_inv           BM_eigen_inverse
mat_bench         BM_qel_mat_expm          BM_eigen_exp
mem_bench         BM_Triple                BM_Malloc72
mem_bench         BM_BlockPoolSized        BM_MallocBlock
qdb_bench         BM_Upsert_Facade         BM_Upsert_Raw
qdb_bench         BM_ReadAll1000_Facade    BM_ReadAll1000_Raw
qdb_bench         BM_Delete_Facade         BM_Delete_Raw
qdb_bench         BM_VmUpsert_Facade       BM_VmUpsert_Raw
qdb_bench         BM_VmReadAll1000_Facade  BM_VmReadAll1000_Raw
qdb_bench         BM_VmDelete_Facade       BM_VmDelete_Raw
qdp_stream_bench  BM_QdpStreamOnRead       BM_MsgpackUnpacker
qds_bench         BM_qds_encode_integers   BM_msgpack_encode_integers
qds_bench         BM_qds_decode_integers   BM_msgpack_decode_integers
qds_bench         BM_qds_encode_strings    BM_msgpack_encode_strings
qds_bench         BM_qds_decode_strings    BM_msgpack_decode_strings
qds_bench         BM_qds_encode_doubles    BM_msgpack_encode_doubles
qds_bench         BM_qds_decode_doubles    BM_msgpack_decode_doubles
qds_bench         BM_qds_encode_string_vector BM_msgpack_encode_string_vector
qds_bench         BM_qds_decode_string_vector BM_msgpack_decode_string_vector
qds_bench         BM_qds_encode_record_sparse BM_msgpack_encode_record_sparse
qds_bench         BM_qds_decode_record_sparse BM_msgpack_decode_record_sparse
qds_bench         BM_qds_encode_record_full BM_msgpack_encode_record_full
qds_bench         BM_qds_decode_record_full BM_msgpack_decode_record_full
qds_bench         BM_qds_encode_qvm        BM_msgpack_encode_qvm
qds_bench         BM_qds_decode_qvm        BM_msgpack_decode_qvm
qds_bench         BM_qds_encode_publish    BM_msgpack_encode_publish
qds_bench         BM_qds_decode_publish    BM_msgpack_decode_publish
qvm_bench         BM_QvmEchoTcp            BM_RawPingPongTcp
qvm_bench         BM_QvmEchoPipe           BM_RawPingPongLocal
qvm_bench         BM_QvmOneWayCalls        BM_QvmAnsweredCalls
qvm_bench         BM_QvmTenthOneWayCalls   BM_QvmAnsweredCalls
reactor_bench     BM_ReactorUnwaited       BM_AsioIoContextPost
reactor_bench     BM_ReactorWaitedRoundTrip BM_AsioIoContextRoundTrip
reactor_bench     BM_Reactor1000RepeatingTimers BM_Asio1000RepeatingTimers
storm_bench       BM_Storm                 BM_MosquittoThin
storm_bench       BM_StormClient           BM_Mosquitto
storm_bench       BM_StormClientPublish    BM_MosquittoPublish
task_bench        BM_QueueUnwaited         BM_AsioStrandPost
task_bench        BM_QueueWaitedRoundTrip  BM_AsioStrandRoundTrip
task_bench        BM_SchedulerPerform      BM_AsioThreadPoolPost
tcp_bench         BM_QelEcho64             BM_AsioEcho64
tcp_bench         BM_QelBulk1MiB           BM_AsioBulk1MiB
tcp_bench         BM_QelAccept             BM_AsioAccept
tls_bench         BM_QelTlsBulk1MiB        BM_AsioTlsBulk1MiB
tls_bench         BM_QelTlsHandshake       BM_AsioTlsHandshake
vmhost_bench      BM_NewVmUntilDescriptor  BM_PosixSpawnUntilConnected
vmhost_bench      BM_HostPing              BM_RawUnixPingPong
xml_bench         BM_qxml_parse_nodes      BM_pugixml_load
EOF
)

# The quick run's arguments, per program; the others get "* ". Storm runs its four kinds at 1->1
# and 10->10 with 256 B and 10->10 with 64 KiB, and one publish-call case per thread count.
quick=$(cat <<'EOF'
* --benchmark_min_time=0.1
storm_bench --benchmark_min_time=0.1 --benchmark_filter=^BM_(Storm|MosquittoThin|StormClient|Mosquitto)/pubs:(1/subs:1/bytes:256|10/subs:10/bytes:(256|65536))/|^BM_(StormClient|Mosquitto)Publish/threads:[14]/bytes:16/
tcp_bench --benchmark_min_time=0.5
tls_bench --benchmark_min_time=0.5
EOF
)
[ -z "$full" ] && export VEXO_HTTP_BENCH_SECONDS="${VEXO_HTTP_BENCH_SECONDS:-3}"

pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
out=$(mktemp -d /tmp/vexo_bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
for b in "$dir"/bench/*_bench; do
  name=$(basename "$b")
  case $name in ${1:-*}) ;; *) continue ;; esac
  own=()
  if [ -z "$full" ]; then
    line=$(grep "^$name " <<<"$quick" || grep "^\* " <<<"$quick")
    read -r -a own <<<"${line#* }"
  fi
  for heap in "${heaps[@]}"; do
    echo "== $name, $heap heap (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    "${pin[@]}" "$b" --vexo_heap="$heap" --benchmark_repetitions="${BENCH_REPS:-5}" "${own[@]}" \
      --benchmark_out="$out/$name.$heap.json" --benchmark_out_format=json ${BENCH_ARGS:-} \
      >"$out/$name.$heap.txt" 2>&1 || true
    if ! grep -q "^$name " <<<"$pairs"; then
      cat "$out/$name.$heap.txt"
    else
      grep -i "error" "$out/$name.$heap.txt" | head -3 || true
    fi
  done
  grep -q "^$name " <<<"$pairs" || continue
  grep "^$name " <<<"$pairs" | python3 -c '
import json, os, statistics, sys
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

def load(path):
    runs, faults = {}, {}
    try:
        records = json.load(open(path)).get("benchmarks", [])
    except (OSError, ValueError):
        return runs, faults
    for r in records:
        if r.get("run_type") != "iteration" or r.get("error_occurred"):
            continue
        base, _, rest = r["run_name"].partition("/")
        key = (base, rest)
        # A case that reports a rate (requests per second from wrk) is judged by it: its time is fixed.
        t = 1.0 / r["req_per_s"] if r.get("req_per_s", 0) > 0 else r["real_time"] * scale[r.get("time_unit", "ns")]
        runs.setdefault(key, {})[r.get("repetition_index", 0)] = t
        if "faults_per_MiB" in r:
            faults.setdefault(key, []).append(r["faults_per_MiB"])
    return runs, faults

def ratio(runs, lib_key, peer_key):
    if lib_key not in runs or peer_key not in runs:
        return None
    times, other = runs[lib_key], runs[peer_key]
    ratios = sorted(other[i] / times[i] for i in times if i in other and times[i] > 0)
    if not ratios:
        return None
    return "%6.2fx (%.2f-%.2f, %d runs)" % (statistics.median(ratios), ratios[0], ratios[-1], len(ratios))

heaps = sys.argv[2:]
data = {h: load(sys.argv[1] + "." + h + ".json") for h in heaps}
for line in sys.stdin:
    _, lib, peer = line.split()
    for base, rest in sorted({k for h in heaps for k in data[h][0] if k[0] == lib}):
        lib_key, peer_key = (base, rest), (peer, rest)
        cols = []
        for h in heaps:
            runs, faults = data[h]
            r = ratio(runs, lib_key, peer_key)
            if r is None:
                continue
            col = "%s heap %s" % (h, r)
            if lib_key in faults and peer_key in faults:
                col += ", faults/MiB %.2f vs %.2f" % (statistics.median(faults[lib_key]),
                                                     statistics.median(faults[peer_key]))
            cols.append(col)
        if cols:
            print("  %-60s vs %-28s %s" % (lib + ("/" + rest if rest else ""), peer, "   ".join(cols)))
' "$out/$name" "${heaps[@]}"
done
