// KravCore: the proxy core. The bridge to the app comes with its own change;
// for now the executable only checks its one argument.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  return 0;
}
