#!/usr/bin/env bash
# The lab network itself: both hosts reach each other over IPv4 and IPv6, a
# partition cuts the link and a heal restores it, the frames the link itself
# loses are counted, and a test that fails or is killed leaves no namespace,
# process or scratch directory behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# A TCP listener on the server host that answers each connection with "hi".
listener='
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.sendall(b"hi"); c.close()
'
# Prints what the listener says, or nothing when the connect fails or waits
# past a second.
greeting() {
  python3 -c '
import socket, sys
try:
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)
    sys.stdout.write(c.recv(2).decode())
except OSError:
    pass
' "$1" "$2"
}

# Sends COUNT datagrams of 1200 bytes from the client host to the server
# host, one a millisecond; nothing listens for them.
datagrams() {
  netlab_run client python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(int(sys.argv[2])):
    s.sendto(bytes(1200), (sys.argv[1], 9))
    time.sleep(0.001)
' "$NETLAB_SERVER_V4" "$1"
}

# A lab that must go away with the test that fails or is ended: prints its
# id and scratch directory, then fails or waits to be killed.
lab_that() {
  bash -c '
. "$1"
netlab_up
netlab_spawn server sleep 300
netlab_partition
echo "$netlab_id $netlab_dir"
if [ "$2" = fails ]; then false; echo "went on after a failure"; fi
netlab_spawn client sleep 300
wait "$netlab_pid"
' lab "$here/netlab.sh" "$1"
}

left_behind() {
  local id=$1 dir=$2
  ip netns list | grep -q "^nkmnet-$id-" && return 0
  [ -e "$dir" ] && return 0
  pgrep -f "$dir" >/dev/null && return 0
  return 1
}
nothing_left() {
  ! left_behind "$@"
}

# Not in a conditional: the lab's ERR trap must see a failing set-up.
set +e
(
  . "$here/netlab.sh"
  netlab_up
  port_file=$netlab_dir/port
  netlab_spawn server python3 -c "$listener" >"$port_file"
  netlab_wait_file "$port_file"
  until [ -s "$port_file" ]; do sleep 0.05; done
  port=$(head -n 1 "$port_file")
  check "IPv4 across the link" [ "$(netlab_run client bash -c "$(declare -f greeting); greeting $NETLAB_SERVER_V4 $port")" = hi ]
  check "IPv6 across the link" [ "$(netlab_run client bash -c "$(declare -f greeting); greeting $NETLAB_SERVER_V6 $port")" = hi ]
  check "no route from this host's own namespace" [ -z "$(greeting "$NETLAB_SERVER_V4" "$port")" ]
  netlab_partition
  check "a partition cuts the link" [ -z "$(netlab_run client bash -c "$(declare -f greeting); greeting $NETLAB_SERVER_V4 $port")" ]
  check "the partition counts what it drops" grep -q 'server: [0-9]* packets in, [1-9][0-9]* dropped' <<<"$(netlab_counts)"
  netlab_heal
  check "a heal restores it" [ "$(netlab_run client bash -c "$(declare -f greeting); greeting $NETLAB_SERVER_V4 $port")" = hi ]
  netlab_link_mark
  datagrams 20
  lost=$(netlab_link_lost)
  check "a link with its filter running loses no frame (lost $lost)" [ "$lost" = 0 ]
  # Frames on their way while the counters are read, for the mark and for
  # the count, are not lost.
  datagrams 300 &
  sender=$!
  sleep 0.1
  netlab_link_mark
  wait "$sender"
  datagrams 300 &
  sender=$!
  sleep 0.1
  lost=$(netlab_link_lost)
  wait "$sender"
  check "frames sent while the counts are read are not counted as lost (lost $lost)" [ "$lost" = 0 ]
  # A filter that gets no CPU: the switch's frames for it pile up and spill.
  netlab_link_mark
  kill -STOP "$(cat "$netlab_dir/wirefilter.pid")"
  datagrams 300
  kill -CONT "$(cat "$netlab_dir/wirefilter.pid")"
  lost=$(netlab_link_lost)
  check "frames the stopped filter could not take count as lost (lost $lost)" [ "$lost" -gt 0 ]
  exit "$failures"
)
failures=$((failures + $?))
set -e

# The lab's id is its shell's pid.
gone() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

exec 4< <(lab_that fails)
read -r id dir <&4
check "a failing test ends" gone "$id"
exec 4<&-
check "a failing test's lab is gone" nothing_left "$id" "$dir"

exec 4< <(lab_that waits)
read -r id dir <&4
kill -TERM "$id"
check "a test ended by TERM ends" gone "$id"
exec 4<&-
check "a test ended by TERM leaves nothing" nothing_left "$id" "$dir"

[ "$failures" -eq 0 ] && echo "netlab: all checks passed"
exit "$((failures > 0))"
