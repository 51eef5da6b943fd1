#include "cmd/quinda-maintenance/helper.hpp"

int main(int argc, char** argv) {
  return quinda::helper::Main(argc, argv);
}
