#!/bin/sh
# usage: wine-run.sh FOLDER LOADER PROGRAM [ARGUMENT...]
#        wine-run.sh FOLDER --stop
#
# Runs a Windows program under Wine's LOADER, as the tests' emulator of a
# Windows build and the release checks' Wine: in a Wine prefix of its own
# in FOLDER, 64-bit for the loader wine64 and 32-bit for wine, with the
# server's socket in FOLDER too. Wine's debug channels stay quiet unless
# WINEDEBUG names some, and it is told not to offer to install Mono or
# Gecko, which nothing here needs.
# --stop ends the prefix's server, if it runs.
#
# Left to itself, the first program to start in a prefix sets the prefix
# up and starts Wine's server as its own child: the server then holds that
# program's output open for as long as it lives, so whoever reads that
# output to its end (ctest, listing the test cases, or a test) waits for
# the server instead. Here the server is started first, with no file of
# the caller's, and the prefix is set up once, under a lock, before any
# program runs in it; a prefix that a setup left half made is made anew.
# The server ends 30 s after its last program, so a
# run that is stopped half way leaves nothing behind for long.
set -eu
folder=$1
shift
export WINEPREFIX="$folder/prefix" TMPDIR="$folder/tmp" \
  WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES=mscoree,mshtml= \
  WINESERVER=/usr/lib/wine/wineserver
if [ "$1" = --stop ]; then
  "$WINESERVER" -k 2>/dev/null || true
  exit 0
fi
loader=$1
shift
case $loader in
*64) export WINEARCH=win64 ;;
*) export WINEARCH=win32 ;;
esac
mkdir -p "$WINEPREFIX" "$TMPDIR"
{
  flock 9
  # A prefix without its mark was left half made, by a setup that failed
  # or was stopped: it is made anew, with its server, not used.
  if [ ! -e "$WINEPREFIX/ready" ] &&
    [ -n "$(find "$WINEPREFIX" -mindepth 1 -maxdepth 1 ! -name lock)" ]; then
    echo "wine-run.sh: the Wine prefix $WINEPREFIX was left half made;" \
      "it is made anew" >&2
    "$WINESERVER" -k 2>/dev/null 9>&- || true
    find "$WINEPREFIX" -mindepth 1 -maxdepth 1 ! -name lock \
      -exec rm -rf {} +
  fi
  # Does nothing when the prefix's server is up already. The server serves
  # every later program of the prefix, so it keeps no soft limit of the
  # caller's on the size of the files it writes: a check that limits its
  # program's output must not limit the server's registry.
  (
    ulimit -S -f unlimited 2>/dev/null || true
    exec "$WINESERVER" -p30 </dev/null >/dev/null 2>&1 9>&-
  ) || true
  if [ ! -e "$WINEPREFIX/ready" ]; then
    if ! "$loader" wineboot </dev/null >/dev/null 2>&1 9>&-; then
      echo "wine-run.sh: wineboot could not set up the Wine prefix" \
        "$WINEPREFIX" >&2
      exit 1
    fi
    touch "$WINEPREFIX/ready"
  fi
} 9>"$WINEPREFIX/lock"
exec "$loader" "$@"
