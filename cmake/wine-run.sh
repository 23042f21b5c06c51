#!/bin/sh
# usage: wine-run.sh LOADER PROGRAM [ARGUMENT...]
#
# Runs a Windows program under Wine's LOADER in WINEPREFIX, with the
# server's socket under TMPDIR, as the tests' emulator. Left to itself, the
# first program to start in a prefix sets the prefix up and starts Wine's
# server as its own child: the server then holds that program's output
# open for as long as it lives, so whoever reads that output to its end
# (ctest, listing the test cases, or a test) waits for the server instead.
# Here the server is started first, with no file of the caller's, and the
# prefix is set up once, under a lock, before any program runs in it. The
# server ends 30 s after its last program, so a run that is stopped half
# way leaves nothing behind for long.
set -eu
loader=$1
shift
mkdir -p "$WINEPREFIX" "$TMPDIR"
{
  flock 9
  # Does nothing when the prefix's server is up already.
  "$WINESERVER" -p30 </dev/null >/dev/null 2>&1 9>&- || true
  if [ ! -e "$WINEPREFIX/ready" ]; then
    "$loader" wineboot </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/ready"
  fi
} 9>"$WINEPREFIX/lock"
exec "$loader" "$@"
