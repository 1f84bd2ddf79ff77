#include "sinks.h"

#include "wire.h"

namespace vq {

void EmitterUi::log(LogStyle style, const std::string& text) {
    if (!open_.load()) return;
    host_->emit("qor-log", json_text(log_payload(job_, style, text)));
}

void EmitterUi::progress(const ProgressUpdate& update) {
    if (!open_.load()) return;
    host_->emit("qor-progress", json_text(progress_payload(job_, update)));
}

void EmitterUi::event(const OffloadEvent& event) {
    if (!open_.load()) return;
    host_->emit("qor-event", json_text(event_payload(job_, serialize_offload_event(event))));
}

void CollectUi::log(LogStyle style, const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.push_back({style, text});
}

std::vector<CollectUi::Line> CollectUi::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

}  // namespace vq
