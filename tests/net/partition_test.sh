#!/usr/bin/env bash
# A partition of the link while a module streams at 1 M words/s and another
# one is open but idle: every call of the library clients returns within its
# time-out, both sides notice the silent peer within the dead-peer bound (the
# clients' calls fail with -7, the server drops both clients and frees their
# modules), and after the heal a new search opens each module (no -10) and
# the stream runs clean to the end.
#   tests/net/partition_test.sh [CUT_SECONDS [SECONDS_AFTER]]   default 30 15
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

cut_seconds=${1:-30}
before=5
after=${2:-15}
# Keep-alive and user time-out of both sides (5 s), plus a probe interval and
# the scheduling of a loaded machine.
bound=8
rate=1000000

netlab_up
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
client_out=$netlab_dir/client.out
netlab_spawn client "$lab_bin/nkm-net-client" stream "$rate" $((before + cut_seconds + after)) \
  --recover >"$client_out"
client=$netlab_pid
idle_out=$netlab_dir/idle.out
netlab_spawn client "$lab_bin/nkm-net-client" --module 1 idle $((before + cut_seconds + 2)) \
  >"$idle_out"
idle=$netlab_pid

sleep "$before"
cut_at=$(date +%s.%N)
netlab_partition
echo "link cut for $cut_seconds s"
sleep "$cut_seconds"
echo "partition: $(netlab_counts)"
heal_at=$(date +%s.%N)
netlab_heal
echo "link healed"
status=0
wait "$client" || status=$?
idle_status=0
wait "$idle" || idle_status=$?
cat "$client_out"
echo "idle module:"
cat "$idle_out"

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

first_error=$(lab_first_after "$client_out" "$cut_at" '^call ')
lost=$(lab_first_after "$client_out" "$cut_at" '^call .*result=-7 ')
# Both module connections go: the first and the second disconnect after the cut.
dropped=$(server_nth_after "$cut_at" ' disconnected$' 1)
both_dropped=$(server_nth_after "$cut_at" ' disconnected$' 2)
reopened=$(lab_first_after "$client_out" "$heal_at" '^search .*result=0 ')
resumed=$(lab_first_after "$client_out" "$heal_at" '^resumed')
echo "after the cut: first error in ${first_error:-never} s, -7 in ${lost:-never} s," \
  "the server dropped one client in ${dropped:-never} s and both in ${both_dropped:-never} s"
echo "after the heal: the module opened in ${reopened:-never} s, the stream ran again in" \
  "${resumed:-never} s"

lab_check "every call returned within its time-out" [ "$(lab_summary "$client_out" over_time_out)" = 0 ]
lab_check "the client's calls fail with -7 within $bound s of the cut" lab_within "$lost" "$bound"
lab_check "the server drops both silent clients within $bound s" lab_within "$both_dropped" "$bound"
lab_check "whose next call fails at once with -7" grep -q '^call .*NKM7_ReadPort result=-7 .* ms=0$' "$idle_out"
lab_check "and whose module opens again after the heal" [ "$idle_status" -eq 0 ]
lab_check "after the heal the module opens without -10" \
  [ "$(lab_summary "$client_out" busy_opens)" = 0 ]
lab_check "a search opens the module within 5 s of the heal" lab_within "$reopened" 5
lab_check "the stream runs again" lab_within "$resumed" 6
lab_check "and clean to the end" [ "$status" -eq 0 ]
lab_finish
