#!/usr/bin/env bash
# Builds the libraries and the native test binaries with sanitizers (x86_64) and runs the native
# suites, each in its embedded JVM under -Xcheck:jni. Installs what is missing first.
#   scripts/sanitize.sh        AddressSanitizer and UndefinedBehaviorSanitizer (preset x86_64-asan)
#   scripts/sanitize.sh tsan   ThreadSanitizer (preset x86_64-tsan)
#
# The test presets set the sanitizers' options. The VM takes SIGSEGV for its own null checks and
# safepoints, so ASan leaves that signal alone (handle_segv=0) and lets the VM install its
# handler (allow_user_segv_handler=1). Leak checking is off: the VM keeps its allocations to the
# end, and the test main leaves with _Exit. The test binaries link the sanitizer runtime, so it
# comes first in the process, before the VM is loaded. A finding stops the test (halt_on_error=1)
# unless tests/harness/ubsan.supp or tests/harness/tsan.supp lists it; the latter holds the VM's
# own libraries, which are not instrumented and so look racy to ThreadSanitizer. CTest runs the
# suites in parallel, as many at once as the machine has cores (CTEST_PARALLEL_LEVEL says
# otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-asan}" in
  asan) preset=x86_64-asan ;;
  tsan) preset=x86_64-tsan ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
scripts/install-deps.sh
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
echo "=== $preset ==="
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
