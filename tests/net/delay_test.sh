#!/usr/bin/env bash
# A link that delays every packet 2 ms ± 1 ms each way: a search works, a
# stream at 1 M words/s holds with zero loss and no short packet, and the
# port read between its packets keeps its 70 ms rhythm; then the same stream
# from the program's own window, offscreen, and the window's own cyclic port
# read (Timer5) on its 70 ms rhythm.
#   tests/net/delay_test.sh [SECONDS]   default 15
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

seconds=${1:-15}
netlab_up 2+1
lab_start_server --listen "$NETLAB_SERVER_V4" --allow "$NETLAB_CLIENT_V4"
echo "$lab_start_line"
lab_check "a search opens the module and reads its port" lab_client probe
out=$netlab_dir/client.out
status=0
netlab_link_mark
lab_client stream 1000000 "$seconds" >"$out" || status=$?
sleep 0.2
link_lost=$(netlab_link_lost)
cat "$out"
echo "the link itself lost $link_lost frames"
between() {
  awk -v v="$1" -v low="$2" -v high="$3" 'BEGIN { exit !(v != "" && v >= low && v <= high) }'
}
lab_check "the stream holds: every packet whole and checked" [ "$status" -eq 0 ]
lab_check "no short packet" [ "$(lab_summary "$out" short)" = 0 ]
lab_check "no failed check" [ "$(lab_summary "$out" failed_checks)" = 0 ]
lab_check "1 M words/s delivered" between "$(lab_summary "$out" words_per_s)" 990000 1010000
lab_check "a port read takes the link's round trip (2 to 8 ms)" \
  between "$(lab_summary "$out" port_rtt_median_ms)" 2 8
lab_check "port reads keep their 70 ms rhythm (median)" \
  between "$(lab_summary "$out" port_interval_median_ms)" 68 75
# The reply to a port read comes on the stream's connection, behind the
# stream's segments: when the link loses one (a loaded machine starves its
# switches, see netlab_link_lost), the reply waits for TCP to send it again.
if [ "$link_lost" -eq 0 ]; then
  lab_check "and none comes more than 30 ms late" \
    between "$(lab_summary "$out" port_interval_max_ms)" 0 100
else
  echo "not checked: none more than 30 ms late (a read behind a lost frame waits for it to be" \
    "sent again; see the late_port_read lines)"
fi
window=0
lab_window_stream 1000000 "$seconds" || window=$?
[ "$window" -eq 77 ] || lab_check "the program's window searches and streams over the delayed link" \
  [ "$window" -eq 0 ]
reads_out=$netlab_dir/port_reads.out
reads=0
lab_window_port_reads "$seconds" >"$reads_out" || reads=$?
cat "$reads_out"
if [ "$reads" -ne 77 ]; then
  port_reads() { sed -n "s/^port_reads .*\\b$1=\\([^ ]*\\).*/\\1/p" "$reads_out"; }
  # The first read comes one interval after the box is ticked; a coarse
  # timer may stretch a tick by up to 5 %, and a stall costs whole reads:
  # nine in ten of the reads a perfect clock would make must be there.
  lab_check "the window's cyclic port read runs to the end" [ "$reads" -eq 0 ]
  lab_check "with no error line in the window's log" [ "$(port_reads errors)" = 0 ]
  lab_check "and makes its reads (at least 0.9 x $seconds s / 70 ms)" \
    between "$(port_reads reads)" "$((seconds * 1000 * 9 / 700))" 1000000
  lab_check "on its 70 ms rhythm (median 66 to 74 ms)" \
    between "$(port_reads interval_median_ms)" 66 74
fi
lab_finish
