#!/usr/bin/env bash
# The example host (examples/hello-host) built as a host engineer builds one against the installed
# packages, with no network: Maven offline from Debian's repository, /usr/share/maven-repo (into
# which it must write nothing), and Gradle the same way where it is installed. Each jar runs on
# the amd64 JVM, and Maven's on the i386 JVM too, with the installed tessaline.jar and the
# libraries of libtessaline-jni; the output must show the refused mount's cause, two mounts of
# which the first is still listed after the second was closed, the first then closed, and the
# watcher's events. Runs while the packages tessaline and libtessaline-jni (amd64 and i386) are
# installed: package.sh calls it then. Needs root, /dev/fuse, maven and Debian's compiler, jar
# and resources plugins (scripts/install-deps.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
project="$here/../../examples/hello-host"
classpath=/usr/share/java/tessaline.jar
jvms=(/usr/lib/jvm/java-17-openjdk-amd64/bin/java /usr/lib/jvm/java-17-openjdk-i386/bin/java)
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(realpath "$(mktemp -d)")"  # the example prints mount points with links resolved
trap 'rm -rf "$work"' EXIT
[ -f "$classpath" ] || fail "$classpath is not installed"

# Builds a copy of the project with a command; shows its output only when it fails.
build() { # NAME COMMAND...
  cp -r "$project" "$work/$1"
  (cd "$work/$1" && "${@:2}") >"$work/$1.log" 2>&1 || { cat "$work/$1.log" >&2; fail "$1 build: ${*:2}"; }
}

# Runs the example's jar on a JVM in a fresh directory and checks what it prints.
check_run() { # JAR JAVA
  local dir="$work/run" out="$work/run.out"
  "$2" -cp "$classpath:$1" com.example.hellohost.HelloHost "$dir" >"$out" 2>&1 ||
    { cat "$out" >&2; fail "the example on $2"; }
  local expected=(
    "refused: NOT_EMPTY: mount point $dir/occupied is not empty"
    "read $dir/second/hello.txt: hello from the store"
    "  mount table: [hello-one on $dir/first, hello-two on $dir/second]"
    "closed $dir/second; $dir/first mounted: true"
    "  mount table: [hello-one on $dir/first]"
    "read $dir/first/docs/readme.txt: served by HelloStore"
    "closed $dir/first"
    "  mount table: []"
    "event: CREATE 1 /note.txt"
    "event: MOVE 1 /note.txt/ -> /kept.txt/"
    "event: DELETE 1 /kept.txt"
  )
  # In this order; other lines (a MODIFY, libfuse's messages) may come between.
  local seen=0 want n
  for want in "${expected[@]}"; do
    n="$(tail -n "+$((seen + 1))" "$out" | grep -nxF -m1 -- "$want" | cut -d: -f1)" || true
    [ -n "$n" ] || { cat "$out" >&2; fail "on $2, no line \"$want\" where expected"; }
    seen=$((seen + n))
  done
  ! grep -qF " $dir/" /proc/self/mounts || fail "on $2, a mount below $dir is left"
  [ ! -e "$dir" ] || fail "on $2, the example left $dir"
}

stamp="$work/stamp"
touch "$stamp"
build maven mvn -B -q -o -Dmaven.repo.local=/usr/share/maven-repo package
written="$(find /usr/share/maven-repo -newer "$stamp" -print -quit)"
[ -z "$written" ] || fail "Maven wrote into Debian's repository: $written"
for java in "${jvms[@]}"; do check_run "$work/maven/target/hello-host-1.0.jar" "$java"; done
echo "example host: built with Maven, run on ${#jvms[@]} JVMs"

if command -v gradle >/dev/null; then
  build gradle env GRADLE_USER_HOME="$work/gradle-home" gradle --offline --no-daemon -q jar
  check_run "$work/gradle/build/libs/hello-host-1.0.jar" "${jvms[0]}"
  echo "example host: built with Gradle, run"
fi
