#include <cstdio>

int main() {
  std::fputs("quinda-maintenance: not available in this build\n", stderr);
  return 2;
}
