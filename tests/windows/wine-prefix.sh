#!/usr/bin/env bash
# Makes the wine prefix the windows tests run in: 32-bit, under the build directory, so that
# no test depends on the user's ~/.wine, and two build directories never share a
# wineserver (whose named objects, our shared segment among them, are per prefix).
#
# The first start of wine fills the prefix (some 25 s); later calls find it ready. Wine's
# crash debugger is switched off: a PHP that crashes ends at once with its exception code
# as exit status, as on a server, instead of waiting on winedbg.
#
#   wine-prefix.sh PREFIX [ENGINE]   exit 77 (skipped) when wine is not installed or there
#                                    is no Windows engine at ENGINE to run in it, unless
#                                    QB_WINDOWS_TESTS=1 asks for the windows tests
set -euo pipefail

prefix=${1:?usage: wine-prefix.sh PREFIX [ENGINE]}
engine=${2:-}
skip() {
  echo "$1: the windows tests under wine are skipped"
  [ "${QB_WINDOWS_TESTS:-}" = 1 ] && exit 1
  exit 77
}
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  skip "wine is not installed (scripts/setup installs wine, wine32 and xvfb)"
fi
if [ -n "$engine" ] && [ ! -f "$engine/bin/php-cgi.exe" ]; then
  skip "no Windows engine at $engine, so no wine prefix made (scripts/build-php-win32)"
fi
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all
mkdir -p "$(dirname "$prefix")"

exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.qb-ready" ]; then
  echo "wine prefix $prefix ready"
  exit 0
fi

start=$(date +%s)
rm -rf "$prefix"
wine wineboot --init >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# Everything written to the prefix's registry files before it is called ready.
wineserver -w
touch "$prefix/.qb-ready"
echo "wine prefix $prefix made in $(( $(date +%s) - start )) s"
