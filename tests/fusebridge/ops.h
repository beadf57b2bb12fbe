// Every operation of the table called once with fixed arguments, for tests that treat them alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace halvex_test {

struct OpCase {
  std::string name;
  std::function<int()> run;
};

// The operations that ask the host, each with plausible arguments on an open file #fh.
std::vector<OpCase> host_operations(unsigned long long fh = 0);

}  // namespace halvex_test
