#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: corvane <COMMAND>\n", stderr);
    return 0;
  }
  return 0;
}
