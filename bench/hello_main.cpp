// The baseline of the MCP session benchmark: a C++ program that starts,
// writes one line and ends.
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
