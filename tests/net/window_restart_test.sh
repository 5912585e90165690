#!/usr/bin/env bash
# The program's window, offscreen on the client host, streaming at 1 M
# words/s while the server on the other host is killed and started again:
# its log shows the stream's failure at once and the stream stops; the
# searches while no server is there fail with a code in the log; once the
# server is back a search opens the module (no -10) and the stream runs
# clean to the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

if [ ! -x "$lab_bin/nkm7-net-window" ]; then
  echo "window_restart_test.sh: $lab_bin/nkm7-net-window is not built (the program is off); skipped"
  exit 0
fi
before=4
away=4
after=8

netlab_up
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
out=$netlab_dir/window.out
netlab_spawn client env QT_QPA_PLATFORM=offscreen "$lab_bin/nkm7-net-window" 1000000 \
  $((before + away + after)) >"$out" 2>/dev/null
window=$netlab_pid
sleep "$before"
killed_at=$(date +%s.%N)
kill -KILL "$lab_server_pid"
wait "$lab_server_pid" 2>/dev/null || true
echo "server killed"
sleep "$away"
restarted_at=$(date +%s.%N)
LAB_PORT=$lab_port lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "server started again"
status=0
wait "$window" || status=$?
cat "$out"

failed=$(lab_first_after "$out" "$killed_at" '^log ')
stopped=$(lab_first_after "$out" "$killed_at" '^stopped ')
reopened=$(lab_first_after "$out" "$restarted_at" '^search .* ok$')
resumed=$(lab_first_after "$out" "$restarted_at" '^resumed ')
echo "after the kill: the first error line in ${failed:-never} s, the stream stopped in" \
  "${stopped:-never} s; after the restart: the module opened in ${reopened:-never} s, the" \
  "stream ran again in ${resumed:-never} s"
lab_check "the window logs the failure within a second of the kill" lab_within "$failed" 1
lab_check "and its stream stops" lab_within "$stopped" 1
lab_check "its searches while the server is away fail with a code in the log" \
  grep -q '^search .*: Ошибка -[0-9]' "$out"
lab_check "after the restart a search opens the module within 2 s" lab_within "$reopened" 2
lab_check "without -10" bash -c "! grep -q 'Ошибка -10' '$out'"
lab_check "the stream runs again" lab_within "$resumed" 3
lab_check "and clean to the end" [ "$status" -eq 0 ]
lab_finish
