// The baseline of the start-up benchmark: the least a C++ program does, built
// with the same compiler and flags as the program it is compared with.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
