// The baseline of the start-up and MCP session benchmarks: a C++ program
// that starts, writes one line and ends.
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
