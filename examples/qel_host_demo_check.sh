#!/bin/sh
# The demo's ctest: runs qel_host_demo as a daemon twice, each time in a folder of its own under
# FOLDER, and checks what it did and what its clean stop left behind.
#   Usage: qel_host_demo_check.sh PROGRAM FOLDER
# "self": the daemon must end by itself with 0 after its child printed the uploaded greeting and
# the host deleted it, having published on its Storm broker. "sigterm": SIGTERM, sent once its
# publisher is registered, must stop it cleanly with 0 while it publishes. After either stop no
# line of the log (the child's included) may report a failed check, and the VM table must be one
# checkpointed file, with no write-ahead log or index beside it. The program is copied into each
# folder, so that its log folder ("log" beside the executable) holds that run's lines only.
#
# A run ends by itself within about 40 s even when the child never reports (under a sanitizer on
# a machine with every processor busy a good run takes 10-30 s, most of it waiting for a processor
# to start the two processes); the timeout stops a run that still has not ended with SIGTERM, the
# daemon's clean stop, so that what it printed is shown instead of a bare time-out.
set -u
program=$1
top=$2

fail() {
  echo "qel_host_demo_check ($run): $*"
  exit 1
}

# Makes the folder of run $run, copies the program into it and starts it there in the background
# ($pid: the timeout wrapper, which passes SIGTERM on).
start_daemon() {
  dir=$top/$run
  rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || fail "cannot make $dir"
  cp "$program" ./qel_host_demo || fail "cannot copy $program"
  timeout -k 10 100 ./qel_host_demo daemon >out.txt 2>&1 &
  pid=$!
}

# What every clean stop must leave: exit 0, a log without failed checks, the VM table alone.
check_stop() {
  cat out.txt
  [ "$code" = 0 ] || fail "exit code $code"
  ls log/*.log >/dev/null 2>&1 || fail "no log file in $dir/log"
  if grep -h 'assertion failed' log/*.log; then
    fail "failed checks in the log (above)"
  fi
  [ -f qel_host_demo.db ] || fail "no VM table qel_host_demo.db"
  for left in qel_host_demo.db-wal qel_host_demo.db-shm; do
    if [ -e "$left" ]; then fail "$left left beside the VM table"; fi
  done
  echo "qel_host_demo_check ($run): ok"
}

run=self
start_daemon
wait "$pid"
code=$?
grep -q '^greeter1 (pid .*): hello from the daemon$' out.txt || { cat out.txt; fail "no greeting from the child"; }
grep -q 'uploadVM greeter1 -> reply code 1 (its body.s length), result 0' out.txt || { cat out.txt; fail "no upload reply"; }
grep -q 'deleteVM greeter1 -> reply code 1 (its body.s length), result 0' out.txt || { cat out.txt; fail "no delete reply"; }
grep -q '^daemon: published [1-9][0-9]* messages on Storm, releasing the publisher$' out.txt ||
  { cat out.txt; fail "nothing published on Storm"; }
check_stop

run=sigterm
start_daemon
waited=0
# Up to 60 s for the registration; a daemon that ended meanwhile is checked as it is.
until grep -q '^daemon: publisher registered with the broker$' out.txt; do
  kill -0 "$pid" 2>/dev/null || break
  [ "$waited" -lt 600 ] || break
  waited=$((waited + 1))
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
code=$?
check_stop
