#include <cstdio>

int main() {
  std::fputs("quinda\n", stdout);
  return 0;
}
