// Program start: the application context is built on a start-up thread with
// an 8 MiB stack, joined at once, then the window runs on the main thread.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "window.h"

namespace vq {
namespace {

struct ContextJob {
    AssetTable assets;
    std::optional<AppContext> context;  // none when the construction failed
};

void* context_thread_body(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "vq-app-context");
    try {
        if (auto built = build_app_context(std::move(job->assets))) job->context = std::move(*built);
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

int start_program(AssetTable assets, CommandHandler handler) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "Vexa Qor: building the application context failed\n");
        return 101;
    }

    auto ran = run_window(*job.context, std::move(handler));
    if (!ran) {
        std::fprintf(stderr, "Vexa Qor failed to start: %s\n", ran.error().c_str());
        return 101;
    }
    return *ran;
}

}  // namespace vq
