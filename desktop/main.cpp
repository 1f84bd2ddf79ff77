// Start-up of the desktop program. The window and its page are not built yet,
// so the program says so and exits.
#include <cstdio>

#include "version.h"

int main() {
    std::printf("Vexa Qor %s\n", VQ_VERSION);
    std::printf("The offload engine is built and tested; the desktop window is not built yet.\n");
    return 0;
}
