// The floor program: shows its page and writes "page's first message" on
// standard error when the page's script has posted, then runs until it is
// ended. window_bench starts it beside arvelle.
#include <cstdio>

#include "window_floor.hpp"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window_floor: no display\n");
    return 1;
  }
  floor_page::FloorWindow window([] {
    std::fprintf(stderr, "page's first message\n");
    std::fflush(stderr);
  });
  gtk_main();
  return 0;
}
