#include "records_cache.h"

#include <future>
#include <optional>
#include <thread>

#include "fsio.h"

namespace vq {

namespace {

// Reads `file` on from `mark` (whole when it is another file now); `restart`
// drops what was kept, `add` takes the whole lines read. Returns the last
// line when it has no line feed yet, not kept.
std::expected<std::string, std::string> catch_up_file(const std::string& dir, const RecordsFile& file,
                                                      std::string& path, RecordsMark& mark,
                                                      const std::function<void()>& restart,
                                                      const std::function<void(std::string_view)>& add) {
    const std::string now = join_rel(dir, file.name);
    if (now != path) mark = {};
    auto read = read_records_since(dir, file, mark);
    if (!read) return std::unexpected(read.error());
    if (!*read) {  // missing: nothing
        restart();
        path = now;
        mark = {};
        return std::string();
    }
    const RecordsRead& got = **read;
    const std::string_view text = got.text;
    const auto nl = text.rfind('\n');
    const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
    // No mark while the lines are taken: after a failure between, the next
    // read is whole.
    std::string last = got.whole ? std::string() : mark.last;
    const std::uint64_t from = got.whole ? 0 : mark.offset;
    mark = {};
    if (got.whole) restart();
    add(text.substr(0, whole));
    last.append(text.substr(0, whole));
    if (last.size() > kRecordsMarkBytes) last.erase(0, last.size() - kRecordsMarkBytes);
    path = now;
    mark = {got.device, got.inode, from + whole, std::move(last)};
    return std::string(text.substr(whole));
}

void add_ledger_lines(Records& records, std::string_view text) {
    for (RecordsLine& line : parse_records_lines(text)) {
        records.ledger.push_back(std::move(line.entry));
        records.ledger_lines.push_back(std::move(line.text));
    }
}

}  // namespace

RecordsCache::Rest RecordsCache::catch_up(const std::string& dir) {
    // Years of checks take the longer: the ledger is read meanwhile.
    auto checks = std::async(std::launch::async, [this, &dir] {
        return catch_up_file(
            dir, kChecksFile, checks_.path, checks_.at, [this] { kept_.checks = CheckLog(); },
            [this](std::string_view text) {
                if (!text.empty()) kept_.checks.append(CheckLog::parse(text));
            });
    });
    auto ledger = catch_up_file(
        dir, kLedgerFile, ledger_.path, ledger_.at,
        [this] {
            kept_.ledger.clear();
            kept_.ledger_lines.clear();
        },
        [this](std::string_view text) { add_ledger_lines(kept_, text); });
    return {std::move(ledger), checks.get()};
}

void RecordsCache::forget() {
    ledger_ = {};
    checks_ = {};
    kept_ = {};
}

void RecordsCache::fill(const std::string& dir) noexcept {
    try {
        std::lock_guard hold(mu_);
        try {
            // A file that could not be read keeps no mark: the next answer
            // reads it whole. A last line without its line feed is never kept.
            (void)catch_up(dir);
        } catch (...) {
            forget();
        }
    } catch (...) {
    }
}

bool RecordsCache::fill_in_background(std::shared_ptr<RecordsCache> cache) {
    try {
        std::thread([cache = std::move(cache), dir = logs_dir()] { cache->fill(dir); }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

std::expected<void, std::string> RecordsCache::use(const std::function<void(const Records&)>& with) {
    std::lock_guard hold(mu_);
    try {
        auto [ledger_rest, checks_rest] = catch_up(logs_dir());
        if (!ledger_rest) return std::unexpected(ledger_rest.error());
        if (!checks_rest) return std::unexpected(checks_rest.error());
        // A last line still without its line feed counts now, as in a whole
        // read, and is taken out again after.
        const std::size_t entries = kept_.ledger.size();
        add_ledger_lines(kept_, *ledger_rest);
        std::optional<CheckLog> checks_kept;
        if (!checks_rest->empty()) {
            checks_kept = kept_.checks;
            kept_.checks.append(CheckLog::parse(*checks_rest));
        }
        with(kept_);
        kept_.ledger.resize(entries);
        kept_.ledger_lines.resize(entries);
        if (checks_kept) kept_.checks = std::move(*checks_kept);
        return {};
    } catch (...) {
        forget();
        throw;
    }
}

}  // namespace vq
