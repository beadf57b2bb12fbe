#!/usr/bin/env bash
# End-to-end checks of the tessaline command line, run by CTest once per architecture:
#   e2e.sh errors|directory|names|trace|attach|watch|completion|stop|full|demo|deadmount|hung|libfuse
#   e2e.sh race [SECONDS]|fifo|readonly|unserved   (a directory store's containment)
#   e2e.sh unmount|options|outside|writesize       (tessaline unmount, -o, an unmount from outside, write sizes)
# TESSALINE_JAVA and TESSALINE_JAR name the build's JVM and jar; TESSALINE_E2E_BRIDGE, when set,
# is the file name of the bridge every server must have loaded. Every mount made here is taken
# down on exit, whatever the outcome.
set -euo pipefail
: "${TESSALINE_JAVA:?}" "${TESSALINE_JAR:?}"
export TESSALINE_JAVA TESSALINE_JAR LC_ALL=C.UTF-8
top="$(cd "$(dirname "$0")/../.." && pwd)"
launcher="$top/bin/tessaline"
work="$(mktemp -d /tmp/tessaline-e2e.XXXXXX)"
server_pid=""

cleanup() {
  if [ -n "$server_pid" ]; then
    kill -CONT "$server_pid" 2>/dev/null || true
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for m in "$work"/mnt*; do
    if mounted "$m"; then fusermount -uz "$m" || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/server.log" ]; then sed 's/^/  server: /' "$work/server.log" >&2; fi
  exit 1
}

mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts; }

# Polls a command until it succeeds or the deadline (seconds) passes.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Starts `tessaline mount MOUNTPOINT ARGS...` in the background and waits for the mount.
start_server() {
  local mountpoint="$1"
  shift
  mkdir -p "$mountpoint"
  "$launcher" mount "$mountpoint" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_until 30 mounted "$mountpoint" || fail "the mount at $mountpoint did not come up"
  if [ -n "${TESSALINE_E2E_BRIDGE:-}" ]; then
    grep -q "/$TESSALINE_E2E_BRIDGE\$" "/proc/$server_pid/maps" ||
      fail "the server has not loaded $TESSALINE_E2E_BRIDGE"
  fi
}

server_gone() { ! kill -0 "$server_pid" 2>/dev/null; }

# SIGTERM must unmount and end the server, promptly.
stop_server() {
  local mountpoint="$1"
  kill -TERM "$server_pid"
  wait_until 10 server_gone || fail "the server still runs 10 s after SIGTERM"
  wait "$server_pid" || true
  server_pid=""
  mounted "$mountpoint" && fail "still mounted after SIGTERM: $mountpoint"
  grep -q "unmounted $mountpoint" "$work/server.log" || fail "no unmount reported"
}

log_has() { grep -Eq "$1" "$work/server.log"; }
log_has_line() { grep -Fxq -- "$1" "$work/server.log"; }
log_has_text() { grep -Fq -- "$1" "$work/server.log"; }

# Awkward names, each printed as `ls --quoting-style=c` prints it: a newline with a line of its
# own after it, a tab, an ANSI escape, a byte that is not UTF-8, " -> ", quotes, a backslash, and
# two that stay as they are inside the quotes.
awkward_names=($'x\nforcescan 1' $'tab\there' $'esc\e[31mred' "$(printf 'bad\xff')" 'a -> b' 'say "hi"'
  'back\slash' 'quest?' "$(printf 'caf\xc3\xa9')")

# The quoted form of /NAME for the entry NAME in DIR: ls's, with the slash put in.
c_quoted() {
  local quoted
  quoted="$(cd "$1" && ls --quoting-style=c -d -- "$2")"
  printf '"/%s' "${quoted#\"}"
}

# A tree to copy: real headers plus links (relative, absolute, dangling), a non-ASCII name,
# an empty file and an empty directory.
make_source() {
  local src="$1"
  mkdir -p "$src/links" "$src/empty-dir"
  cp -a /usr/include/linux "$src/include"
  ln -s ../include/kernel.h "$src/links/relative"
  ln -s /usr/include/linux/kernel.h "$src/links/absolute"
  ln -s does-not-exist "$src/links/dangling"
  ln -s ../include "$src/links/to-dir"
  printf 'caf\xc3\xa9 \xf0\x9f\x98\x80\n' >"$src/caf$(printf '\xc3\xa9') $(printf '\xf0\x9f\x98\x80').txt"
  : >"$src/empty"
}

links_of() { (cd "$1" && find . -type l -printf '%P -> %l\n' | sort); }

check_directory() {
  local src="$work/src" served="$work/served" mnt="$work/mnt"
  make_source "$src"
  mkdir -p "$served"
  start_server "$mnt" --store "$served"

  cp -a "$src" "$mnt/copy"
  diff -r --no-dereference "$src" "$mnt/copy" || fail "cp -a: the mount differs from the source"
  diff -r --no-dereference "$src" "$served/copy" || fail "cp -a: the served directory differs"
  [ "$(links_of "$src")" = "$(links_of "$mnt/copy")" ] || fail "links changed through the mount"
  [ "$(links_of "$src")" = "$(links_of "$served/copy")" ] || fail "links changed in the served directory"

  local i copies=()
  for i in 1 2 3; do
    cp -a "$src/include" "$mnt/parallel-$i" &
    copies+=($!)
  done
  for i in "${copies[@]}"; do wait "$i" || fail "a copy running beside two others failed"; done
  for i in 1 2 3; do
    diff -r "$src/include" "$served/parallel-$i" || fail "copy $i of three running at once differs"
  done

  mkdir "$work/untar"
  tar -C "$mnt" -cf "$work/copy.tar" copy
  tar -C "$work/untar" -xf "$work/copy.tar"
  diff -r --no-dereference "$src" "$work/untar/copy" || fail "tar out of the mount differs"

  (
    cd "$mnt"
    git init -q repo
    cp -a "$src/include/a"*.h repo/
    cd repo
    git add .
    git -c user.name=Test -c user.email=test@example.org commit -qm "first commit"
    echo change >>auxvec.h
    git -c user.name=Test -c user.email=test@example.org commit -qam "second commit"
  ) || fail "git init, add or commit inside the mount"
  [ "$(git -C "$mnt/repo" log --format=%s)" = "$(printf 'second commit\nfirst commit')" ] ||
    fail "git log inside the mount"
  git -C "$served/repo" fsck --strict >/dev/null || fail "the served repository is not sound"
  [ -z "$(git -C "$mnt/repo" status --porcelain)" ] || fail "git status shows changes after the commit"

  head -c 3000000 /dev/urandom >"$work/random"
  cp "$work/random" "$mnt/through-mount"
  cmp "$work/random" "$served/through-mount" || fail "a file written through the mount differs on disk"
  printf XYZ | dd of="$mnt/through-mount" bs=1 seek=1234567 conv=notrunc status=none
  printf XYZ | dd of="$work/random" bs=1 seek=1234567 conv=notrunc status=none
  cmp "$work/random" "$served/through-mount" || fail "a write in the middle landed wrong"
  cp "$work/random" "$served/on-disk"
  cmp "$work/random" "$mnt/on-disk" || fail "a file written on disk reads differently through the mount"

  # A file deleted behind the mount while the kernel still has its entry is not found, not an I/O
  # error.
  rm "$served/on-disk"
  cat "$mnt/on-disk" 2>"$work/cat.err" && fail "a file deleted behind the mount was still read"
  grep -q 'No such file or directory' "$work/cat.err" ||
    fail "the open of a file deleted behind the mount: $(cat "$work/cat.err")"

  stop_server "$mnt"
}

# Names that are not valid UTF-8 through a directory store: each the very bytes on disk.
check_names() {
  local src="$work/src" served="$work/served" mnt="$work/mnt"
  local bad good moved
  bad="$(printf 'x\xff')" good="$(printf 'caf\xc3\xa9')" moved="$(printf 'y\xc3\x28\xed\xa0\x80')"
  mkdir -p "$served" "$src/$bad-dir"
  printf 'one\n' >"$src/$bad"
  printf 'two\n' >"$src/$bad-dir/$good$bad"
  ln -s "$bad" "$src/$bad-link"
  ln -s "../$bad-dir/$good$bad" "$src/$bad-dir/link-$good"
  start_server "$mnt" --store "$served"

  printf 'made\n' >"$mnt/$bad" || fail "creating a name that is not UTF-8 through the mount"
  [ "$(cat "$served/$bad")" = made ] || fail "not the very bytes on disk"
  [ "$(ls "$mnt")" = "$bad" ] || fail "the listing differs: $(ls "$mnt" | od -c)"
  [ "$(stat -c %s "$mnt/$bad")" = 5 ] || fail "stat through the mount"
  [ "$(cat "$mnt/$bad")" = made ] || fail "reading through the mount"
  mv "$mnt/$bad" "$mnt/$moved" || fail "renaming through the mount"
  [ "$(ls "$served")" = "$moved" ] || fail "renamed to other bytes on disk: $(ls "$served" | od -c)"
  rm "$mnt/$moved" || fail "removing through the mount"
  [ -z "$(ls "$served")" ] || fail "not removed on disk"

  cp -a "$src" "$mnt/copy" || fail "cp -a of a tree with names that are not UTF-8"
  diff -r --no-dereference "$src" "$mnt/copy" || fail "cp -a: the mount differs from the source"
  diff -r --no-dereference "$src" "$served/copy" || fail "cp -a: the served directory differs"
  [ "$(links_of "$src")" = "$(links_of "$served/copy")" ] || fail "link targets changed on disk"
  stop_server "$mnt"
}

check_trace() {
  local mnt="$work/mnt"
  start_server "$mnt" --trace
  mkdir "$mnt/d"
  printf 'hi\n' >"$mnt/d/f"
  [ "$(cat "$mnt/d/f")" = hi ] || fail "the memory store lost the data"
  wait_until 10 log_has '^mkdir +"/d" +200 +[0-9]+ us$' || fail "no trace line for mkdir"
  wait_until 10 log_has '^write +"/d/f" \[3 @ 0\] +200, 3 bytes +[0-9]+ us$' || fail "no trace line for write"
  ! stat "$mnt/nothing-here" 2>/dev/null || fail "a name nobody made exists"
  wait_until 10 log_has '^getattr +"/nothing-here" +404 not found' || fail "no trace line for a failed getattr"
  local name
  for name in "${awkward_names[@]}"; do
    : >"$mnt/$name"
    wait_until 10 log_has_text "create   $(c_quoted "$mnt" "$name") " || fail "no create line for $(c_quoted "$mnt" "$name")"
  done
  mv "$mnt/a -> b" "$mnt/c"
  wait_until 10 log_has_text 'rename   "/a -> b" -> "/c" ' || fail "no unambiguous rename line"
  ln -s 'a -> b' "$mnt/l"
  wait_until 10 log_has_text 'symlink  "/l" => "a -> b" ' || fail "no unambiguous symlink line"
  log_has '^forcescan' && fail "a name's newline made a line of its own"
  # The mount is made without allow_other: no other user may use it, whatever its modes say.
  chmod 755 "$work"
  [ "$(stat -c %a "$mnt/d")" = 777 ] || fail "a directory of the memory store does not show 0777"
  if setpriv --reuid=nobody --regid=nogroup --clear-groups ls "$mnt/d" >/dev/null 2>&1; then
    fail "another user could list the mount"
  fi
  stop_server "$mnt"
}

# The default mount keeps its workers attached and takes 128 KiB writes in one request;
# --attach request has the library's defaults: 4 KiB write requests.
check_attach() {
  local mnt="$work/mnt"
  head -c 131072 /dev/urandom >"$work/block"
  for attach in default worker request; do
    if [ "$attach" = default ]; then start_server "$mnt" --trace; else start_server "$mnt" --trace "--attach=$attach"; fi
    dd if="$work/block" of="$mnt/f" bs=128k status=none
    cmp "$work/block" "$mnt/f" || fail "$attach: the file differs"
    if [ "$attach" = request ]; then
      wait_until 10 log_has '^write +"/f" \[4096 @ 126976\]' || fail "$attach: no 4 KiB write request"
      log_has '^write +"/f" \[131072 @ 0\]' && fail "$attach: a 128 KiB write request"
    else
      wait_until 10 log_has '^write +"/f" \[131072 @ 0\]' || fail "$attach: not one 128 KiB write request"
    fi
    stop_server "$mnt"
  done
  expect_error "--attach fast is not worker or request" "$launcher" mount "$mnt" --attach fast
  expect_error "--attach needs a value: worker or request" "$launcher" mount "$mnt" --attach=
  expect_error "unknown option --stor" "$launcher" mount "$mnt" --stor=memory
}

# Starts `tessaline watch ARGS...` in the background, its output in $work/server.log (stdout in
# $work/watch.out instead when that is the first argument), and waits until it watches the last.
start_watch() {
  local out="$work/server.log"
  if [ "$1" = "$work/watch.out" ]; then out="$1" && shift; fi
  "$launcher" watch "$@" >>"$out" 2>>"$work/server.log" &
  server_pid=$!
  wait_until 30 log_has "watching ${*: -1} as folder" || fail "the watcher of $* did not start"
}

stop_watch() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  : >"$work/server.log"
}

# The lines of the log that name paths at or below $1, in order.
lines_of() { grep -E "\"${1}[\"/]" "$work/server.log" || true; }

check_watch() {
  mkdir -p "$work/w1" "$work/w2" "$work/outside"
  start_watch "$work/w1" "$work/w2"
  touch "$work/w1/a"
  mkdir "$work/w2/sub"
  wait_until 10 log_has '^create +1 "/a"$' || fail "no create event from folder 1"
  wait_until 10 log_has '^create +2 "/sub"$' || fail "no create event from folder 2"
  mv "$work/w1/a" "$work/w1/b"
  wait_until 10 log_has_line 'move     1 "/a" -> "/b"' || fail "no move event in the one form"
  local name
  for name in "${awkward_names[@]}"; do
    touch "$work/w1/$name"
    wait_until 10 log_has_line "create   1 $(c_quoted "$work/w1" "$name")" ||
      fail "no create line for $(c_quoted "$work/w1" "$name")"
  done
  mv "$work/w1/a -> b" "$work/w1/c"
  wait_until 10 log_has_line 'move     1 "/a -> b" -> "/c"' || fail "no unambiguous move line"
  log_has '^forcescan' && fail "a name's newline made a line of its own"

  # A tree made at once, ten times over: each level printed created once, parents first, then at
  # most the write; whatever the watcher itself saw of it.
  local i got want
  for i in $(seq 1 10); do
    mkdir -p "$work/w1/t$i/b/c" && echo >"$work/w1/t$i/b/c/f"
  done
  touch "$work/w1/end"
  wait_until 10 log_has_line 'create   1 "/end"' || fail "no create line after the trees"
  for i in $(seq 1 10); do
    got="$(lines_of "/t$i")"
    want="$(printf 'create   1 "/t%s%s"\n' "$i" "" "$i" /b "$i" /b/c "$i" /b/c/f)"
    [ "$got" = "$want" ] || [ "$got" = "$want"$'\n'"modify   1 \"/t$i/b/c/f\"" ] ||
      fail "mkdir -p t$i/b/c; echo >t$i/b/c/f printed:"$'\n'"$got"
  done

  # A tree moved in, on to the other folder, then out of both: its entries printed created on
  # arrival, a move out as a deletion, no path with a trailing slash.
  mkdir -p "$work/outside/m/n" && touch "$work/outside/m/n/f"
  mv "$work/outside/m" "$work/w1/m"
  wait_until 10 log_has_line 'create   1 "/m/n/f"' || fail "a tree moved in was not printed whole"
  mv "$work/w1/m" "$work/w2/m"
  wait_until 10 log_has_line 'create   2 "/m/n/f"' || fail "a tree moved on to folder 2 was not printed whole"
  mv "$work/w2/m" "$work/outside/m"
  wait_until 10 log_has_line 'delete   2 "/m"' || fail "no delete for a tree moved out"
  want="$(printf '%s\n' 'create   1 "/m"' 'create   1 "/m/n"' 'create   1 "/m/n/f"' 'delete   1 "/m"' \
    'create   2 "/m"' 'create   2 "/m/n"' 'create   2 "/m/n/f"' 'delete   2 "/m"')"
  [ "$(lines_of /m)" = "$want" ] || fail "the tree's journey printed:"$'\n'"$(lines_of /m)"
  log_has '/"( |$)' && fail "a path with a trailing slash: $(grep -E '/"( |$)' "$work/server.log")"
  stop_watch

  # JSON: one object per line, pure ASCII, whose paths give the very bytes of every name back.
  mkdir -p "$work/w3"
  start_watch "$work/watch.out" --format json "$work/w3"
  for name in "${awkward_names[@]}"; do touch "$work/w3/$name"; done
  mv "$work/w3/a -> b" "$work/w3/c"
  touch "$work/w3/end"
  wait_until 10 grep -q '"path":"/end"' "$work/watch.out" || fail "no JSON line for /end"
  python3 - "$work/w3" "$work/watch.out" <<'PY' || fail "the JSON lines: $(cat "$work/watch.out")"
import json, os, sys
lines = open(sys.argv[2], "rb").read().decode("ascii").splitlines()
events = [json.loads(line) for line in lines]
made = {os.fsencode(e["path"]) for e in events if e["event"] == "create"}
want = {b"/" + name for name in os.listdir(os.fsencode(sys.argv[1]))} - {b"/c"} | {b"/a -> b"}
assert made == want, (made ^ want)
assert {"event": "move", "folder": 1, "from": "/a -> b", "to": "/c"} in events, events
PY
  stop_watch

  # A root moved away: the watcher asks for a rescan, which finds the folder gone.
  mkdir -p "$work/w4/d"
  start_watch "$work/w4"
  mv "$work/w4" "$work/w4-moved"
  wait_until 10 log_has_line 'delete   1 "/"' || fail "a root moved away was not printed deleted"
  [ "$(grep -v '^tessaline: ' "$work/server.log" | grep -v '^folderwatch: ')" = "$(printf 'forcescan 1\ndelete   1 "/"')" ] ||
    fail "a root moved away printed: $(cat "$work/server.log")"
  stop_watch

  # Nested roots: an event is reported once, for the most specific root that holds it.
  mkdir -p "$work/w1/inner"
  start_watch "$work/w1" "$work/w1/inner"
  touch "$work/w1/inner/x" "$work/w1/y"
  wait_until 10 log_has_line 'create   1 "/y"' || fail "no create event from the outer root"
  log_has_line 'create   2 "/x"' || fail "no create event from the inner root"
  log_has 'inner/x' && fail "an event in the inner root was reported for the outer one too"
  stop_watch
  ln -s w1 "$work/w1-link"
  expect_error "watched folder $work/w1-link is $work/w1, given already as folder 1" \
    timeout 20 "$launcher" watch "$work/w1" "$work/w2" "$work/w1-link"
  expect_error "watched folder $work/w1 is given already as folder 1" timeout 20 "$launcher" watch "$work/w1" "$work/w1/"
  expect_error "--format xml is not text or json" "$launcher" watch --format xml "$work/w1"
}

# What the bash completion offers for the words given, the last being the one completed (run in
# $work/c, which holds the directories mnt and data and the file mfile): one line, sorted.
completions() {
  (
    cd "$work/c"
    # shellcheck source=/dev/null
    source "$top/host/completion/tessaline"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _tessaline
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
  )
}

check_completion() {
  mkdir -p "$work/c/mnt" "$work/c/data"
  : >"$work/c/mfile"
  local case words want got
  while IFS='|' read -r words want; do
    read -ra case <<<"$words"
    [ "${words: -1}" = " " ] && case+=("")
    got="$(completions "${case[@]}")"
    [ "$got" = "$want" ] || fail "completing '$words': '$got', not '$want'"
  done <<'CASES'
tessaline |--help --version demo mount unmount watch
tessaline m|mount
tessaline mount --a|--attach
tessaline mount --attach |request worker
tessaline mount --attach = |request worker
tessaline mount --attach=w|worker
tessaline mount --store m|memory mnt
tessaline mount --store = |data memory mnt
tessaline mount -o |fsname= ro
tessaline mount -o ro,f|ro,fsname=
tessaline mount -o ro,fsname = |
tessaline mount m|mnt
tessaline mount --trace d|data
tessaline watch --format |json text
tessaline watch --format=j|json
tessaline watch |data mnt
tessaline unmount |data mnt
tessaline unmount --|--help
tessaline demo |
tessaline bogus |
CASES
  # Everything the help lists is offered: each command, and each option of each command.
  local command option
  for command in $("$launcher" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }'); do
    [[ " $(completions tessaline "") " == *" $command "* ]] || fail "the completion lacks the command $command"
  done
  for command in mount watch demo; do
    for option in $("$launcher" "$command" --help | awk '/^Options:/ { on = 1; next } on && /^  -/ { print ($1 ~ /,$/ ? $2 : $1) }'); do
      [[ " $(completions tessaline "$command" -) " == *" $option "* ]] ||
        fail "the completion lacks $command $option"
    done
  done
  echo "ok: mount completes to $(completions tessaline mount -)"
}

# A stop must not cut writers off: the first SIGTERM detaches the mount, says how many files are
# still open and serves them until they are closed, then the server ends; a second SIGTERM ends
# it at once. The copy is fed in chunks, 2 s in all, so that the stop comes in its middle.
check_stop() {
  local served="$work/served" mnt="$work/mnt" cp_pid i
  mkdir -p "$served"
  head -c 4000000 /dev/urandom >"$work/source"
  start_server "$mnt" --store "$served"
  # shellcheck disable=SC2216 # cp reads the pipe as /dev/stdin
  for i in $(seq 0 39); do
    dd if="$work/source" bs=100000 skip="$i" count=1 status=none
    sleep 0.05
  done | cp /dev/stdin "$mnt/copy" 2>"$work/cp.err" &
  cp_pid=$!
  wait_until 10 test -s "$served/copy" || fail "the copy did not start"
  kill -TERM "$server_pid"
  wait_until 10 log_has "detached $mnt: serving 1 open file until it is closed" ||
    fail "the first SIGTERM did not say it serves the open file"
  mounted "$mnt" && fail "still mounted after the first SIGTERM"
  server_gone && fail "the server ended while a file was open"
  wait "$cp_pid" || fail "cp was cut off by the stop: $(cat "$work/cp.err")"
  cmp "$work/source" "$served/copy" || fail "the copy is not whole"
  wait_until 10 server_gone || fail "the server still runs 10 s after the last file was closed"
  wait "$server_pid" || fail "the server's exit status after an orderly stop is not 0"
  server_pid=""
  log_has "unmounted $mnt" || fail "no unmount reported"

  start_server "$mnt" --store "$served"
  exec 3>"$mnt/held"
  kill -TERM "$server_pid"
  wait_until 10 log_has "detached $mnt: serving 1 open file" || fail "the held file was not counted"
  kill -TERM "$server_pid"
  wait_until 10 server_gone || fail "the server still runs 10 s after a second SIGTERM"
  server_pid=""
  log_has "stopped at once: 1 open file cut off" || fail "the second SIGTERM did not say what it cut off"
  if echo late >&3 2>/dev/null; then fail "a write after the second SIGTERM succeeded"; fi
  exec 3>&-
  return 0
}

# A memory store on a small heap, filled with empty files: the store is full (ENOSPC, and statfs
# shows no space left) before the heap is, and the mount still serves and makes room on deletes.
check_full() {
  local mnt="$work/mnt" made=0
  TESSALINE_JAVA_OPTS="${TESSALINE_JAVA_OPTS:-} -Xmx12m" start_server "$mnt"
  mkdir "$mnt/d"
  while { : >"$mnt/d/f$made"; } 2>"$work/err"; do made=$((made + 1)); done
  grep -q "No space left on device" "$work/err" || fail "a full store answered: $(cat "$work/err")"
  [ "$made" -gt 10000 ] || fail "only $made empty files fit"
  [ "$(stat -f -c %a "$mnt")" = 0 ] || fail "a full store shows space left: $(stat -f -c %a "$mnt") KiB"
  [ "$(find "$mnt/d" -type f | wc -l)" = "$made" ] || fail "the listing lacks files"
  rm "$mnt/d/f"1*
  echo again >"$mnt/d/again" || fail "no room after deleting"
  [ "$(cat "$mnt/d/again")" = again ] || fail "the file made after deleting reads differently"
  [ "$(stat -f -c %a "$mnt")" -gt 0 ] || fail "statfs shows no space after deleting"
  echo "ok: $made empty files, then ENOSPC"
  stop_server "$mnt"
}

# Runs the launcher expecting failure: one line on stderr holding `expected`, exit status not 0.
expect_error() {
  local expected="$1"
  shift
  local rc=0
  "$@" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -ne 0 ] || fail "exit status 0 for: $*"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "not one line for: $* ($(cat "$work/err"))"
  grep -q -- "$expected" "$work/err" || fail "expected '$expected' for: $*, got: $(cat "$work/err")"
  echo "ok: $(cat "$work/err")"
}

check_errors() {
  local mnt="$work/mnt"
  mkdir -p "$mnt"
  # The jar says what it is: its version on the command line and in its manifest.
  [ "$("$launcher" --version)" = "tessaline $TESSALINE_VERSION" ] || fail "--version: $("$launcher" --version 2>&1)"
  python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("META-INF/MANIFEST.MF").decode())' \
    "$TESSALINE_JAR" >"$work/manifest"
  for entry in "Automatic-Module-Name: com.halvex.tessaline" "Implementation-Title: tessaline" \
    "Implementation-Version: $TESSALINE_VERSION"; do
    grep -q "^$entry" "$work/manifest" || fail "the manifest lacks '$entry'"
  done
  : >"$work/a-file"
  mkdir -p "$work/full" && : >"$work/full/x"
  expect_error "mount point $work/missing does not exist" "$launcher" mount "$work/missing"
  expect_error "mount point $work/a-file is not a directory" "$launcher" mount "$work/a-file"
  expect_error "mount point $work/full is not empty" "$launcher" mount "$work/full"
  expect_error "store directory $work/no-store does not exist" "$launcher" mount "$mnt" --store "$work/no-store"
  expect_error "watched folder $work/a-file/x cannot be reached: " "$launcher" watch "$work/a-file/x"
  mkdir -p "$work/served/inner"
  expect_error "lies inside the served directory" "$launcher" mount "$work/served/inner" --store "$work/served"
  expect_error "fusermount is not on PATH" env PATH=/nonexistent "$TESSALINE_JAVA" -jar "$TESSALINE_JAR" mount "$mnt"
  expect_error "/dev/fuse is missing" unshare -m sh -c 'mount -t tmpfs none /dev && exec "$0" mount "$1"' \
    "$launcher" "$mnt"
  # A user who may not open /dev/fuse: refused before the mount is tried, not when it never appears.
  # That user runs copies of the launcher and the jar, since the checkout may be private to root.
  chmod 755 "$work"
  mkdir -p "$work/shared/bin"
  cp "$launcher" "$work/shared/bin/tessaline"
  cp "$TESSALINE_JAR" "$work/shared/tessaline.jar"
  chmod -R a+rX "$work/shared"
  expect_error "no access to /dev/fuse for user nobody" unshare -m sh -c \
    'mount -t tmpfs none /dev && mknod -m 600 /dev/fuse c 10 229 &&
     exec setpriv --reuid=nobody --regid=nogroup --clear-groups env TESSALINE_JAR="$2" "$0" mount "$1"' \
    "$work/shared/bin/tessaline" "$mnt" "$work/shared/tessaline.jar"
  expect_error "--store needs a value" "$launcher" mount "$mnt" --store
  start_server "$mnt"
  expect_error "mount point $mnt is busy" "$launcher" mount "$mnt"
  stop_server "$mnt"
  rm -rf "$mnt"
  mounted "$mnt" && fail "a refused mount left something mounted"
  echo "ok: nothing left mounted"
}

# A server killed with SIGKILL leaves a dead mount: every use of it, or of a directory in it, names
# it and what clears it, and mount --force clears it.
check_deadmount() {
  local mnt="$work/mnt" other="$work/mnt-other"
  start_server "$mnt"
  mkdir "$mnt/sub"
  kill -KILL "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  mounted "$mnt" || fail "the killed server's mount is gone: nothing to check"
  mkdir -p "$other"
  local clears="fusermount -uz $mnt clears it"
  expect_error "mount point $mnt is a dead mount, .*$clears, or tessaline mount --force $mnt" "$launcher" mount "$mnt"
  expect_error "mount point $mnt/sub lies in the dead mount $mnt, .*$clears\$" "$launcher" mount "$mnt/sub"
  expect_error "store directory $mnt/sub lies in the dead mount $mnt, .*$clears\$" \
    "$launcher" mount "$other" --store "$mnt/sub"
  expect_error "watched folder $mnt/sub lies in the dead mount $mnt, .*$clears\$" "$launcher" watch "$mnt/sub"
  "$launcher" mount "$mnt" --force >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_until 30 log_has "serving the memory store at $mnt" || fail "mount --force did not serve"
  log_has "^tessaline: cleared the dead mount $mnt\$" || fail "--force did not say it cleared the dead mount"
  mkdir "$mnt/new" && [ "$(ls "$mnt")" = new ] || fail "the mount made after --force does not serve"
  stop_server "$mnt"
  mounted "$mnt" && fail "a mount is left after --force and SIGTERM"
  return 0
}

# A server that is stopped (SIGSTOP) leaves a mount that answers nothing: every check of a path in
# it gives up after the time limit (1 s here) and says what clears it, instead of hanging.
check_hung() {
  local mnt="$work/mnt" other="$work/mnt-other" started
  start_server "$mnt"
  mkdir "$mnt/sub"
  kill -STOP "$server_pid"
  mkdir -p "$other"
  export TESSALINE_JAVA_OPTS="${TESSALINE_JAVA_OPTS:-} -Dtessaline.responseLimit=1"
  local remedy="is not responding (no answer in 1 s; is its server stopped?): fusermount -uz $mnt detaches it, then"
  started=$SECONDS
  expect_error "mount point $mnt is a FUSE mount that $remedy" timeout 20 "$launcher" mount "$mnt" --force
  expect_error "mount point $mnt/sub lies in the FUSE mount $mnt, which $remedy" timeout 20 "$launcher" mount "$mnt/sub"
  expect_error "store directory $mnt/sub lies in the FUSE mount $mnt, which $remedy" \
    timeout 20 "$launcher" mount "$other" --store "$mnt/sub"
  expect_error "watched folder $mnt/sub lies in the FUSE mount $mnt, which $remedy" timeout 20 "$launcher" watch "$mnt/sub"
  expect_error "watched folder $work holds the FUSE mount $mnt, which $remedy" timeout 20 "$launcher" watch "$work"
  [ $((SECONDS - started)) -lt 20 ] || fail "the checks took $((SECONDS - started)) s"
  kill -CONT "$server_pid"
  [ "$(ls "$mnt")" = sub ] || fail "the mount does not serve once its server goes on"
  stop_server "$mnt"
}

# A glob, not find: other tests' temporary directories may vanish while /tmp is read.
demo_leftovers() { { compgen -G '/tmp/tessaline-demo-*' || true; } | wc -l; }

check_demo() {
  local before after
  before="$(demo_leftovers)"
  "$launcher" demo >"$work/demo.log" 2>&1 || fail "the demo failed: $(tail -5 "$work/demo.log")"
  for line in '^  greeting.txt$' '^  Tessaline ' '^    rename +"/docs/hello.txt" -> "/docs/greeting.txt" +200' \
    '^    move +1 "/notes.txt" -> "/archive/notes-1.txt"$' '^    delete +1 "/archive"$' '^Done: '; do
    grep -Eq "$line" "$work/demo.log" || fail "the demo's transcript lacks $line"
  done
  after="$(demo_leftovers)"
  [ "$before" = "$after" ] || fail "the demo left temporary directories behind"
  grep -q tessaline-demo /proc/self/mounts && fail "the demo left a mount behind"
  return 0
}

# The jar on machines that lack one libfuse or both, made by hiding this architecture's library
# files under an empty file in a mount namespace of its own: the server loads the bridge for the
# libfuse that is left and serves, or says in one line that neither is there.
check_libfuse() {
  local arch lib2 lib3
  arch="$("$TESSALINE_JAVA" -XshowSettings:properties -version 2>&1 | awk '$1 == "os.arch" { print $3 }')"
  [ "$arch" = amd64 ] && arch=x86_64
  lib2="$(readlink -f "/usr/lib/$arch-linux-gnu/libfuse.so.2")"
  lib3="$(readlink -f "/usr/lib/$arch-linux-gnu/libfuse3.so.3")"
  for hide in "libfusebridge3.so $lib2" "libfusebridge.so $lib3" "none $lib2 $lib3"; do
    # shellcheck disable=SC2086 # the bridge, then the files to hide
    unshare -m "$0" hidden $hide || fail "with ${hide#* } hidden"
  done
}

# Run by check_libfuse in its own mount namespace: e2e.sh hidden BRIDGE|none FILE...
check_hidden() {
  local bridge="$1" mnt="$work/mnt"
  shift
  for file in "$@"; do mount --bind /dev/null "$file"; done
  mkdir -p "$mnt"
  if [ "$bridge" = none ]; then
    expect_error "neither libfuse 2 (libfuse.so.2) nor libfuse 3 (libfuse3.so.3) is installed" \
      "$launcher" mount "$mnt"
    return 0
  fi
  TESSALINE_E2E_BRIDGE="$bridge" start_server "$mnt"
  echo served >"$mnt/f" && [ "$(cat "$mnt/f")" = served ] || fail "the mount does not serve"
  stop_server "$mnt"
  echo "ok: $bridge serves with $* hidden"
}

# Containment of a directory store: what it serves stays inside the served directory, and what is
# swapped in there is neither waited on nor replaced.
# The race: for SECONDS (4 unless given; `e2e.sh race 20` is the long run) the served directory
# d is exchanged (renameat2 RENAME_EXCHANGE) with a link to a directory outside while readers and
# writers work in d through the mount; nothing they do may reach outside. The link's target is
# relative and dangles when the kernel follows it through the mount, so whatever reaches the
# outside directory went there through the store.

# Directory $1 as names, kinds, sizes, times, link targets and contents.
snapshot() {
  (cd "$1" && find . -printf '%P %y %s %T@ %l\n' | sort && find . -type f -exec cat {} + | md5sum)
}

# Exchanges $1 and $2 without pause until $3 seconds have passed, then leaves them as they were;
# prints the number of exchanges.
exchange_for() {
  python3 - "$@" <<'PY'
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, seconds = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), float(sys.argv[3])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
def exchange():
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
n, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    exchange()
    n += 1
if n % 2:
    exchange()
print(n)
PY
}

# Reads in directory $1 until $work/stop exists: a line in $work/seen for each answer that came
# from outside, one in $work/reads per round.
race_reader() {
  until [ -e "$work/stop" ]; do
    [ "$(cat "$1/secret" 2>/dev/null)" = outside ] && echo read >>"$work/seen"
    [ "$(stat -c %s "$1/secret" 2>/dev/null)" = 8 ] && echo getattr >>"$work/seen"
    [ -n "$(find "$1" -mindepth 1 -maxdepth 1 -name outside-only 2>/dev/null)" ] && echo readdir >>"$work/seen"
    [ "$(readlink "$1/link" 2>/dev/null)" = outside ] && echo readlink >>"$work/seen"
    echo . >>"$work/reads"
  done
}

# Changes names in directory $1 that also exist outside, until $work/stop exists.
race_writer() {
  local i=0
  until [ -e "$work/stop" ]; do
    i=$(((i + 1) % 20))
    {
      echo inside >"$1/w-$i"
      echo more >>"$1/w-$i"
      truncate -s 1 "$1/w-$i"
      touch -d @1000000 "$1/w-$i"
      mv "$1/w-$i" "$1/v-$i"
      rm "$1/v-$i"
      mkdir "$1/k-$i"
      rmdir "$1/k-$i"
      ln -s t "$1/l-$i"
      rm "$1/l-$i"
    } 2>/dev/null || true
    echo . >>"$work/writes"
  done
}

check_race() {
  local seconds="${1:-4}" served="$work/tree/s" outside="$work/tree/out/o" mnt="$work/mnt"
  local before after exchanges workers=()
  mkdir -p "$served/d" "$outside"
  echo inside >"$served/d/secret"
  ln -s inside "$served/d/link"
  ln -s ../out/o "$served/dl"
  echo outside >"$outside/secret"
  ln -s outside "$outside/link"
  : >"$outside/outside-only"
  for i in $(seq 0 19); do
    echo outside >"$outside/w-$i"
    echo outside >"$outside/v-$i"
    mkdir "$outside/k-$i-kept"
    ln -s outside "$outside/l-$i"
  done
  : >"$work/seen" && : >"$work/reads" && : >"$work/writes"
  before="$(snapshot "$outside")"
  start_server "$mnt" --store "$served"
  for _ in 1 2; do
    race_reader "$mnt/d" &
    workers+=($!)
    race_writer "$mnt/d" &
    workers+=($!)
  done
  exchanges="$(exchange_for "$served/d" "$served/dl" "$seconds")" || true
  touch "$work/stop"
  wait "${workers[@]}"
  [ -n "$exchanges" ] || fail "renameat2 could not exchange the directory and the link"
  after="$(snapshot "$outside")"
  echo "race: $seconds s, $exchanges exchanges, $(wc -l <"$work/reads") read rounds," \
    "$(wc -l <"$work/writes") write rounds, $(wc -l <"$work/seen") answers from outside" \
    "($(sort "$work/seen" | uniq -c | tr -s ' \n' ' '))"
  [ -s "$work/seen" ] && fail "the mount answered from outside the served directory"
  [ "$before" = "$after" ] ||
    fail "the outside directory changed: $(diff <(echo "$before") <(echo "$after") | head -20)"
  [ -d "$served/d" ] && [ ! -L "$served/d" ] || fail "the exchanges did not end where they began"
  stop_server "$mnt"
}

# Runs a command through a mount that must fail at once with `expected` (strerror texts, an ERE),
# neither hang nor succeed. A command stuck on a pipe is freed by opening every pipe here.
refused_at_once() {
  local expected="$1" rc=0
  shift
  timeout -k 1 5 "$@" >"$work/cmd.out" 2>"$work/cmd.err" &
  wait $! || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    find "$work" -type p -exec timeout 2 sh -c ': <>"$1"' sh {} \;
    fail "still blocked after 5 s: $*"
  fi
  [ "$rc" -ne 0 ] || fail "succeeded: $* (read: $(head -c 40 "$work/cmd.out" | od -An -c | head -2))"
  grep -Eq "$expected" "$work/cmd.err" || fail "$*: expected '$expected', got: $(cat "$work/cmd.err")"
  echo "ok: $* -> $(cat "$work/cmd.err")"
}

# The file $1/f, just read through the mount $2, is replaced on disk by a $3 (pipe or device).
# The kernel still has its entry and opens it at once (unless a loaded machine took more than the
# entry's second, when the kernel looks the name up again and finds nothing served).
swap_in() {
  local served="$1" mnt="$2"
  rm -f "$served/f"
  echo plain >"$served/f"
  [ "$(cat "$mnt/f")" = plain ] || fail "the plain file does not read through the mount"
  rm "$served/f"
  case "$3" in
    pipe) mkfifo "$served/f" ;;
    device) mknod "$served/f" c 1 9 ;;  # /dev/urandom's numbers
  esac
}

# Whether process $2 ends within $1 seconds.
ends_within() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# Opens file $1 for reading until $work/stop exists; a line in $work/seen for each open still
# waiting after 3 s (then every pipe here is opened, which frees it; one that stays stuck is left
# to the server's end), one in $work/reads per open.
race_opener() {
  local pid
  until [ -e "$work/stop" ]; do
    cat "$1" >/dev/null 2>&1 &
    pid=$!
    if ! ends_within 3 "$pid"; then
      echo blocked >>"$work/seen"
      find "$work" -type p -exec timeout 2 sh -c ': <>"$1"' sh {} \;
      ends_within 3 "$pid" || return 0
    fi
    wait "$pid" || true
    echo . >>"$work/reads"
  done
}

# A pipe or a device in place of a file the kernel knows, and then a file exchanged with a pipe
# (renameat2) for 3 s while it is opened through the mount: no open waits on the pipe.
check_fifo() {
  local served="$work/served" mnt="$work/mnt" refused="No such device or address|No such file or directory"
  local workers=() exchanges
  mkdir -p "$served"
  start_server "$mnt" --store "$served"
  for kind in pipe device; do
    swap_in "$served" "$mnt" "$kind"
    refused_at_once "$refused" cat "$mnt/f"
    swap_in "$served" "$mnt" "$kind"
    # Once the kernel's entry for f has expired, the write is a create over what is not served.
    refused_at_once "$refused|File exists" sh -c 'echo x >"$1"' sh "$mnt/f"
  done
  rm "$served/f"
  echo plain >"$served/f"
  mkfifo "$served/p"
  : >"$work/seen" && : >"$work/reads"
  for _ in 1 2 3 4; do
    race_opener "$mnt/f" &
    workers+=($!)
  done
  exchanges="$(exchange_for "$served/f" "$served/p" 3)" || true
  touch "$work/stop"
  wait "${workers[@]}"
  echo "fifo: 3 s, $exchanges exchanges, $(wc -l <"$work/reads") opens, $(wc -l <"$work/seen") waited on the pipe"
  [ -s "$work/seen" ] && fail "an open through the mount waited on a pipe exchanged in"
  stop_server "$mnt"
}

# A read-only bind mount served (in a mount namespace of its own, which takes the bind mount away
# at its end): every change is refused as a matter of access.
check_readonly() {
  unshare -m "$0" readonly-inside || fail "on a read-only bind mount"
}

check_readonly_inside() {
  local rw="$work/rw" ro="$work/ro" mnt="$work/mnt" denied="Permission denied"
  mkdir -p "$rw/dir" "$ro"
  echo plain >"$rw/f"
  mount --bind "$rw" "$ro"
  mount -o remount,bind,ro "$ro"
  start_server "$mnt" --store "$ro"
  refused_at_once "$denied" touch "$mnt/new"
  refused_at_once "$denied" sh -c 'echo x >>"$1"' sh "$mnt/f"
  refused_at_once "$denied" touch -d @1000000 "$mnt/f"
  refused_at_once "$denied" truncate -s 0 "$mnt/f"
  refused_at_once "$denied" rm "$mnt/f"
  refused_at_once "$denied" mv "$mnt/f" "$mnt/g"
  refused_at_once "$denied" rmdir "$mnt/dir"
  [ "$(cat "$mnt/f")" = plain ] || fail "the read-only file does not read as it was"
  stop_server "$mnt"
  umount "$ro"
}

# A pipe on disk is not served, yet it is there: nothing made through the mount replaces it.
check_unserved() {
  local served="$work/served" mnt="$work/mnt"
  mkdir -p "$served"
  mkfifo "$served/p"
  echo plain >"$served/plain"
  start_server "$mnt" --store "$served"
  refused_at_once "File exists" touch "$mnt/p"
  refused_at_once "File exists" sh -c 'echo x >"$1"' sh "$mnt/p"
  refused_at_once "Permission denied" mv "$mnt/plain" "$mnt/p"
  [ -p "$served/p" ] || fail "the pipe was replaced"
  [ "$(cat "$served/plain")" = plain ] || fail "the file moved onto the pipe is gone"
  stop_server "$mnt"
}

absent() {
  ! stat "$1" >/dev/null 2>&1
}

# Entries removed behind the mount, after the kernel has seen them gone, take names that come
# back through the mount: a rename onto the name of a file or a directory that went, a file created
# there. The server must stay up (it once died in libfuse's node bookkeeping) and serve the result.
check_behind() {
  local served="$work/served" mnt="$work/mnt"
  mkdir -p "$served/d/sub" "$served/e"
  echo gone >"$served/a"
  echo moved >"$served/b"
  echo inner >"$served/e/x"
  echo old >"$served/c"
  start_server "$mnt" --store "$served"
  cat "$mnt/a" "$mnt/c" >/dev/null
  ls "$mnt/d/sub" >/dev/null
  rm "$served/a" "$served/c"
  rm -r "$served/d"
  local name
  for name in a c d; do  # once the kernel's entries expire
    wait_until 10 absent "$mnt/$name" || fail "$name is still seen after its removal"
  done
  mv "$mnt/b" "$mnt/a" || fail "rename onto a file removed behind the mount"
  mv "$mnt/e" "$mnt/d" || fail "rename onto a directory removed behind the mount"
  echo new >"$mnt/c" || fail "create over a file removed behind the mount"
  [ "$(cat "$mnt/a" "$mnt/d/x" "$mnt/c")" = "$(printf 'moved\ninner\nnew')" ] || fail "the names do not serve the new entries"
  [ "$(cat "$served/a" "$served/d/x" "$served/c")" = "$(printf 'moved\ninner\nnew')" ] || fail "the store does not hold the new entries"
  stop_server "$mnt"
}

# tessaline unmount DIR takes down a mount that another process serves, which then ends; a
# directory that is no mount, or a mount that is not FUSE, is refused in one line.
check_unmount() {
  local mnt="$work/mnt"
  start_server "$mnt"
  "$launcher" unmount "$mnt" >"$work/out" 2>&1 || fail "unmount: $(cat "$work/out")"
  grep -Fxq "tessaline: unmounted $mnt" "$work/out" || fail "unmount said: $(cat "$work/out")"
  mounted "$mnt" && fail "still mounted after tessaline unmount"
  wait_until 10 server_gone || fail "the server still runs 10 s after tessaline unmount"
  wait "$server_pid" || fail "the server's exit status after an unmount from outside is not 0"
  server_pid=""
  log_has "$mnt was unmounted from outside" || fail "the server did not say it was unmounted"
  expect_error "$mnt is not a mount point" "$launcher" unmount "$mnt"
  expect_error "/proc is not a FUSE mount (it is proc)" "$launcher" unmount /proc
  expect_error "unmount needs a mount point" "$launcher" unmount
}

# -o ro: every change fails with "Read-only file system" while reads are served; -o fsname=NAME
# is the source the mount table shows; an option the library fixes is refused saying so.
check_options() {
  local mnt="$work/mnt"
  start_server "$mnt" -o ro -o fsname=Read.Only.View
  awk -v m="$mnt" '$2 == m { print $1, $4 }' /proc/self/mounts | grep -q '^Read\.Only\.View ro,' ||
    fail "not the name and ro: $(grep " $mnt " /proc/self/mounts)"
  wait_until 10 log_has_text "serving the memory store read-only at $mnt" || fail "the server did not say read-only"
  refused_at_once "Read-only file system" sh -c 'echo x >"$1"' sh "$mnt/new"
  refused_at_once "Read-only file system" mkdir "$mnt/dir"
  ls "$mnt" >/dev/null || fail "a read-only mount does not list"
  stop_server "$mnt"
  start_server "$mnt" -o rw,fsname=Plain
  echo x >"$mnt/new" || fail "-o rw does not write"
  [ "$(awk -v m="$mnt" '$2 == m { print $1 }' /proc/self/mounts)" = Plain ] || fail "-o fsname=Plain"
  stop_server "$mnt"
  expect_error "-o allow_other: the library fixes this option (it is left off: " "$launcher" mount "$mnt" -o allow_other
  expect_error "-o attr_timeout=1: the library fixes this option" "$launcher" mount "$mnt" -o ro,attr_timeout=1
  expect_error "-o bogus is not a mount option tessaline takes" "$launcher" mount "$mnt" -o bogus
  mounted "$mnt" && fail "a refused option left something mounted"
  return 0
}

# An unmount from outside ends the server promptly: nothing else holds it once no file is open.
check_outside() {
  local mnt="$work/mnt" started
  for attach in worker request; do
    start_server "$mnt" --attach "$attach"
    echo x >"$mnt/f" && cat "$mnt/f" >/dev/null
    started=$SECONDS
    fusermount -uz "$mnt"
    wait_until 5 server_gone || fail "$attach: the server still runs 5 s after fusermount -uz"
    wait "$server_pid" || fail "$attach: exit status after fusermount -uz"
    server_pid=""
    echo "ok: $attach: the server ended $((SECONDS - started)) s after fusermount -uz"
  done
  # With a file open, the mount is served until the file is closed, and then the server ends.
  start_server "$mnt"
  exec 3>"$mnt/held"
  fusermount -uz "$mnt"
  wait_until 5 log_has "$mnt was unmounted from outside: serving 1 open file until it is closed" ||
    fail "the server did not say it serves the open file"
  echo late >&3 || fail "the open file is no longer served after fusermount -uz"
  server_gone && fail "the server ended while a file was open"
  exec 3>&-
  wait_until 5 server_gone || fail "the server still runs 5 s after the last file was closed"
  wait "$server_pid" || fail "exit status after the last file was closed"
  server_pid=""
}

# The write size reaches the bridge as asked: --no-big-writes in worker mode, and a user's own
# -Dhalvex.fuse.bigWrites over the command line's default for the attach mode, either way.
check_writesize() {
  local mnt="$work/mnt" opts="${TESSALINE_JAVA_OPTS:-}" option size property
  head -c 131072 /dev/urandom >"$work/block"
  for setting in "--no-big-writes:4096:" "--attach=worker:4096:false" "--attach=request:131072:true"; do
    IFS=: read -r option size property <<<"$setting"
    export TESSALINE_JAVA_OPTS="$opts${property:+ -Dhalvex.fuse.bigWrites=$property}"
    start_server "$mnt" --trace "$option"
    export TESSALINE_JAVA_OPTS="$opts"
    dd if="$work/block" of="$mnt/f" bs=128k status=none
    wait_until 10 log_has "^write +\"/f\" \[$size @ 0\]" || fail "$setting: no write of $size bytes at 0"
    log_has "^write +\"/f\" \[$((size == 4096 ? 131072 : 4096)) @ 0\]" && fail "$setting: another size too"
    stop_server "$mnt"
  done
  TESSALINE_JAVA_OPTS="$opts -Dhalvex.fuse.bigWrites=maybe" "$launcher" mount "$mnt" >"$work/out" 2>&1 &&
    fail "a bigWrites of maybe mounted"
  grep -q 'halvex.fuse.bigWrites="maybe"' "$work/out" || fail "the refusal does not name the setting: $(cat "$work/out")"
  mounted "$mnt" && fail "a refused setting left something mounted"
  return 0
}

case "${1:-}" in
  errors | directory | names | trace | attach | watch | completion | stop | full | demo | deadmount | hung | libfuse) "check_$1" ;;
  hidden) shift; check_hidden "$@"; exit 0 ;;
  race) check_race "${2:-}" ;;
  fifo | readonly | unserved | behind) "check_$1" ;;
  unmount | options | outside | writesize) "check_$1" ;;
  readonly-inside) check_readonly_inside; exit 0 ;;
  *) echo "usage: $0 errors|directory|names|trace|attach|watch|completion|stop|full|demo|deadmount|hung|libfuse|race [SECONDS]|fifo|readonly|unserved|behind|unmount|options|outside|writesize" >&2; exit 2 ;;
esac
echo "PASS: $1"
