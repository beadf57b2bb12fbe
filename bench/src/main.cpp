// halvex-bench: one part of the benchmark per invocation, each in a process of its own (a
// process can create only one JVM). Results go to standard output as "key<TAB>value" lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge.h"

namespace {

long arg(int argc, char** argv, int index, long fallback) {
  return index < argc ? std::atol(argv[index]) : fallback;
}

int usage() {
  fprintf(stderr,
          "usage: halvex-bench cost [requests [runs]]\n"
          "       halvex-bench memory [requests]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string part = argv[1];
  if (part == "cost") {
    halvex_bench::bridge_cost(arg(argc, argv, 2, 20000), static_cast<int>(arg(argc, argv, 3, 3)));
  } else if (part == "memory") {
    halvex_bench::bridge_memory(arg(argc, argv, 2, 1000000));
  } else {
    return usage();
  }
  return 0;
}
