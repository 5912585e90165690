#!/usr/bin/env bash
# The server by host name and by IPv6 address: a server that listens on IPv6
# alone is reached from the client host by a name (the client namespace's own
# hosts file) and by its address, bare and in brackets, and not over IPv4. A
# name the client's DNS server says does not exist fails the open with −15
# (NKM_ERR_UNRESOLVED) at once; a name whose DNS server never answers fails
# the same way within the request time-out, not the resolver's 30 s. A name
# whose first address never answers reaches the server at its next within
# the time-out, and one whose only address never answers fails with −6
# (NKM_ERR_TIMEOUT) once the time-out has passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/net/netlab.sh
. tests/net/lab_server.sh

netlab_up
client_ns=$(netlab_ns client)
# `ip netns exec` lays /etc/netns/NS/hosts and resolv.conf over /etc's for
# the commands it runs in NS.
netns_etc=/etc/netns/$client_ns
mkdir -p "$netns_etc"
trap 'rm -rf "$netns_etc"; netlab_down' EXIT
# crate-two.lab has an address where nothing listens (the client's own
# loopback, which the resolver puts first) and the server's.
# crate-slow.lab has first a second address of the server's, where a rule
# drops the SYNs (no reply, no refusal; the resolver puts it first, as the
# longer match with the client's own), then the one the server listens on;
# crate-mute.lab has only the server's IPv4 address, whose SYNs are dropped
# next.
printf '%s crate-v6.lab\n::1 crate-two.lab\n%s crate-two.lab\n' "$NETLAB_SERVER_V6" \
  "$NETLAB_SERVER_V6" >"$netns_etc/hosts"
silent_v6=fd00:231::3
netlab_run server ip addr add "$silent_v6/64" dev "$NETLAB_LINK" nodad
printf '%s crate-slow.lab\n%s crate-slow.lab\n%s crate-mute.lab\n' "$silent_v6" \
  "$NETLAB_SERVER_V6" "$NETLAB_SERVER_V4" >>"$netns_etc/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$netns_etc/resolv.conf"

# The client host's DNS server, on its own loopback: every name is answered
# "no such name" (NXDOMAIN), but those under silent.lab get no answer at all.
netlab_spawn client python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    query, peer = s.recvfrom(512)
    if len(query) < 12 or b"\x06silent\x03lab\x00" in query:
        continue
    # The same id and question; a response, recursion desired and available,
    # NXDOMAIN; no answers.
    s.sendto(query[:2] + b"\x81\x83" + query[4:6] + b"\0\0\0\0\0\0" + query[12:], peer)
' >"$netlab_dir/dns.out" 2>&1
for _ in $(seq 100); do
  grep -q ready "$netlab_dir/dns.out" && break
  sleep 0.05
done

lab_start_server --listen "$NETLAB_SERVER_V6" --allow "$NETLAB_CLIENT_V6"
echo "$lab_start_line"

# The probe's search, open and port read with NKM_SERVER_ADDRESS=$1; its
# output in $netlab_dir/probe.out, how long it took in took_ms.
probe_at() {
  local start
  start=$(date +%s%N)
  NKM_SERVER_ADDRESS=$1 lab_client probe >"$netlab_dir/probe.out" 2>&1 && probed=0 || probed=$?
  took_ms=$((($(date +%s%N) - start) / 1000000))
  echo "NKM_SERVER_ADDRESS=$1: $(tr '\n' ' ' <"$netlab_dir/probe.out")($took_ms ms)"
  return "$probed"
}
refused() {
  ! probe_at "$1" && grep -q "result=$2 " "$netlab_dir/probe.out"
}
for address in crate-v6.lab "$NETLAB_SERVER_V6" "[$NETLAB_SERVER_V6]"; do
  lab_check "the IPv6-only server is reached as $address" probe_at "$address"
done
resolved=$(netlab_run client getent ahosts crate-two.lab | awk '$2 == "STREAM" {print $1}' |
  tr '\n' ' ')
echo "crate-two.lab resolves to: $resolved"
lab_check "the address where nothing listens comes first" [ "${resolved%% *}" = ::1 ]
lab_check "a name whose first address refuses reaches the server at the next" \
  probe_at crate-two.lab

# The SYNs that come to a silent address are taken and never answered.
syns_dropped() {
  netlab_run server nft list chain inet nkm_netlab input |
    awk '/tcp flags syn/ {for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1)}'
}
netlab_rule ip6 daddr "$silent_v6" tcp flags syn counter drop
export NKM_TIMEOUT_MS=3000
resolved=$(netlab_run client getent ahosts crate-slow.lab | awk '$2 == "STREAM" {print $1}' |
  tr '\n' ' ')
echo "crate-slow.lab resolves to: $resolved"
lab_check "the address that never answers comes first" [ "${resolved%% *}" = "$silent_v6" ]
lab_check "a name whose first address never answers reaches the server at the next" \
  probe_at crate-slow.lab
lab_check "well within the 3000 ms time-out" [ "$took_ms" -lt 2000 ]
dropped=$(syns_dropped)
lab_check "its SYNs were dropped, not refused ($dropped)" [ "${dropped:-0}" -gt 0 ]
netlab_rule ip daddr "$NETLAB_SERVER_V4" tcp flags syn counter drop
export NKM_TIMEOUT_MS=1500
lab_check "a name whose only address never answers fails with -6" refused crate-mute.lab -6
between() { [ "$1" -ge "$2" ] && [ "$1" -lt "$3" ]; }
lab_check "after the whole 1500 ms time-out, and not much later" between "$took_ms" 1450 3000
dropped=$(syns_dropped)
lab_check "its SYNs were dropped, not refused ($dropped)" [ "${dropped:-0}" -gt 0 ]
netlab_run client "$lab_bin/nkm" --address crate-mute.lab --port "$lab_port" list \
  >/dev/null 2>"$netlab_dir/nkm.err" || true
echo "nkm: $(cat "$netlab_dir/nkm.err")"
lab_check "nkm names the address it tried" \
  grep -qF "at crate-mute.lab:$lab_port ($NETLAB_SERVER_V4): NKM_ERR_TIMEOUT" "$netlab_dir/nkm.err"
netlab_rule
unset NKM_TIMEOUT_MS

lab_check "nkm --address takes the name" \
  netlab_run client "$lab_bin/nkm" --address crate-v6.lab --port "$lab_port" list \
  >/dev/null
lab_check "and not over IPv4" refused "$NETLAB_SERVER_V4" -5
lab_check "a name that does not exist fails with -15" refused nosuch.lab -15
lab_check "at once" [ "$took_ms" -lt 1000 ]
netlab_run client "$lab_bin/nkm" --address nosuch.lab --port "$lab_port" list \
  >/dev/null 2>"$netlab_dir/nkm.err" || true
lab_check "nkm names the --address it was given, not a variable never set" \
  grep -qF "at --address nosuch.lab (set as NKM_SERVER_ADDRESS): NKM_ERR_UNRESOLVED" \
  "$netlab_dir/nkm.err"
export NKM_TIMEOUT_MS=1000
lab_check "a name whose DNS server is silent fails with -15" refused crate.silent.lab -15
lab_check "within the 1000 ms time-out" [ "$took_ms" -lt 1800 ]
lab_finish
