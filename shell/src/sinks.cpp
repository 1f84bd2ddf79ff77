/*
 * Rewrites the engine's command-line advice into the page's button words, and implements the two
 * sinks that send or collect job output. `page_words` works in three passes, in order: whole
 * sentences, then the "bad --x name" phrases, then each bare option that stands as a word of its
 * own. This order keeps a longer match from being broken up by a shorter one. `EmitterUi` checks
 * `open_` before building each payload and passes text through `page_words` before `json_text`
 * turns it into text for `host_->emit`. `CollectUi` stores the rewritten lines under `mu_` and
 * hands back a copy of them.
 */
#include "sinks.h"

#include "wire.h"

namespace vq {

namespace {

// Replaces every occurrence of `from`, resuming the search just past each inserted `to`, so text
// inside a replacement is never matched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Bytes that may continue an option name or a path: letters, digits, '-', '_', '/', '.', and every
// byte of 0x80 or above, so a UTF-8 letter right after an option also counts as part of the word.
bool word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// Replaces `option` only where it stands alone: it must come after the text start, a space or a
// newline, and before the text end, a non-word byte, or a full stop that ends the text or precedes
// a space. For example "with --roll." and "--roll, " change, while "--rollback", "/x--roll" and
// "--roll.mov" stay.
void replace_option(std::string& text, std::string_view option, std::string_view words) {
    // The search resumes one byte past the match start; none of the replacement words contain
    // "--", so a replaced spot is never matched again.
    for (std::size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const std::size_t end = at + option.size();
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        const bool ends = end == text.size() || !word_byte(text[end]) || (text[end] == '.' && (end + 1 == text.size() || text[end + 1] == ' '));
        if (!starts || !ends) continue;
        text.replace(at, option.size(), words);
    }
}

}  // namespace

std::string page_words(std::string text) {
    // Text with no "--" can hold none of the patterns below, so it is returned without scanning.
    if (text.find("--") == std::string::npos) return text;
    // Whole sentences first, so that they read well; the phrases the page
    // looks for ("unfinished attempt", "already offloaded") stay.
    replace_all(text, "Run it again with --retry to start this roll over.",
                "Use \"try again\" to start this roll over.");
    replace_all(text, "re-run with --retry to clear it and start over.", "use \"clear it and start over\".");
    replace_all(text, "Re-run with --again to copy it again anyway.",
                "Use \"copy it again anyway\" to offload it once more.");
    replace_all(text, "need at least one --dest drive", "need at least one drive ticked");
    // Any other mention of those options, as a word of its own (a path
    // may hold the same letters).
    replace_all(text, "bad --roll name", "bad roll name");
    // Like the line above, these run before `replace_option`, which would otherwise leave "bad the
    // project name"; the date phrase also drops "name".
    replace_all(text, "bad --project name", "bad project name");
    replace_all(text, "bad --date name", "bad date");
    replace_option(text, "--roll", "the roll");
    replace_option(text, "--project", "the project");
    replace_option(text, "--date", "the date");
    // Any "--retry" and "--again" left over after the sentence passes become the quoted button
    // labels.
    replace_option(text, "--retry", "\"clear it and start over\"");
    replace_option(text, "--again", "\"copy it again anyway\"");
    return text;
}

void EmitterUi::log(LogStyle style, const std::string& text) {
    // After `close()`, late calls return here without touching `host_`; the flag is atomic because
    // those calls can come from other threads while `close()` runs.
    if (!open_.load()) return;
    host_->emit("qor-log", json_text(log_payload(job_, style, page_words(text))));
}

void EmitterUi::progress(const ProgressUpdate& update) {
    if (!open_.load()) return;
    host_->emit("qor-progress", json_text(progress_payload(job_, update)));
}

void EmitterUi::event(const OffloadEvent& event) {
    if (!open_.load()) return;
    // Only a top-level string "message" field is rewritten; every other field of the event goes
    // out as serialised.
    auto payload = serialize_offload_event(event);
    if (auto it = payload.find("message"); it != payload.end() && it->is_string())
        *it = page_words(it->get<std::string>());
    // `done_extra_` sees the payload after the message rewrite and only for a `DoneEvent`; what it
    // adds is wrapped with the job name like any other field.
    if (done_extra_ && std::holds_alternative<DoneEvent>(event)) done_extra_(payload);
    host_->emit("qor-event", json_text(event_payload(job_, std::move(payload))));
}

void CollectUi::log(LogStyle style, const std::string& text) {
    // Unlike `EmitterUi`, collecting takes a lock, because `lines()` may read while the engine
    // logs.
    std::lock_guard lock(mu_);
    lines_.push_back({style, page_words(text)});
}

std::vector<CollectUi::Line> CollectUi::lines() const {
    // Returns a copy taken under the lock, so the caller never reads `lines_` while a log call is
    // appending to it.
    std::lock_guard lock(mu_);
    return lines_;
}

}  // namespace vq
