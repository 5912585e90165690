# shellcheck shell=bash
# How a shell script finds a crate server it started: with --port 0
# --port-file FILE the server writes the port it listens on to FILE, whole,
# once it accepts clients and has printed its start-up line, so the port is
# read from the file, never parsed out of that line. Sourced, not run. The
# Python twin is port_file.py, the C++ one WaitForPortFile in server_process.h.

# Prints the port once the server PID has written FILE; fails with a message
# on stderr when the process ends first or no file comes within SECONDS
# (default 10).
#   port=$(wait_for_port_file FILE PID [SECONDS])
wait_for_port_file() {
  local file=$1 pid=$2 seconds=${3:-10} port
  local end=$((SECONDS + seconds))
  until [ -e "$file" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the crate server ended before it wrote $file" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      echo "the crate server wrote no port file $file within $seconds s" >&2
      return 1
    fi
    sleep 0.02
  done
  port=$(<"$file")
  if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    echo "the port file $file holds no port: $port" >&2
    return 1
  fi
  echo "$port"
}
