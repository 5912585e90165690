#!/usr/bin/env bash
# A link that loses 1 % of the packets each way: TCP hides the loss, so a
# stream at 1 M words/s holds with no short packet and every word passes the
# data check; a loss TCP could not hide would show as a short packet or a
# failed check, never as a silent gap. Then the same stream from the
# program's own window, offscreen.
#   tests/net/loss_test.sh [SECONDS] [PERCENT]   default 15 1
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

seconds=${1:-15}
percent=${2:-1}
netlab_up
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
netlab_loss "$percent"
lab_check "a search opens the module and reads its port" lab_client probe
out=$netlab_dir/client.out
status=0
lab_client stream 1000000 "$seconds" >"$out" || status=$?
cat "$out"
counts=$(netlab_counts)
echo "loss: $counts"
lab_check "packets were lost each way" \
  grep -qE 'server: [0-9]+ packets in, [1-9][0-9]* dropped; client: [0-9]+ packets in, [1-9][0-9]* dropped' \
  <<<"$counts"
lab_check "the stream holds: every packet whole and checked" [ "$status" -eq 0 ]
lab_check "no short packet" [ "$(lab_summary "$out" short)" = 0 ]
lab_check "no failed check" [ "$(lab_summary "$out" failed_checks)" = 0 ]
lab_check "no call past its time-out" [ "$(lab_summary "$out" over_time_out)" = 0 ]
window=0
lab_window_stream 1000000 "$seconds" || window=$?
[ "$window" -eq 77 ] || lab_check "the program's window searches and streams over the lossy link" \
  [ "$window" -eq 0 ]
lab_finish
