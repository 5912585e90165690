# shellcheck shell=bash
# The checks an installed tree gets whichever way it was installed:
# scripts/install-test unpacks the built packages into a clean root,
# packaging/tests/installed_tree_test.sh installs the build tree into a
# scratch DESTDIR with cmake --install. Sourced, after
# tests/support/port_file.sh; failures counts the failed checks.

failures=0
pass() { echo "ok   $*"; }
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Starts the installed server as its systemd unit would: the unit's command
# line, under DESTDIR, split into words as systemd splits it, with its
# options variable set to a free port, a port file and OPTION... . Waits
# until it listens; sets server (the pid) and port, or fails with its output.
#   start_unit_server DESTDIR UNIT LOG [OPTION...]
start_unit_server() {
  local destdir=$1 unit=$2 log=$3 exec_start command
  shift 3
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  command=${exec_start//\$NKM_CRATE_SERVER_OPTIONS/--port 0 --port-file $log.port $*}
  rm -f "$log.port"
  # shellcheck disable=SC2086 # split into words as systemd does
  $destdir$command >"$log" 2>&1 &
  server=$!
  if ! port=$(wait_for_port_file "$log.port" "$server" 2>>"$log"); then
    fail "the server does not start from its unit's command line: $(cat "$log")"
    return 1
  fi
}

# Builds the -dev package's C example with pkg-config nkmapi nkm7api from the
# installed tree and runs it on the installed libraries against the server
# at NKM_SERVER_PORT: it lists the crates, and reads, marks and streams the
# first NKM7 through the data check.
#   check_c_example PREFIX_ROOT DESTDIR LIBDIR CC [CFLAG...]
check_c_example() {
  local prefix_root=$1 destdir=$2 libdir=$3 cc=$4 example program pc_flags output
  shift 4
  example=$prefix_root/share/doc/libnkm-dev/examples/crate_tour.c
  program=$destdir/crate_tour
  if [ ! -e "$example" ]; then
    fail "the -dev package's example ${example#"$destdir"} is not installed"
    return
  fi
  read -ra pc_flags <<<"$(PKG_CONFIG_SYSROOT_DIR=$destdir PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
    pkg-config --cflags --libs nkmapi nkm7api)"
  if ! "$cc" "$@" -std=c11 -Wall -Wextra -Werror -o "$program" "$example" "${pc_flags[@]}"; then
    fail "the example crate_tour.c does not build with pkg-config nkmapi nkm7api (${pc_flags[*]})"
    return
  fi
  pass "the example crate_tour.c builds with pkg-config nkmapi nkm7api"
  if output=$(LD_LIBRARY_PATH=$libdir "$program" 100000 5 10000 2>&1) &&
    grep -q 'passed the data check' <<<"$output"; then
    pass "and lists, reads, marks and streams on the installed libraries"
  else
    fail "the example crate_tour does not run on the installed libraries: $output"
  fi
}

# Builds the -dev package's capture example with pkg-config nkmcapture nkm7api
# nkmapi from the installed tree and runs it on the installed libraries
# against the server at NKM_SERVER_PORT: it records the first rise of in12 of
# the counter from 0 by 1 in SLOT of CRATE (each word its place in the stream)
# with 1000 words before it into an sr file, which sigrok-cli, when
# installed, opens with that word at the sample the program names.
#   check_record_example PREFIX_ROOT DESTDIR LIBDIR CRATE SLOT CC [CFLAG...]
check_record_example() {
  local prefix_root=$1 destdir=$2 libdir=$3 crate=$4 slot=$5 cc=$6
  local example program pc_flags output sample skip
  shift 6
  example=$prefix_root/share/doc/libnkm-dev/examples/record.c
  program=$destdir/record
  if [ ! -e "$example" ]; then
    fail "the -dev package's example ${example#"$destdir"} is not installed"
    return
  fi
  read -ra pc_flags <<<"$(PKG_CONFIG_SYSROOT_DIR=$destdir PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
    pkg-config --cflags --libs nkmcapture nkm7api nkmapi)"
  if ! "$cc" "$@" -std=c11 -Wall -Wextra -Werror -o "$program" "$example" "${pc_flags[@]}"; then
    fail "the example record.c does not build with pkg-config nkmcapture (${pc_flags[*]})"
    return
  fi
  pass "the example record.c builds with pkg-config nkmcapture nkm7api nkmapi"
  if ! output=$(LD_LIBRARY_PATH=$libdir "$program" "$crate" "$slot" "$destdir/record.sr" in12=r 2>&1) ||
    ! grep -q "trigger word 4096 of the stream is word 1000 of $destdir/record.sr" <<<"$output"; then
    fail "the example record does not record a triggered window on the installed libraries: $output"
    return
  fi
  pass "and records a triggered window on the installed libraries"
  if ! command -v sigrok-cli >/dev/null; then
    echo "skip sigrok-cli's reading of record.sr: sigrok-cli is not installed"
    return
  fi
  # The binary output's 34 channels are 5 bytes a sample, the data word's 4
  # little-endian first, after a line of its own when the input names its
  # rate; sample 1000 is the trigger word, 4096.
  if ! sigrok-cli -i "$destdir/record.sr" -O binary >"$destdir/record.bin" 2>"$destdir/record.err"; then
    fail "sigrok-cli does not open record.sr: $(cat "$destdir/record.err")"
    return
  fi
  skip=0
  if [ "$(head -c 5 "$destdir/record.bin")" = "META " ]; then
    skip=$(head -n 1 "$destdir/record.bin" | wc -c)
  fi
  sample=$(od -An -tx1 -v -j $((skip + 5 * 1000)) -N 4 "$destdir/record.bin" | tr -d ' \n')
  check "sigrok-cli opens record.sr with the trigger word 4096 at sample 1000 (bytes $sample)" \
    test "$sample" = 00100000
}
