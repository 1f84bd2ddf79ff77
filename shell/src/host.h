// The shell's one road to the desktop. The window implements `Host`; tests
// implement it as a recorder. Every operation may be called from any thread
// unless it says otherwise, and none of them may fail a job: a host that
// cannot emit, notify, open or keep the machine awake drops the request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "records_cache.h"
#include "volume_queries.h"

namespace vq {

// Held while the machine must stay awake; releasing it (destruction) lets the
// machine sleep again. Taken and released on the same thread.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
};

enum class AwakeKind {
    offload,  // neither idle sleep nor sleep
    check,    // no idle sleep
};

class Host {
public:
    virtual ~Host() = default;

    // Sends event `name` with its JSON payload text to the page. Events from
    // one thread reach the page in the order they were emitted.
    virtual void emit(std::string_view name, std::string payload_json) = 0;

    // A desktop notification; returns within a few seconds.
    virtual void notify(std::string title, std::string body) = 0;

    // Opens a path or address with the desktop's default handler.
    virtual void open(std::string path_or_url) = 0;

    // Shows `path` selected in the file manager (or opens its folder).
    virtual void reveal(std::string path) = 0;

    // Ends the application with `code`; running jobs are not waited for.
    virtual void exit(int code) = 0;

    // A keep-awake guard, or null when none can be had.
    virtual std::unique_ptr<KeepAwake> keep_awake(AwakeKind kind, std::string why) = 0;

    // Runs `task` on the blocking pool, off the window's thread.
    virtual void run_blocking(std::function<void()> task) = 0;

    // Which volumes answer, shared by every command of this host.
    VolumeQueries& volume_queries() { return *volume_queries_; }

    // The records as last read, shared by every command of this host.
    RecordsCache& records_cache() { return *records_cache_; }

    // Starts reading the records in the background, so that the first
    // `history` finds them read; the program's window does this at start.
    void warm_records_cache() { RecordsCache::fill_in_background(records_cache_); }

private:
    std::shared_ptr<VolumeQueries> volume_queries_ = std::make_shared<VolumeQueries>();
    std::shared_ptr<RecordsCache> records_cache_ = std::make_shared<RecordsCache>();
};

// Answers one command call of the page exactly once, from any thread:
// `resolve` with a JSON value's text, or `reject` with a plain error text.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string reply_json) = 0;
    virtual void reject(std::string error) = 0;
};

}  // namespace vq
