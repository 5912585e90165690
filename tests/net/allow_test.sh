#!/usr/bin/env bash
# Who may connect to a server that other hosts reach: the client host's
# listed address is served, another address of the same host is closed at
# once with a log line naming it, over IPv4 and IPv6, and control connections
# are taken from the server's own host only.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

netlab_up
lab_start_server --listen :: --allow "$NETLAB_CLIENT_V4/32" --allow "$NETLAB_CLIENT_V6"
echo "$lab_start_line"
lab_check "the start-up line says who may connect" \
  grep -qF "(clients from this host and $NETLAB_CLIENT_V4/32, $NETLAB_CLIENT_V6/128)" \
  <<<"$lab_start_line"

lab_check "the listed client searches, opens and reads a port" lab_client probe

# Whether a TCP connection from the client host stays open for half a second
# (the server waits for a Hello) rather than being closed by the server.
stays_open() {
  netlab_run client python3 -c '
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
c = socket.socket(family)
c.settimeout(0.5)
c.connect((sys.argv[1], int(sys.argv[2])))
try:
    sys.exit(0 if c.recv(1) else 1)
except socket.timeout:
    sys.exit(0)
except OSError:
    sys.exit(1)
' "$1" "$lab_port"
}
lab_check "the listed IPv6 client is taken" stays_open "$NETLAB_SERVER_V6"

for unlisted in 10.231.0.3 fd00:231::3; do
  netlab_client_address "$unlisted"
  netlab_client_source "$unlisted"
done
start=$(date +%s%N)
lab_client probe >"$netlab_dir/refused.out" 2>&1 && refused=0 || refused=$?
took_ms=$((($(date +%s%N) - start) / 1000000))
cat "$netlab_dir/refused.out"
echo "the unlisted address's search failed after $took_ms ms"
lab_check "a client from an unlisted address fails its search" [ "$refused" -eq 1 ]
lab_check "at once, not after a time-out" [ "$took_ms" -lt 1000 ]
lab_check "with the lost connection's code" grep -q 'result=-7 ' "$netlab_dir/refused.out"
closed_at_once() {
  ! stays_open "$@"
}
lab_check "the unlisted IPv6 client is closed" closed_at_once "$NETLAB_SERVER_V6"
lab_check "the server logs the refused IPv4 address" \
  grep -q 'connection from 10.231.0.3 refused: not on the allow list' "$netlab_dir/server.log"
lab_check "and the refused IPv6 address" \
  grep -q 'connection from fd00:231::3 refused: not on the allow list' "$netlab_dir/server.log"

netlab_client_source "$NETLAB_CLIENT_V4"
control_refused() {
  ! netlab_run client "$lab_bin/nkm-crate-ctl" --address "$NETLAB_SERVER_V4" --port "$lab_port" \
    status >/dev/null 2>&1
}
lab_check "control from the listed client host is refused" control_refused
lab_check "the server says why" grep -q 'closed: control is taken from this host only' "$netlab_dir/server.log"
lab_check "control from the server's own host works" \
  netlab_run server "$lab_bin/nkm-crate-ctl" --address 127.0.0.1 --port "$lab_port" status >/dev/null

# A host off the list that retries in a loop: one log line, not one a try.
lab_stop_server
netlab_client_source 10.231.0.3
lab_start_server --listen :: --allow "$NETLAB_CLIENT_V6"
flood() {
  netlab_run client python3 -c '
import socket, sys, time
end, tries = time.monotonic() + 3, 0
while time.monotonic() < end:
    c = socket.socket()
    try:
        c.connect((sys.argv[1], int(sys.argv[2])))
        c.recv(1)
    except OSError:
        pass
    c.close()
    tries += 1
print(tries)
' "$NETLAB_SERVER_V4" "$lab_port"
}
log_before=$(wc -l <"$netlab_dir/server.log")
tries=$(flood)
tail -n "+$((log_before + 1))" "$netlab_dir/server.log" >"$netlab_dir/flood.log"
refusal_lines=$(grep -c 'connection from 10.231.0.3 refused: not on the allow list' \
  "$netlab_dir/flood.log" || true)
echo "$tries connections from 10.231.0.3 in 3 s, $refusal_lines refusal lines," \
  "$(wc -c <"$netlab_dir/flood.log") bytes of log:"
grep 'refused' "$netlab_dir/flood.log"
lab_check "a flood from one refused address is logged once" [ "$refusal_lines" -eq 1 ]
lab_check "though it tried many times" [ "$tries" -gt 100 ]

# On a dual-stack socket an IPv4 client arrives as ::ffff:a.b.c.d: ::/0 takes it.
lab_stop_server
netlab_client_source "$NETLAB_CLIENT_V4"
lab_start_server --listen :: --allow ::/0
lab_check "--listen :: --allow ::/0 takes an IPv4 client" lab_client probe
lab_finish
