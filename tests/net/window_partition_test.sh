#!/usr/bin/env bash
# The program's window, offscreen on the client host, streaming at 1 M
# words/s through a partition of the link: its log shows the short packet
# within the dead-peer bound and the stream stops (nothing waits longer);
# the searches during the cut fail with a code in the log; after the heal a
# search opens the module again (no -10) and the stream runs clean to the end.
#   tests/net/window_partition_test.sh [CUT_SECONDS [SECONDS_AFTER]]   default 30 15
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

if [ ! -x "$lab_bin/nkm7-net-window" ]; then
  echo "window_partition_test.sh: $lab_bin/nkm7-net-window is not built (the program is off); skipped"
  exit 0
fi
cut_seconds=${1:-30}
after=${2:-15}
before=5
bound=8

netlab_up
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
out=$netlab_dir/window.out
netlab_spawn client env QT_QPA_PLATFORM=offscreen "$lab_bin/nkm7-net-window" 1000000 \
  $((before + cut_seconds + after)) >"$out" 2>/dev/null
window=$netlab_pid
sleep "$before"
cut_at=$(date +%s.%N)
netlab_partition
echo "link cut for $cut_seconds s"
sleep "$cut_seconds"
heal_at=$(date +%s.%N)
netlab_heal
echo "link healed"
status=0
wait "$window" || status=$?
cat "$out"

short=$(lab_first_after "$out" "$cut_at" '^log .*Принято меньше чем должно быть')
stopped=$(lab_first_after "$out" "$cut_at" '^stopped ')
reopened=$(lab_first_after "$out" "$heal_at" '^search .* ok$')
resumed=$(lab_first_after "$out" "$heal_at" '^resumed ')
echo "after the cut: the short packet logged in ${short:-never} s, the stream stopped in" \
  "${stopped:-never} s; after the heal: the module opened in ${reopened:-never} s, the" \
  "stream ran again in ${resumed:-never} s"
lab_check "the window logs the short packet within $bound s of the cut" lab_within "$short" "$bound"
lab_check "and its stream stops" lab_within "$stopped" "$bound"
lab_check "its searches during the cut fail with a code in the log" \
  grep -q '^search .*: Ошибка -[0-9]' "$out"
lab_check "after the heal a search opens the module within 5 s" lab_within "$reopened" 5
lab_check "without -10" bash -c "! grep -q 'Ошибка -10' '$out'"
lab_check "the stream runs again" lab_within "$resumed" 6
lab_check "and clean to the end" [ "$status" -eq 0 ]
lab_finish
