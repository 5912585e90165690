#!/usr/bin/env bash
# Installs the build tree into a scratch DESTDIR with `cmake --install` and
# checks what the install rules promise: the program finds the device
# libraries (through its RUNPATH away from the system's library folders), the
# capture library finds the module library the same way, the systemd unit
# starts the installed server with the example layout, and the -dev package's
# two C examples build against the installed headers and pkg-config files and
# run against that server (installed_checks.sh, shared
# with scripts/install-test).
# Arguments: build folder, install prefix, library folder relative to it, the
# RUNPATH the program should carry (may be empty), C compiler, C flags.
set -euo pipefail
here=$(dirname "$0")
. "$here/../../tests/support/port_file.sh"
. "$here/installed_checks.sh"
build=$1 prefix=$2 libdir_name=$3 runpath=$4 cc=$5 cflags=$6

stage=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill -TERM "$server" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$stage"' EXIT
DESTDIR=$stage "${CMAKE:-cmake}" --install "$build" >/dev/null
root=$stage$prefix
libdir=$root/$libdir_name

[ -z "$runpath" ] && export LD_LIBRARY_PATH=$libdir
# The window is built only with Qt; nkm always.
[ -e "$root/bin/nkm" ] || fail "nkm is not installed in $root/bin"
for name in NKM7_PRO_TEST nkm; do
  program=$root/bin/$name
  [ -e "$program" ] || continue
  actual=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$actual" = "$runpath" ] || fail "$name RUNPATH is '$actual', not '$runpath'"
  libraries="libnkmapi.so.1 libnkm7api.so.1"
  # The window records nothing; nkm records through the capture library.
  [ "$name" = nkm ] && libraries="$libraries libnkmcapture.so.1"
  for library in $libraries; do
    resolved=$(ldd "$program" | awk -v name="$library" '$1 == name { print $3 }')
    if [ -z "$resolved" ] || [ "$(realpath "$resolved")" != "$(realpath "$libdir/$library")" ]; then
      fail "the installed $name does not bind the installed $library: $(ldd "$program")"
    fi
  done
done

# The capture library finds the module library it is built on as the
# programs find theirs: beside it through its RUNPATH, or on the system path.
capture_library=$libdir/libnkmcapture.so.1
if [ ! -e "$capture_library" ]; then
  fail "libnkmcapture.so.1 is not installed in $libdir"
else
  actual=$(readelf -d "$capture_library" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  expected=${runpath:+\$ORIGIN}
  [ "$actual" = "$expected" ] || fail "libnkmcapture.so.1 RUNPATH is '$actual', not '$expected'"
  resolved=$(ldd "$capture_library" | awk '$1 == "libnkm7api.so.1" { print $3 }')
  if [ -z "$resolved" ] || [ "$(realpath "$resolved")" != "$(realpath "$libdir/libnkm7api.so.1")" ]; then
    fail "the installed libnkmcapture.so.1 does not bind the installed libnkm7api.so.1: $(ldd "$capture_library")"
  fi
fi

# The documents the help texts and man pages point to, in the packages they name.
for doc in nkm-tools/README.md nkm-tools/capture-formats.md python3-nkm/README.md \
  python3-nkm/capture-formats.md nkm-crate-server/protocol.md; do
  [ -s "$root/share/doc/$doc" ] || fail "$root/share/doc/$doc is not installed"
done

unit=$(find "$stage" -name nkm-crate-server.service)
if start_unit_server "$stage" "$unit" "$stage/server.log" \
  --config "$root/share/doc/nkm-crate-server/examples/layout.json"; then
  grep -q '2 crates, 5 NKM7 modules' "$stage/server.log" ||
    fail "the unit's command line with the example layout does not serve it: $(cat "$stage/server.log")"
  crates=$("$root/bin/nkm" --port "$port" list --json 2>&1) || fail "the installed nkm list fails: $crates"
  [ "$(grep -c '"serial"' <<<"$crates")" -eq 2 ] ||
    fail "the installed nkm lists other than the example layout's 2 crates: $crates"
  read -ra c_flags <<<"$cflags"
  NKM_SERVER_ADDRESS=127.0.0.1 NKM_SERVER_PORT=$port \
    check_c_example "$root" "$stage" "$libdir" "$cc" "${c_flags[@]}"
  NKM_SERVER_ADDRESS=127.0.0.1 NKM_SERVER_PORT=$port \
    check_record_example "$root" "$stage" "$libdir" BENCH-A 2 "$cc" "${c_flags[@]}"
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed tree: every check passed"
