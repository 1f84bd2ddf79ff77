// The page's 20 commands. `dispatch_command` is called on the window's thread
// once per call of the page; it returns false for a name that is no command
// (the caller then rejects the call itself) and true otherwise, in which case
// `responder` is answered exactly once, now or later from another thread.
// Jobs and blocking tasks keep `host` alive for as long as they run.
#pragma once

#include <memory>
#include <string_view>

#include "host.h"

namespace vq {

bool dispatch_command(const std::shared_ptr<Host>& host, std::string_view name,
                      std::string_view args_json, std::shared_ptr<Responder> responder);

}  // namespace vq
