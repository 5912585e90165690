# shellcheck shell=bash
# A lab network on this machine for the network tests: a server host and a
# client host, each a network namespace of its own, joined by one link whose
# faults the test sets. Sourced, not run:
#
#   . tests/net/netlab.sh
#   netlab_up                      # or: netlab_up 2+1 (delay ms ± jitter ms each way)
#   netlab_spawn server nkm-crate-server --listen 10.231.0.1 ...
#   netlab_run client some-client ...
#   netlab_loss 1                  # percent of packets lost each way
#   netlab_partition; netlab_heal
#   netlab_link_mark; ...; netlab_link_lost   # frames the link itself lost
#
# The link: each host has a tap device (nkm0) plugged into a vde_switch of its
# own, and the two switches are joined through a wirefilter, which adds the
# delay and jitter (the kernel here has no netem). Loss and partitions are
# nftables rules on each host's input from the link, so a dropped packet is
# lost on the wire, not refused to the sender.
#
# Addresses: server 10.231.0.1 and fd00:231::1, client 10.231.0.2 and
# fd00:231::2, both /24 and /64; they exist only inside the two namespaces.
#
# Everything made here goes on exit, whatever the exit: the processes started
# in the namespaces, the switches, the wirefilter, the nftables tables, the
# namespaces and the scratch directory. A failing command (ERR) names its line
# and ends the test; INT and TERM end it too. Needs root (CAP_NET_ADMIN).

NETLAB_SERVER_V4=10.231.0.1
NETLAB_CLIENT_V4=10.231.0.2
NETLAB_SERVER_V6=fd00:231::1
NETLAB_CLIENT_V6=fd00:231::2
NETLAB_LINK=nkm0

netlab_id=""
netlab_dir=""
netlab_pids=()

# The namespace of a host: server or client.
netlab_ns() {
  echo "nkmnet-$netlab_id-$1"
}

netlab_fail() {
  echo "netlab: ${BASH_SOURCE[1]:-?}:${1:-?}: command failed (status $2)" >&2
  exit "$2"
}

# Namespaces of runs that ended without their teardown (SIGKILL) go too;
# only those whose run's process is gone.
netlab_sweep_stale() {
  local ns pid
  for ns in $(ip netns list | awk '{print $1}' | grep '^nkmnet-[0-9]*-' || true); do
    pid=${ns#nkmnet-}
    pid=${pid%%-*}
    if ! kill -0 "$pid" 2>/dev/null; then
      netlab_kill_in "$ns"
      ip netns delete "$ns" 2>/dev/null || true
    fi
  done
  local dir
  for dir in "${TMPDIR:-/tmp}"/nkm-netlab-*; do
    [ -d "$dir" ] || continue
    pid=${dir##*/nkm-netlab-}
    pid=${pid%%.*}
    kill -0 "$pid" 2>/dev/null || rm -rf "$dir"
  done
}

# Ends every process inside a namespace: the ones this run started there.
netlab_kill_in() {
  local ns=$1 pids
  mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
    [ ${#pids[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  sleep 0.1
}

netlab_kill_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; fi
}

netlab_down() {
  local status=$? host pid
  trap - EXIT ERR INT TERM
  [ -n "$netlab_id" ] || return "$status"
  for pid in "${netlab_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for host in server client; do
    ip netns exec "$(netlab_ns "$host")" nft delete table inet nkm_netlab 2>/dev/null || true
    netlab_kill_in "$(netlab_ns "$host")"
  done
  netlab_kill_pidfile "$netlab_dir/wirefilter.pid"
  netlab_kill_pidfile "$netlab_dir/server-switch.pid"
  netlab_kill_pidfile "$netlab_dir/client-switch.pid"
  for pid in "${netlab_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for host in server client; do
    ip netns delete "$(netlab_ns "$host")" 2>/dev/null || true
  done
  rm -rf "$netlab_dir"
  netlab_id=""
  return "$status"
}

# Waits until a file exists, at most about two seconds.
netlab_wait_file() {
  for _ in $(seq 40); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "netlab: $1 did not appear" >&2
  return 1
}

netlab_up() {
  local delay=${1:-}
  if [ "$(id -u)" -ne 0 ]; then
    echo "netlab: needs root for network namespaces" >&2
    return 1
  fi
  local tool
  for tool in ip nft vde_switch wirefilter; do
    command -v "$tool" >/dev/null || {
      echo "netlab: $tool is missing (scripts/deps installs it)" >&2
      return 1
    }
  done
  netlab_id=$$
  trap netlab_down EXIT
  trap 'netlab_fail $LINENO $?' ERR
  trap 'exit 130' INT
  trap 'exit 143' TERM
  set -E
  netlab_sweep_stale
  netlab_dir=$(mktemp -d -t "nkm-netlab-$netlab_id.XXXXXX")

  local host ns
  for host in server client; do
    ns=$(netlab_ns "$host")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # The switch makes the tap inside its namespace and carries its frames.
    ip netns exec "$ns" vde_switch --sock "$netlab_dir/$host-switch" --tap "$NETLAB_LINK" \
      --daemon --pidfile "$netlab_dir/$host-switch.pid" </dev/null >/dev/null 2>&1
    netlab_wait_file "$netlab_dir/$host-switch/ctl"
    ip netns exec "$ns" nft -f - <<EOF
table inet nkm_netlab {
  chain input {
    type filter hook input priority 0; policy accept;
  }
}
EOF
  done

  local filter=(wirefilter --vde-plug "$netlab_dir/server-switch:$netlab_dir/client-switch"
    --daemon --pidfile "$netlab_dir/wirefilter.pid")
  [ -z "$delay" ] || filter+=(--delay "$delay")
  "${filter[@]}" </dev/null >/dev/null 2>&1
  netlab_wait_file "$netlab_dir/wirefilter.pid"

  local server_ns client_ns
  server_ns=$(netlab_ns server)
  client_ns=$(netlab_ns client)
  ip -n "$server_ns" addr add "$NETLAB_SERVER_V4/24" dev "$NETLAB_LINK"
  ip -n "$server_ns" addr add "$NETLAB_SERVER_V6/64" dev "$NETLAB_LINK" nodad
  ip -n "$client_ns" addr add "$NETLAB_CLIENT_V4/24" dev "$NETLAB_LINK"
  ip -n "$client_ns" addr add "$NETLAB_CLIENT_V6/64" dev "$NETLAB_LINK" nodad
  ip -n "$server_ns" link set "$NETLAB_LINK" up
  ip -n "$client_ns" link set "$NETLAB_LINK" up
}

# Another address for the client host.
netlab_client_address() {
  local ns
  ns=$(netlab_ns client)
  case "$1" in
    *:*) ip -n "$ns" addr add "$1/64" dev "$NETLAB_LINK" nodad ;;
    *) ip -n "$ns" addr add "$1/24" dev "$NETLAB_LINK" ;;
  esac
}

# The address of the client host that its connections to the server leave
# from, of that address's family.
netlab_client_source() {
  local ns
  ns=$(netlab_ns client)
  case "$1" in
    *:*) ip -n "$ns" route replace "$NETLAB_SERVER_V6/128" dev "$NETLAB_LINK" src "$1" ;;
    *) ip -n "$ns" route replace "$NETLAB_SERVER_V4/32" dev "$NETLAB_LINK" src "$1" ;;
  esac
}

# Runs a command on a host (server or client) in the foreground.
netlab_run() {
  local host=$1
  shift
  ip netns exec "$(netlab_ns "$host")" "$@"
}

# Starts a command on a host in the background; its pid is in netlab_pid.
# Output goes where the caller redirects the call.
netlab_spawn() {
  local host=$1
  shift
  ip netns exec "$(netlab_ns "$host")" "$@" &
  netlab_pid=$!
  netlab_pids+=("$netlab_pid")
}

# Sets the input rules of both hosts: one rule (nft syntax) applied to every
# packet from the link, or none.
netlab_rule() {
  local host ns
  for host in server client; do
    ns=$(netlab_ns "$host")
    ip netns exec "$ns" nft flush chain inet nkm_netlab input
    ip netns exec "$ns" nft add rule inet nkm_netlab input iifname "$NETLAB_LINK" counter
    [ -z "$*" ] || ip netns exec "$ns" nft add rule inet nkm_netlab input iifname "$NETLAB_LINK" "$@"
  done
}

# Loses PERCENT (a whole number, 0 to 100) of the packets each way.
netlab_loss() {
  netlab_rule numgen random mod 100 "<" "$1" counter drop
}

# Cuts the link both ways until netlab_heal.
netlab_partition() {
  netlab_rule counter drop
}

netlab_heal() {
  netlab_rule
}

# "server: P packets in, D dropped; client: ..." since the last rule change.
netlab_counts() {
  local host ns seen dropped counters lines=()
  for host in server client; do
    ns=$(netlab_ns "$host")
    mapfile -t counters < <(ip netns exec "$ns" nft list chain inet nkm_netlab input |
      sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
    seen=${counters[0]:-0}
    dropped=${counters[1]:-0}
    lines+=("$host: $seen packets in, $dropped dropped")
  done
  echo "${lines[0]}; ${lines[1]}"
}

# Frames the link itself lost since netlab_link_mark, both ways: those one
# host's kernel handed to its tap and the other host's tap never got. The
# switches and the filter are user-space processes; on a loaded machine one
# that waits for the CPU lets its socket's buffer fill and drops frames,
# which no kernel counter on either host shows. TCP sends them again.
netlab_tap_packets() {
  netlab_run "$1" cat "/sys/class/net/$NETLAB_LINK/statistics/$2_packets"
}

# The four counters in one line: server tx, client rx, client tx, server rx.
netlab_link_counts() {
  echo "$(netlab_tap_packets server tx) $(netlab_tap_packets client rx)" \
    "$(netlab_tap_packets client tx) $(netlab_tap_packets server rx)"
}

# The four counters are read one after another, and the hosts send frames of
# their own (router solicitations, multicast reports, the last segments of a
# closing connection) at any moment: a frame on its way between two of the
# reads would count as lost, or as one too many. So both the mark and the
# count are read until two readings a tenth of a second apart agree, which
# means the link was quiet across both (for at most 3 s).
netlab_link_settled() {
  local now before="" tries=0
  now=$(netlab_link_counts)
  while [ "$now" != "$before" ] && [ "$tries" -lt 30 ]; do
    before=$now
    sleep 0.1
    now=$(netlab_link_counts)
    tries=$((tries + 1))
  done
  echo "$now"
}

netlab_link_mark() {
  read -r -a netlab_marks <<<"$(netlab_link_settled)"
}

netlab_link_lost() {
  local counts
  read -r -a counts <<<"$(netlab_link_settled)"
  echo $((counts[0] - netlab_marks[0] - (counts[1] - netlab_marks[1]) +
    counts[2] - netlab_marks[2] - (counts[3] - netlab_marks[3])))
}

# Waits until a host has something listening on TCP port PORT.
netlab_wait_listening() {
  local host=$1 port=$2
  for _ in $(seq 100); do
    netlab_run "$host" ss -Htln "sport = :$port" | grep -q . && return 0
    sleep 0.05
  done
  echo "netlab: nothing listens on port $port on the $host host" >&2
  return 1
}
