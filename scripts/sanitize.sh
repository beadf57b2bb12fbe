#!/usr/bin/env bash
# Builds the libraries and the native test binaries with AddressSanitizer and
# UndefinedBehaviorSanitizer (x86_64) and runs the native suites, each in its embedded JVM under
# -Xcheck:jni. Installs what is missing first.
#
# The test preset sets the sanitizers' options. The VM takes SIGSEGV for its own null checks and
# safepoints, so ASan leaves that signal alone (handle_segv=0) and lets the VM install its
# handler (allow_user_segv_handler=1). Leak checking is off: the VM keeps its allocations to the
# end, and the test main leaves with _Exit. The test binaries link the ASan runtime, so it comes
# first in the process before the VM is loaded. UBSan findings stop the test (halt_on_error=1),
# except those listed in tests/harness/ubsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "=== x86_64-asan ==="
cmake --preset x86_64-asan >/dev/null
cmake --build --preset x86_64-asan
ctest --preset x86_64-asan
