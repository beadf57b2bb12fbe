#!/usr/bin/env bash
# The unpacked library folders (com.halvex.fuse.NativeLibrary) under a cache of the test's own:
# a JVM that unpacks keeps its folder and the two others used last, removes the older ones (with
# or without a lock file), and leaves alone a folder another JVM has loaded, other users' folders
# and what is no folder. JAVA runs CLASSPATH: tessaline.jar (with this build's libraries) and
# LoadNative. A second jar, whose watcher library differs by a byte, unpacks into another folder,
# as the jar of another build does.
set -euo pipefail
work="$(mktemp -d)"
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
uid="$(id -u)"
cache="$work/cache"
mkdir "$cache"
jar_tool="$(dirname "$(readlink -f "$JAVA")")/jar"
tessaline_jar="${CLASSPATH%%:*}"
loader_jar="${CLASSPATH#*:}"
other_jar="$work/other.jar"
cp "$tessaline_jar" "$other_jar"
mkdir "$work/x"
(cd "$work/x" && "$jar_tool" xf "$other_jar" native)
for library in "$work"/x/native/*/libfolderwatch.so; do echo >>"$library"; done
"$jar_tool" uf "$other_jar" -C "$work/x" native

load() { # JAR [hold]
  "$JAVA" -Dhalvex.native.dir="$cache" -cp "$1:$loader_jar" LoadNative "${@:2}"
}
folders() { (cd "$cache" && ls -A | LC_ALL=C sort | tr '\n' ' '); }
# A folder another build left: a library, last used DAYS ago (by its lock file, or the folder's
# time when it has none, as folders unpacked before there were lock files).
fake() { # NAME DAYS [nolock]
  mkdir -m 700 "$cache/$1"
  echo library >"$cache/$1/libfolderwatch.so"
  [ "${3:-}" = nolock ] || touch -d "$2 days ago" "$cache/$1/.lock"
  touch -d "$2 days ago" "$cache/$1"
}
expect() { # WHAT NAME... : exactly these entries in the cache
  local want
  want="$(printf '%s\n' "${@:2}" | LC_ALL=C sort | tr '\n' ' ')"
  [ "$(folders)" = "$want" ] || fail "$1: the cache holds [$(folders)], not [$want]"
}

# Older folders go, the two used last stay, and so do names that are not this user's folders.
p="halvex-libs-$uid"
fake "$p-0000000000000001" 1
fake "$p-0000000000000002" 2
fake "$p-0000000000000003" 3
fake "$p-0000000000000004" 4 nolock
fake "$p-0000000000000005" 5
fake "halvex-libs-$((uid + 1))-0000000000000006" 9
echo not-a-folder >"$cache/$p-0000000000000007"
load "$tessaline_jar" >/dev/null
own="$(cd "$cache" && ls -d "$p"-* | grep -v -- '-000000000000000[0-9]$')" || fail "no folder was unpacked"
[ -f "$cache/$own/.lock" ] || fail "the unpacked folder has no lock file"
expect "after a load" "$own" "$p-0000000000000001" "$p-0000000000000002" \
  "halvex-libs-$((uid + 1))-0000000000000006" "$p-0000000000000007"

# A folder that a running JVM has loaded stays, however old, until that JVM ends.
mkfifo "$work/in"
load "$tessaline_jar" hold <"$work/in" >"$work/holder.out" &
holder=$!
exec 3>"$work/in"
for _ in $(seq 100); do
  grep -q loaded "$work/holder.out" && break
  sleep 0.1
done
grep -q loaded "$work/holder.out" || fail "the holding JVM did not load"
touch -d "10 days ago" "$cache/$own/.lock"
load "$other_jar" >/dev/null
other="$(cd "$cache" && ls -d "$p"-* | grep -v -- '-000000000000000[0-9]$' | grep -vx "$own")" ||
  fail "the other jar unpacked into no folder of its own"
expect "while a JVM holds the oldest" "$own" "$other" "$p-0000000000000001" "$p-0000000000000002" \
  "halvex-libs-$((uid + 1))-0000000000000006" "$p-0000000000000007"
exec 3>&-
wait "$holder"
holder=""
load "$other_jar" >/dev/null
expect "once that JVM ended" "$other" "$p-0000000000000001" "$p-0000000000000002" \
  "halvex-libs-$((uid + 1))-0000000000000006" "$p-0000000000000007"
echo "pruning: older folders removed, the held one kept until released"
