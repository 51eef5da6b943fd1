// The baseline of the start-up and MCP session benchmarks: a C++ program
// that starts, writes one line through iostreams and ends.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
