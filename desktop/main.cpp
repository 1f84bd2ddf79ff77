// The Vexa Qor program: its window with the embedded page, the page's
// commands answered by the shell. Running jobs are not waited for when the
// window closes: their threads are detached, so the process ends without
// running static destructors that they might still be using.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "window.h"

int main() {
    int code = vq::start_program(vq::embedded_assets(), vq::dispatch_command);
    std::fflush(nullptr);
    _exit(code);
}
