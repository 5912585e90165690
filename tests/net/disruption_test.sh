#!/usr/bin/env bash
# A disruption on the lab network while a module streams at 1 M words/s, and
# how its client comes through it: the plain library client (nkm-net-client)
# or the program's window, offscreen (nkm7-net-window), on the client host.
#   tests/net/disruption_test.sh CASE [AWAY_SECONDS [SECONDS_AFTER]]
# CASE: partition or restart (the library client), window-partition or
# window-restart (the window). A partition cuts the link both ways for
# AWAY_SECONDS (default 30) and runs SECONDS_AFTER (default 15) after the
# heal; a restart kills the server and starts it again 4 s later on its port.
#
# Whatever the case: every call of the client returns within its time-out and
# fails with a code (the library's -7 for the lost connection; the window's
# log line and its stream stopped); searches while the server is out of reach
# fail with a code; afterwards a search opens the module again (no -10, the
# server has freed it) and the stream runs clean to the end. A partition's
# bound is the dead-peer bound: keep-alive and user time-out of both sides
# (5 s), plus a probe interval and the scheduling of a loaded machine. In the
# library partition a second module is open and idle: the server drops both
# silent clients within that bound, the idle one's next call fails at once
# with -7, and it opens again after the heal.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

# Each case: its client, its disruption, how long the stream runs before,
# during and after it, the line of the client's output that shows the
# failure, and the bounds (in s) on that line, on the search that opens the
# module afterwards and on the stream running again (none: not checked).
case_name=${1:-}
case "$case_name" in
  partition)
    client=library disruption=partition before=5 away=${2:-30} after=${3:-15}
    failure='^call .*result=-7 ' fail_bound=8 open_bound=5 resume_bound=6
    ;;
  restart)
    client=library disruption=restart before=4 away=4 after=6
    failure='^call ' fail_bound=1 open_bound=2 resume_bound=
    ;;
  window-partition)
    client=window disruption=partition before=5 away=${2:-30} after=${3:-15}
    failure='^log .*Принято меньше чем должно быть' fail_bound=8 open_bound=5 resume_bound=6
    ;;
  window-restart)
    client=window disruption=restart before=4 away=4 after=8
    failure='^log ' fail_bound=1 open_bound=2 resume_bound=3
    ;;
  *)
    sed -n '2,10p' "$0" >&2
    exit 2
    ;;
esac
# The lines of each client's output that show a search opening the module
# and the stream running again.
if [ "$client" = library ]; then
  opened='^search .*result=0 ' runs_again='^resumed'
else
  opened='^search .* ok$' runs_again='^resumed '
fi
rate=1000000
seconds=$((before + away + after))

if [ "$client" = window ] && [ ! -x "$lab_bin/nkm7-net-window" ]; then
  echo "disruption_test.sh $case_name: $lab_bin/nkm7-net-window is not built (the program is off); skipped"
  exit 0
fi

# ---- The disruptions: each cuts the client off from the server and ends that.
disrupt_partition() {
  netlab_partition
  echo "link cut for $away s"
}
restore_partition() {
  echo "partition: $(netlab_counts)"
  netlab_heal
  echo "link healed"
}
disrupt_restart() {
  kill -KILL "$lab_server_pid"
  wait "$lab_server_pid" 2>/dev/null || true
  echo "server killed"
}
restore_restart() {
  LAB_PORT=$lab_port lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
  echo "server started again"
}

# ---- The clients: each streams for the whole run into $out.
start_library() {
  netlab_spawn client "$lab_bin/nkm-net-client" stream "$rate" "$seconds" --recover >"$out"
  client_pid=$netlab_pid
  if [ "$disruption" = partition ]; then
    netlab_spawn client "$lab_bin/nkm-net-client" --module 1 idle $((before + away + 2)) \
      >"$idle_out"
    idle_pid=$netlab_pid
  fi
}
start_window() {
  netlab_spawn client env QT_QPA_PLATFORM=offscreen "$lab_bin/nkm7-net-window" "$rate" \
    "$seconds" >"$out" 2>/dev/null
  client_pid=$netlab_pid
}

# Seconds from a time (since the epoch) to the Nth server log line after it
# that matches a pattern; the log's times are UTC times of day.
server_nth_after() {
  local day_seconds
  day_seconds=$(awk -v t="$1" 'BEGIN { printf "%.3f", t % 86400 }')
  awk -v from="$day_seconds" -v pattern="$2" -v n="$3" '
    $0 ~ pattern { split($1, hms, ":"); t = hms[1] * 3600 + hms[2] * 60 + hms[3]
                   if (t >= from && ++seen == n) { printf "%.1f", t - from; exit } }' \
    "$netlab_dir/server.log"
}

# ---- What each client must show besides the failure, the search and the
# stream's end that every case checks.
check_library() {
  local dropped
  lab_check "every call returned within its time-out" [ "$(lab_summary "$out" over_time_out)" = 0 ]
  lab_check "the calls fail with the lost connection's code" grep -q '^call .*result=-7 ' "$out"
  if [ "$disruption" = partition ]; then
    # Both module connections go: the second disconnect after the cut.
    dropped=$(server_nth_after "$cut_at" ' disconnected$' 2)
    echo "the server dropped both clients in ${dropped:-never} s"
    lab_check "the server drops both silent clients within $fail_bound s" \
      lab_within "$dropped" "$fail_bound"
    lab_check "whose next call fails at once with -7" \
      grep -q '^call .*NKM7_ReadPort result=-7 .* ms=0$' "$idle_out"
    lab_check "and whose module opens again after the heal" [ "$idle_status" -eq 0 ]
  else
    lab_check "searches fail while the server is away" grep -q '^search .*result=-5 ' "$out"
  fi
  lab_check "the module opens without -10" [ "$(lab_summary "$out" busy_opens)" = 0 ]
}
check_window() {
  local stopped
  stopped=$(lab_first_after "$out" "$cut_at" '^stopped ')
  echo "the window's stream stopped in ${stopped:-never} s"
  lab_check "its stream stops within $fail_bound s" lab_within "$stopped" "$fail_bound"
  lab_check "its searches while cut off fail with a code in the log" \
    grep -q '^search .*: Ошибка -[0-9]' "$out"
  lab_check "the module opens without -10" bash -c "! grep -q 'Ошибка -10' '$out'"
}

netlab_up
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
out=$netlab_dir/client.out
idle_out=$netlab_dir/idle.out
"start_$client"
sleep "$before"
cut_at=$(date +%s.%N)
"disrupt_$disruption"
sleep "$away"
restored_at=$(date +%s.%N)
"restore_$disruption"
status=0
wait "$client_pid" || status=$?
idle_status=0
[ -z "${idle_pid:-}" ] || wait "$idle_pid" || idle_status=$?
cat "$out"
if [ -n "${idle_pid:-}" ]; then
  echo "idle module:"
  cat "$idle_out"
fi
failed=$(lab_first_after "$out" "$cut_at" "$failure")
reopened=$(lab_first_after "$out" "$restored_at" "$opened")
resumed=$(lab_first_after "$out" "$restored_at" "$runs_again")
echo "after the $disruption: the failure showed in ${failed:-never} s; afterwards the module" \
  "opened in ${reopened:-never} s, the stream ran again in ${resumed:-never} s"
lab_check "the client's failure shows within $fail_bound s" lab_within "$failed" "$fail_bound"
"check_$client"
lab_check "a search opens the module within $open_bound s" lab_within "$reopened" "$open_bound"
if [ -n "$resume_bound" ]; then
  lab_check "the stream runs again within $resume_bound s" lab_within "$resumed" "$resume_bound"
fi
lab_check "and clean to the end" [ "$status" -eq 0 ]
lab_finish
