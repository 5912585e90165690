#!/usr/bin/env bash
# Starts NKM7_PRO_TEST offscreen against a device library that has the real
# one's SONAME but lacks one function the program calls. The loader must stop
# the start with its own message before any program code runs; a program bound
# lazily would open its window instead and run until the time-out, failing
# only when the operator reaches that function.
# Arguments: the program, the C compiler, nm, the SONAME to replace, the
# function it lacks, then the real device libraries.
set -euo pipefail
program=$1 cc=$2 nm=$3 stubbed=$4 missing=$5
shift 5

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/bin" "$stage/lib"
cp "$program" "$stage/bin/"
for library in "$@"; do cp -L "$library" "$stage/lib/"; done

# The replacement defines every other function the program takes from it;
# their bodies never run.
prefix=$([ "$stubbed" = libnkmapi.so.1 ] && echo NKM_ || echo NKM7_)
imports=$("$nm" -D --undefined-only "$program" | awk '{ sub(/@.*/, "", $2); print $2 }' |
  grep "^$prefix" | sort -u)
if ! grep -qx "$missing" <<<"$imports"; then
  echo "FAIL NKM7_PRO_TEST does not call $missing, so its absence proves nothing" >&2
  exit 1
fi
grep -vx "$missing" <<<"$imports" | sed 's/.*/int &(void) { return -1; }/' >"$stage/stub.c"
"$cc" -shared -fPIC -o "$stage/lib/$stubbed" -Wl,-soname,"$stubbed" "$stage/stub.c"

# RUNPATH ($ORIGIN/../lib) and LD_LIBRARY_PATH both point at the stage, so the
# program binds the replacement whichever it carries. LD_BIND_NOW would bind
# everything at start by itself and hide a lazily bound program.
status=0
env -u LD_BIND_NOW LD_LIBRARY_PATH="$stage/lib" QT_QPA_PLATFORM=offscreen \
  timeout -k 5 10 "$stage/bin/NKM7_PRO_TEST" >"$stage/out" 2>&1 || status=$?
cat "$stage/out"

if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "FAIL NKM7_PRO_TEST started without $missing and ran until the time-out:" \
    "its libraries are bound lazily, not at start" >&2
  exit 1
fi
if [ "$status" -eq 0 ] || ! grep -q "symbol lookup error: .*undefined symbol: $missing" "$stage/out"; then
  echo "FAIL NKM7_PRO_TEST ended with status $status, without the loader's report" \
    "of the undefined symbol $missing" >&2
  exit 1
fi
echo "the loader stopped NKM7_PRO_TEST (status $status): $missing is missing from $stubbed"
