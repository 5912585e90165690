#!/usr/bin/env bash
# The server on the other host killed and started again while a module
# streams at 1 M words/s: the client's calls fail at once with an error
# code, its searches fail while no server is there, and once the server is
# back a search opens the module and the stream runs clean to the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

before=4
away=4
after=6
netlab_up
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
out=$netlab_dir/client.out
netlab_spawn client "$lab_bin/nkm-net-client" stream 1000000 $((before + away + after)) \
  --recover >"$out"
client=$netlab_pid
sleep "$before"
killed_at=$(date +%s.%N)
kill -KILL "$lab_server_pid"
wait "$lab_server_pid" 2>/dev/null || true
sleep "$away"
restarted_at=$(date +%s.%N)
LAB_PORT=$lab_port lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
status=0
wait "$client" || status=$?
cat "$out"

failed=$(lab_first_after "$out" "$killed_at" '^call ')
reopened=$(lab_first_after "$out" "$restarted_at" '^search .*result=0 ')
echo "after the kill: first error in ${failed:-never} s; after the restart: the module opened" \
  "in ${reopened:-never} s"
lab_check "the client's calls fail within a second of the kill" lab_within "$failed" 1
lab_check "with the lost connection's code" grep -q '^call .*result=-7 ' "$out"
lab_check "searches fail while the server is away" grep -q '^search .*result=-5 ' "$out"
lab_check "a search opens the module within 2 s of the restart" lab_within "$reopened" 2
lab_check "without -10" [ "$(lab_summary "$out" busy_opens)" = 0 ]
lab_check "every call returned within its time-out" [ "$(lab_summary "$out" over_time_out)" = 0 ]
lab_check "the stream runs clean to the end" [ "$status" -eq 0 ]
lab_finish
