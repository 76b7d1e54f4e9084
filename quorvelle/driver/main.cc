#include <cstdio>

int main() {
  std::printf("2.8.1\n");
  return 0;
}
