# shellcheck shell=bash
# The crate server and the plain library client on the lab network
# (netlab.sh, sourced first). The programs come from the build directory,
# NKM_BUILD_DIR or build/.
lab_bin=${NKM_BUILD_DIR:-build}/bin
. tests/support/port_file.sh

for program in nkm-crate-server nkm-crate-ctl nkm-net-client; do
  if [ ! -x "$lab_bin/$program" ]; then
    echo "lab: $lab_bin/$program is not built (cmake --build build)" >&2
    exit 1
  fi
done

# Starts nkm-crate-server on the server host with the arguments given and
# --port 0 (or --port LAB_PORT when that is set), and waits for its port
# file. Sets lab_server_pid, lab_port, lab_start_line; the server's log is
# $netlab_dir/server.log.
lab_start_server() {
  rm -f "$netlab_dir/server.port"
  netlab_spawn server "$lab_bin/nkm-crate-server" --port "${LAB_PORT:-0}" \
    --port-file "$netlab_dir/server.port" "$@" >"$netlab_dir/server.out" \
    2>>"$netlab_dir/server.log"
  lab_server_pid=$netlab_pid
  if ! lab_port=$(wait_for_port_file "$netlab_dir/server.port" "$lab_server_pid"); then
    echo "lab: the server did not start:" >&2
    cat "$netlab_dir/server.log" >&2
    return 1
  fi
  lab_start_line=$(head -n 1 "$netlab_dir/server.out")
  export NKM_SERVER_ADDRESS=$NETLAB_SERVER_V4 NKM_SERVER_PORT=$lab_port
}

lab_stop_server() {
  kill -TERM "$lab_server_pid" 2>/dev/null || true
  wait "$lab_server_pid" 2>/dev/null || true
}

# The plain library client on the client host.
lab_client() {
  netlab_run client "$lab_bin/nkm-net-client" "$@"
}

# The program's own window, offscreen on the client host: its search, then
# its stream at RATE for SECONDS (bench/load/stream_soak.cpp), every packet
# counted and checked from the window's log. Returns 0 when the stream ran
# to the end with no short packet and no failed check, 77 when the program
# is not built (the benchmarks are off).
lab_window_stream() {
  local rate=$1 seconds=$2
  if [ ! -x "$lab_bin/nkm7-stream-soak" ]; then
    echo "lab: $lab_bin/nkm7-stream-soak is not built; the window's case is skipped"
    return 77
  fi
  netlab_run client env QT_QPA_PLATFORM=offscreen NKM_SERVER_ADDRESS="$NKM_SERVER_ADDRESS" \
    NKM_SERVER_PORT="$NKM_SERVER_PORT" "$lab_bin/nkm7-stream-soak" "$rate" "$seconds" 2>/dev/null |
    tail -n 1
  return "${PIPESTATUS[0]}"
}

# The program's own window, offscreen on the client host: its search, then
# CheckBox5 ticked for SECONDS (tests/net/window_port_reads.cpp), each read
# timed as its line reaches the log. Prints the window's error lines and
# its port_reads summary; returns 0 when reading ran to the end with no
# error line, 77 when the program is not built (the window is off).
lab_window_port_reads() {
  local seconds=$1
  if [ ! -x "$lab_bin/nkm7-net-port-reads" ]; then
    echo "lab: $lab_bin/nkm7-net-port-reads is not built; the window's port reads are skipped"
    return 77
  fi
  netlab_run client env QT_QPA_PLATFORM=offscreen NKM_SERVER_ADDRESS="$NKM_SERVER_ADDRESS" \
    NKM_SERVER_PORT="$NKM_SERVER_PORT" "$lab_bin/nkm7-net-port-reads" "$seconds" 2>/dev/null
}

# Counts the checks of a test; lab_finish ends it with their verdict.
lab_failures=0
lab_check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    lab_failures=$((lab_failures + 1))
  fi
}

lab_finish() {
  if [ "$lab_failures" -ne 0 ]; then
    echo "--- server log" >&2
    cat "$netlab_dir/server.log" >&2
    echo "$(basename "$0"): $lab_failures checks failed" >&2
    exit 1
  fi
  echo "$(basename "$0"): all checks passed"
}

# A value from the client's summary line: lab_summary FILE KEY.
lab_summary() {
  sed -n "s/^summary .*\\b$2=\\([^ ]*\\).*/\\1/p" "$1"
}

# Seconds from a time (since the epoch) to the first line of FILE after it
# that matches PATTERN, by the line's t=T field; empty when there is none.
#   lab_first_after FILE FROM PATTERN
lab_first_after() {
  awk -v from="$2" -v pattern="$3" '
    $0 ~ pattern { for (i = 1; i <= NF; i++) if ($i ~ /^t=/) { t = substr($i, 3) + 0 }
                   if (t >= from) { printf "%.1f", t - from; exit } }' "$1"
}

# True when a figure is there and at most LIMIT: lab_within FIGURE LIMIT.
lab_within() {
  [ -n "$1" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'
}
