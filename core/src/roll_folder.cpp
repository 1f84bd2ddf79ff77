#include "roll_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "detached.h"
#include "fsio.h"
#include "hash.h"
#include "mhl.h"
#include "preflight.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {
namespace {

constexpr std::string_view partial_suffix = ".varezed-partial";
constexpr std::string_view temp_suffix = ".varezed-tmp";
constexpr std::string_view record_suffix = "_varezed.json";
// A record larger than this is no record this engine wrote for a card.
constexpr off_t record_limit = 256ll << 20;
// A copy is read back against the card in steps of this size, each bounded.
constexpr std::size_t compare_step = 4u << 20;

std::string without(std::string_view name, std::string_view suffix) {
    if (!name.ends_with(suffix)) return {};
    return std::string(name.substr(0, name.size() - suffix.size()));
}

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The outputs at the top of the roll folder, by their exact names.
bool roll_output_name(const RollCard& card, std::string_view name) {
    return name == card.roll + "_report.txt" || name == card.roll + "_files.csv" ||
           name == card.roll + std::string(record_suffix);
}

// "{NNNN}_{roll}_{YYYY-MM-DD}_{HHMMSS}Z.mhl": a generation written into this
// roll folder (the roll folder's name is the roll's).
bool generation_name(const RollCard& card, std::string_view name) {
    const std::string middle = "_" + lossy_utf8(card.roll) + "_";
    if (name.size() != 4 + middle.size() + 18 + 4 || !name.ends_with(".mhl")) return false;
    if (!is_digits(name.substr(0, 4)) || name.substr(4, middle.size()) != middle) return false;
    const std::string_view stamp = name.substr(4 + middle.size(), 18);  // 2025-03-07_140509Z
    return is_digits(stamp.substr(0, 4)) && stamp[4] == '-' && is_digits(stamp.substr(5, 2)) && stamp[7] == '-' &&
           is_digits(stamp.substr(8, 2)) && stamp[10] == '_' && is_digits(stamp.substr(11, 6)) && stamp[17] == 'Z';
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The raw names in an open folder (the descriptor is kept open).
std::expected<std::vector<std::string>, int> raw_names(int dir) {
    UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return std::unexpected(errno);
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy.get()));
    if (!listing) return std::unexpected(errno);
    copy.release();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(errno);
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

FileId id_of(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// What was read of a file, and which file it was.
struct ReadFile {
    std::string text;
    FileId id;
};

// The regular file `name` in an open folder, never through a link: whole
// (none when larger than `limit`), or with `head` only its first `limit`
// bytes.
std::optional<ReadFile> read_small_file(int dir, const std::string& name, std::uint64_t limit, bool head = false) {
    UniqueFd fd(open_beneath(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!head && static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    ReadFile out{std::string(), id_of(st)};
    char buf[65536];
    while (out.text.size() <= limit) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    if (out.text.size() > limit) {
        if (!head) return std::nullopt;  // grew while read
        out.text.resize(limit);
    }
    return out;
}

// The head of a text report: this engine wrote it when its first line is
// the report's title, and of this card when a line after it gives the
// card's id.
constexpr std::uint64_t report_head_bytes = 64 << 10;
enum class ReportOf : std::uint8_t { not_ours, other_card, this_card };
ReportOf report_of(std::string_view text, const RollCard& card) {
    if (!text.starts_with("VEXA QOR OFFLOAD REPORT ")) return ReportOf::not_ours;
    for (const std::string& id : {card.fingerprint, card.legacy_fingerprint})
        if (!id.empty() && text.find("\nCard id:    " + id + "\n") != std::string_view::npos) return ReportOf::this_card;
    return ReportOf::other_card;
}

// The first line of a file list this engine wrote.
bool own_file_list(std::string_view text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return false;
    const std::string_view header = text.substr(0, end);
    constexpr std::string_view columns = "path,size,modified,";
    return header.starts_with(columns) && parse_hash_algo(header.substr(columns.size())).has_value();
}

std::optional<std::string> record_fingerprint(std::string_view text);

// Why an entry of the roll folder is not this card's own, or why the walk
// could not go on: "{tail}" of the refusal, and what to do about it.
struct Refusal {
    std::string tail;
    std::string fix = "Move it away first.";
    bool unreadable = false;  // the tail is why the folder could not be read
};

// A file whose bytes are still to be read back against the card: a copy
// of the card file `card_rel`, or the start of one.
struct ToCompare {
    std::string rel;  // in the roll folder
    std::string card_rel;
    bool partial = false;
};

// One walk of a roll folder, in one of three passes: the survey notes the
// copies and partial files whose bytes are still to be read back against the
// card (nothing removed); the recheck, under the folder's lock, finds each of
// them still the very file compared and notes which file every other entry
// it accepts is; the removal then removes only those very files.
class RollWalk {
public:
    enum class Pass : std::uint8_t { survey, recheck, remove };
    // `known`: for the recheck, the files compared with the card; for the
    // removal, every file the recheck accepted.
    RollWalk(const std::string& roll_folder, const RollCard& card, Pass pass,
             const std::map<std::string, FileId>* known = nullptr)
        : roll_(roll_folder), card_(card), pass_(pass), remove_(pass == Pass::remove), known_(known) {}

    std::expected<void, Refusal> run(const std::string& root) {
        auto top = open_below(root, roll_, O_RDONLY | O_DIRECTORY);
        if (!top) return std::unexpected(Refusal{below_reason(top.error()), {}, true});
        return walk(top->get(), "", Area::card);
    }

    std::int64_t bytes = 0;
    std::vector<ToCompare> to_compare;      // survey: walk order
    std::map<std::string, FileId> judged;  // recheck: every file accepted, and which it was
    bool own_record = false;               // the top holds this card's record

private:
    enum class Area : std::uint8_t { card, history };

    std::string shown(const std::string& rel) const { return display_path(join_rel(roll_, rel)); }
    std::unexpected<Refusal> not_ours(const std::string& rel, const std::string& why) const {
        return std::unexpected(Refusal{"it holds " + shown(rel) + why});
    }

    // A copy or partial file, once its name and size are the card's.
    std::optional<std::string> judge_card_copy(const std::string& rel, const std::string& card_rel, bool partial,
                                               const struct stat& st) {
        if (pass_ == Pass::survey) {
            to_compare.push_back(ToCompare{rel, card_rel, partial});
            return std::nullopt;
        }
        return judge_known(rel, st);
    }

    // After the survey: the name must still lead to the file judged then.
    std::optional<std::string> judge_known(const std::string& rel, const struct stat& st) {
        const auto found = known_ ? known_->find(rel) : std::map<std::string, FileId>::const_iterator();
        if (!known_ || found == known_->end() || found->second != id_of(st))
            return ", another file than the one just compared with the card";
        if (pass_ == Pass::recheck) judged[rel] = id_of(st);
        return std::nullopt;
    }

    // A file accepted by its name or content: which file it was.
    std::optional<std::string> accepted(const std::string& rel, const struct stat& st,
                                        std::optional<FileId> read = std::nullopt) {
        if (pass_ == Pass::remove) return judge_known(rel, st);
        if (pass_ == Pass::recheck) judged[rel] = read.value_or(id_of(st));
        return std::nullopt;
    }

    // A regular file: none when it is this card's own, else why not.
    std::optional<std::string> judge_file(int dir, const std::string& rel, const std::string& name, bool top,
                                          Area area, const struct stat& st) {
        constexpr const char* not_made = ", which an offload of this card does not make";
        const std::int64_t size = st.st_size;
        if (area == Area::history) return judge_history_file(dir, rel, name, st);
        if (auto size_on_card = card_.files.find(rel)) {
            if (*size_on_card != size) return ", another file than the card's of that name (its size differs)";
            return judge_card_copy(rel, rel, false, st);
        }
        if (auto card_file = without(rel, partial_suffix); !card_file.empty()) {
            if (auto on_card = card_.files.find(card_file)) {
                if (size > *on_card) return ", a partial file longer than the card's file of that name";
                return judge_card_copy(rel, card_file, true, st);
            }
        }
        if (!top) return not_made;
        // An output staged (or being written) under a temporary name.
        if (auto output = temp_file_target(name); !output.empty() && roll_output_name(card_, output))
            return accepted(rel, st);
        if (!roll_output_name(card_, name)) return not_made;
        if (remove_) return accepted(rel, st);
        if (name.ends_with("_report.txt")) {
            auto head = read_small_file(dir, name, report_head_bytes, true);
            const ReportOf of = head ? report_of(head->text, card_) : ReportOf::not_ours;
            if (of == ReportOf::not_ours) return ", a report that this program did not write";
            if (of == ReportOf::other_card) return ", the report of another card's offload";
            return accepted(rel, st, head->id);
        }
        if (name.ends_with("_files.csv")) {
            auto head = read_small_file(dir, name, report_head_bytes, true);
            if (!head || !own_file_list(head->text)) return ", a file list that this program did not write";
            return accepted(rel, st, head->id);
        }
        auto text = read_small_file(dir, name, static_cast<std::uint64_t>(record_limit));
        auto fingerprint = text ? record_fingerprint(text->text) : std::nullopt;
        if (!fingerprint) return ", a record that cannot be read as this card's";
        if (*fingerprint != card_.fingerprint && *fingerprint != card_.legacy_fingerprint)
            return ", the record of another card's offload";
        own_record = true;
        return accepted(rel, st, text->id);
    }

    // In "ascmhl": the generations written of this card into this roll
    // folder, and a chain that lists only such generations.
    std::optional<std::string> judge_history_file(int dir, const std::string& rel, const std::string& name,
                                                  const struct stat& st) {
        const std::string base = name.ends_with(temp_suffix) ? temp_file_target(name) : name;
        if (base == "ascmhl_chain.xml") {
            if (base != name || remove_) return accepted(rel, st);
            // Read once below the folder, bounded, before the chain reader opens it.
            auto text = read_small_file(dir, name, max_chain_bytes);
            const std::string path = join_rel(roll_, "ascmhl/" + name);
            auto chain = text ? read_chain_for_update(path) : std::unexpected(std::string());
            if (!chain) return ", a chain of hash lists that cannot be read";
            for (const ChainEntry& e : *chain)
                if (!generation_name(card_, e.path)) return ", a chain that also lists " + display_path(e.path);
            return accepted(rel, st, text->id);
        }
        if (!generation_name(card_, base)) return ", which an offload of this card does not make";
        if (base != name || remove_) return accepted(rel, st);
        auto text = read_small_file(dir, name, max_hash_list_bytes);
        auto entries = text ? parse_mhl_file(text->text) : std::unexpected(std::string());
        if (!entries) return ", a hash list that cannot be read";
        std::unordered_set<std::string> listed;
        for (const MhlEntry& e : *entries) {
            auto on_card = card_.files.find(e.path);
            const bool card_file = on_card && !e.size_unreadable && e.size == *on_card;
            if (!card_file && !roll_output_name(card_, e.path))
                return ", a hash list that also lists " + display_path(e.path);
            listed.insert(e.path);
        }
        for (std::size_t i = 0; i < card_.files.size(); ++i)
            if (!listed.contains(std::string(card_.files.path(i)))) return ", a hash list of other files than this card's";
        return accepted(rel, st, text->id);
    }

    std::expected<void, Refusal> walk(int dir, const std::string& rel, Area area) {
        auto names = raw_names(dir);
        if (!names) return std::unexpected(Refusal{io_error_text(names.error()), {}, true});
        const bool top = rel.empty();
        for (const std::string& name : *names) {
            const std::string child = top ? name : rel + "/" + name;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(Refusal{io_error_text(errno), {}, true});
            if (S_ISDIR(st.st_mode)) {
                const bool history = top && name == "ascmhl";
                if (area == Area::history || (!history && !card_.dirs.contains(child)))
                    return not_ours(child, " (a folder), which an offload of this card does not make");
                auto sub = openat_below(dir, name, O_RDONLY | O_DIRECTORY);
                // Never across a mount point, not even into a volume of the same kind.
                if (!sub && sub.error() == EXDEV)
                    return std::unexpected(Refusal{shown(child) + " is another volume mounted there", "Unmount it first."});
                if (!sub) return std::unexpected(Refusal{io_error_text(sub.error()), {}, true});
                if (auto done = walk(sub->get(), child, history ? Area::history : Area::card); !done) return done;
                if (remove_ && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                    return std::unexpected(Refusal{io_error_text(errno), {}, true});
            } else if (S_ISREG(st.st_mode)) {
                if (auto why = judge_file(dir, child, name, top, area, st)) return not_ours(child, *why);
                bytes += st.st_size;
                if (remove_ && ::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(Refusal{io_error_text(errno), {}, true});
            } else {
                return not_ours(child, std::string(S_ISLNK(st.st_mode) ? " (a link)" : " (a special file)") +
                                           ", which an offload of this card does not make");
            }
        }
        return {};
    }

    const std::string& roll_;
    const RollCard& card_;
    const Pass pass_;
    const bool remove_;
    const std::map<std::string, FileId>* known_;
};

std::string refusal_sentence(const std::string& roll_folder, bool retry, const Refusal& why) {
    if (why.unreadable) return (retry ? "cannot clear " : "cannot read ") + display_path(roll_folder) + ": " + why.tail;
    if (retry) return "cannot clear " + display_path(roll_folder) + ": " + why.tail + ". " + why.fix;
    std::string tail = why.tail;
    if (tail.starts_with("it ")) tail[0] = 'I';
    return not_empty_sentence(roll_folder) + " " + tail + ".";
}

// One step of reading a file back: up to `compare_step` bytes at `offset`.
std::expected<std::string, int> read_step(const std::shared_ptr<UniqueFd>& fd, std::int64_t offset) {
    std::string bytes(compare_step, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd->get(), bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

using OpenResult = std::expected<std::shared_ptr<UniqueFd>, int>;

OpenResult open_regular(std::expected<UniqueFd, int> opened) {
    if (!opened) return std::unexpected(opened.error());
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    return std::make_shared<UniqueFd>(std::move(*opened));
}

// The first of `files` in the roll folder whose bytes differ from the card's
// file (a partial file: from its start); none when every one reads back as
// the card's, with which file each was in `ids`. Every read of the card and
// of the drive is bounded.
std::expected<std::optional<ToCompare>, std::string> first_different(const std::string& root,
                                                                     const std::string& roll_folder,
                                                                     const RollCardPtr& card,
                                                                     const std::vector<ToCompare>& files,
                                                                     const RollBounds& bounds,
                                                                     std::map<std::string, FileId>& ids) {
    StepWorker card_steps, drive_steps;
    for (const ToCompare& file : files) {
        const std::string copy_path = join_rel(roll_folder, file.rel);
        const std::string card_path = join_rel(card->source, file.card_rel);
        auto copy = drive_steps.call_within(bounds.drive, [root, copy_path] {
            return open_regular(open_below(root, copy_path, O_RDONLY | O_NONBLOCK));
        });
        if (!copy) return std::unexpected(bounds.drive_silent);
        if (!*copy) return std::unexpected("cannot read " + display_path(copy_path) + ": " + below_reason(copy->error()));
        auto original = card_steps.call_within(bounds.card, [card_path]() -> OpenResult {
            if (card_path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
            return open_regular(UniqueFd(::open(card_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
        });
        if (!original) return std::unexpected(bounds.card_silent);
        if (!*original)
            return std::unexpected("cannot read " + display_path(card_path) + " on the card: " +
                                   io_error_text(original->error()));
        for (std::int64_t offset = 0;; offset += static_cast<std::int64_t>(compare_step)) {
            auto theirs = card_steps.call_within(bounds.card, [fd = **original, offset] { return read_step(fd, offset); });
            if (!theirs) return std::unexpected(bounds.card_silent);
            if (!*theirs)
                return std::unexpected("cannot read " + display_path(card_path) + " on the card: " +
                                       io_error_text(theirs->error()));
            auto ours = drive_steps.call_within(bounds.drive, [fd = **copy, offset] { return read_step(fd, offset); });
            if (!ours) return std::unexpected(bounds.drive_silent);
            if (!*ours) return std::unexpected("cannot read " + display_path(copy_path) + ": " + io_error_text(ours->error()));
            const std::string& mine = **ours;
            const std::string& card_bytes = **theirs;
            if (file.partial) {
                // A partial file holds the start of the card's file, never more.
                if (mine.size() > card_bytes.size() || card_bytes.compare(0, mine.size(), mine) != 0) return file;
                if (mine.size() < compare_step) break;
            } else {
                if (mine != card_bytes) return file;
                if (card_bytes.size() < compare_step) break;
            }
        }
        // The file compared, by its descriptor: a clearing removes only it.
        auto id = drive_steps.call_within(bounds.drive, [fd = **copy]() -> std::expected<FileId, int> {
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
            return id_of(st);
        });
        if (!id) return std::unexpected(bounds.drive_silent);
        if (!*id) return std::unexpected("cannot read " + display_path(copy_path) + ": " + io_error_text(id->error()));
        ids[file.rel] = **id;
    }
    return std::nullopt;
}

// A line of this computer's ledger naming this very folder as a verified
// copy of this card: the offload there finished.
bool in_ledger(const std::string& roll_folder, const RollCard& card, const std::vector<LedgerEntry>& ledger) {
    const std::string shown = display_path(roll_folder);
    return std::any_of(ledger.begin(), ledger.end(), [&](const LedgerEntry& e) {
        if (!entry_matches_fingerprint(e, card.fingerprint, card.legacy_fingerprint)) return false;
        const auto verified = entry_verified(e);
        return std::find(verified.begin(), verified.end(), shown) != verified.end();
    });
}

// Finds one string member of the top-level object.
struct TopLevelString : nlohmann::json_sax<nlohmann::json> {
    explicit TopLevelString(std::string name) : name(std::move(name)) {}
    std::string name;
    std::string value;
    bool found = false;
    int depth = 0;
    bool wanted = false;

    bool take() { return wanted = false, true; }
    bool null() override { return take(); }
    bool boolean(bool) override { return take(); }
    bool number_integer(number_integer_t) override { return take(); }
    bool number_unsigned(number_unsigned_t) override { return take(); }
    bool number_float(number_float_t, const string_t&) override { return take(); }
    bool string(string_t& s) override {
        if (wanted && !found) {
            value = s;
            found = true;
        }
        return take();
    }
    bool binary(binary_t&) override { return take(); }
    bool start_object(std::size_t) override {
        wanted = false;
        ++depth;
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override {
        wanted = false;
        ++depth;
        return true;
    }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
        wanted = depth == 1 && k == name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::optional<std::string> record_fingerprint(std::string_view text) {
    // Read as events, so that a large file list costs no tree in memory.
    TopLevelString find("fingerprint");
    if (!nlohmann::json::sax_parse(text, &find) || !find.found) return std::nullopt;
    return find.value;
}

}  // namespace

std::optional<std::string> roll_path_problem(const std::string& root, const std::string& roll_folder) {
    // Each level in turn, so that the sentence names the one in the way.
    std::string level = root;
    std::string_view rest(roll_folder);
    rest.remove_prefix(std::min(rest.size(), root.size()));
    while (!rest.empty()) {
        const auto slash = rest.find('/', 1);
        level.append(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        auto fd = open_below(root, level, O_PATH | O_DIRECTORY);
        if (fd) continue;
        const std::string shown = display_path(level);
        switch (fd.error()) {
            case ENOENT:
                return std::nullopt;  // made by the offload, as a real folder
            case ELOOP:
                return shown + " is a link, not a folder. Links on a drive are never followed: make it a real "
                               "folder or choose another destination.";
            case EXDEV:
                return shown + " is another volume mounted inside the destination. Unmount it or choose "
                               "another destination.";
            case ENOTDIR:
                return shown + " is not a folder. Move it away or choose another destination.";
            default:
                return "cannot read " + shown + ": " + io_error_text(fd.error());
        }
    }
    return std::nullopt;
}

CardFileSizes::CardFileSizes(const std::vector<CardFile>& files) {
    std::vector<std::uint32_t> order(files.size());
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        bytes += files[i].path.size();
    }
    // Stable: of two equal paths the first listed is found, as a map keeps the first.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return files[a].path < files[b].path; });
    text_.reserve(bytes);
    entries_.reserve(files.size());
    for (const std::uint32_t i : order) {
        text_ += files[i].path;
        entries_.push_back(Entry{text_.size(), files[i].size});
    }
}

std::string_view CardFileSizes::path(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : entries_[i - 1].end;
    return std::string_view(text_).substr(start, entries_[i].end - start);
}

std::optional<std::int64_t> CardFileSizes::find(std::string_view path) const {
    std::size_t low = 0, high = entries_.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (this->path(mid) < path)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == entries_.size() || this->path(low) != path) return std::nullopt;
    return entries_[low].size;
}

RollCardPtr roll_card(const CardScan& scan, std::string source, std::string fingerprint,
                      std::string legacy_fingerprint, std::string project, std::string roll) {
    auto card = std::make_shared<RollCard>();
    card->source = std::move(source);
    card->fingerprint = std::move(fingerprint);
    card->legacy_fingerprint = std::move(legacy_fingerprint);
    card->project = std::move(project);
    card->roll = std::move(roll);
    card->files = CardFileSizes(scan.files);
    card->dirs.insert(scan.dirs.begin(), scan.dirs.end());
    return card;
}

std::expected<Clearable, std::string> judge_roll_folder(const std::string& root, const std::string& roll_folder,
                                                        const RollCardPtr& card,
                                                        const std::shared_ptr<const std::vector<LedgerEntry>>& ledger,
                                                        bool retry, const RollBounds& bounds) {
    struct Survey {
        std::optional<std::string> listing_error;
        bool finished = false;
        std::expected<void, Refusal> walked;
        Clearable clearable;
        std::vector<ToCompare> to_compare;
    };
    auto survey = call_within(bounds.drive, [root, roll_folder, card, ledger] {
        Survey s;
        auto names = list_dir_below(root, roll_folder);
        if (!names) {
            s.listing_error = names.error();
            return s;
        }
        // A copy the ledger calls verified is never cleared, even where a
        // stop left its outputs under their temporary names.
        s.finished = in_ledger(roll_folder, *card, *ledger);
        if (s.finished) return s;
        RollWalk walk(roll_folder, *card, RollWalk::Pass::survey);
        s.walked = walk.run(root);
        s.clearable = Clearable{walk.own_record ? Leftover::verified_copy : Leftover::attempt, walk.bytes, {}};
        s.to_compare = std::move(walk.to_compare);
        return s;
    });
    if (!survey) return std::unexpected(bounds.drive_silent);
    if (survey->listing_error) return std::unexpected(*survey->listing_error);
    if (survey->finished) return std::unexpected(not_empty_sentence(roll_folder));
    if (!survey->walked) return std::unexpected(refusal_sentence(roll_folder, retry, survey->walked.error()));
    // Same names and sizes do not make a file this card's copy: its bytes do.
    Clearable clearable = std::move(survey->clearable);
    auto different = first_different(root, roll_folder, card, survey->to_compare, bounds, clearable.compared);
    if (!different) return std::unexpected(different.error());
    if (*different)
        return std::unexpected(refusal_sentence(
            roll_folder, retry,
            Refusal{"it holds " + display_path(join_rel(roll_folder, (*different)->rel)) +
                    ((*different)->partial ? ", not the start of the card's file of that name (its bytes differ)"
                                           : ", another file than the card's of that name (its bytes differ)")}));
    return clearable;
}

std::string retry_hint_sentence(const std::string& roll_folder, Leftover what) {
    if (what == Leftover::verified_copy)
        return not_empty_sentence(roll_folder) +
               " It holds a verified copy of this card that this computer's records do not list (made on another "
               "computer, or stopped before its ledger line): re-run with --retry to clear it and copy the card "
               "again.";
    return not_empty_sentence(roll_folder) +
           " It looks like an unfinished attempt: re-run with --retry to clear it and start over.";
}

std::string clearing_line(const std::string& roll_folder, Leftover what) {
    if (what == Leftover::verified_copy)
        return "  clearing the verified copy of this card at " + display_path(roll_folder) +
               ", which this computer's records do not list, to copy the card again";
    return "  clearing the unfinished attempt at " + display_path(roll_folder);
}

std::expected<void, std::string> clear_roll_folder(const std::string& root, const std::string& roll_folder,
                                                   const RollCard& card, const Clearable& judged) {
    hold_here_for_test("VEXA_QOR_TEST_HOLD_CLEAR", roll_folder);
    // Checked once more, each copy still the file compared, then cleared:
    // nothing is removed unless everything there may be.
    RollWalk recheck(roll_folder, card, RollWalk::Pass::recheck, &judged.compared);
    if (auto done = recheck.run(root); !done) return std::unexpected(refusal_sentence(roll_folder, true, done.error()));
    RollWalk removal(roll_folder, card, RollWalk::Pass::remove, &recheck.judged);
    if (auto done = removal.run(root); !done) return std::unexpected(refusal_sentence(roll_folder, true, done.error()));
    return {};
}

namespace {

// A file the ledger line lists as staged: a plain name at the top of the
// roll folder or in its history folder, its temporary name made for it.
struct Pending {
    std::string folder;  // "" or "ascmhl"
    std::string temp;
    std::string name;
    std::uint64_t size = 0;
    std::string digest;
};

bool plain_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           n.find('\0') == std::string_view::npos;
}

std::optional<Pending> pending_of(const LedgerEntry& f) {
    if (!f.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = f.find(key);
        if (it == f.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto temp = text("temp"), name = text("name"), digest = text("digest");
    auto size = f.find("size");
    if (!temp || !name || !digest || size == f.end() || !size->is_number_unsigned()) return std::nullopt;
    Pending p;
    for (const std::string_view folder : {"", "ascmhl"}) {
        const std::string prefix = folder.empty() ? "" : std::string(folder) + "/";
        if (!temp->starts_with(prefix) || !name->starts_with(prefix)) continue;
        std::string t = temp->substr(prefix.size()), n = name->substr(prefix.size());
        if (!plain_name(t) || !plain_name(n) || temp_file_target(t) != n) continue;
        p = Pending{std::string(folder), t, n, size->get<std::uint64_t>(), *digest};
        return p;
    }
    return std::nullopt;
}

// What the latest line of this card naming this folder as a verified copy
// lists as staged there, and its algorithm; none when it lists nothing (or
// nothing a run of this engine could have staged).
std::optional<std::pair<HashAlgo, std::vector<Pending>>> staged_in_ledger(const std::string& roll_folder,
                                                                         const std::string& fingerprint,
                                                                         const std::string& legacy,
                                                                         const std::vector<LedgerEntry>& ledger) {
    const std::string shown = display_path(roll_folder);
    for (auto e = ledger.rbegin(); e != ledger.rend(); ++e) {
        if (!entry_matches_fingerprint(*e, fingerprint, legacy)) continue;
        const auto verified = entry_verified(*e);
        if (std::find(verified.begin(), verified.end(), shown) == verified.end()) continue;
        const auto staged = e->find("staged");
        const auto hash = e->find("hash");
        if (staged == e->end() || !staged->is_object() || hash == e->end() || !hash->is_string()) return std::nullopt;
        const auto algo = parse_hash_algo(hash->get<std::string>());
        const auto list = staged->find(shown);
        if (!algo || list == staged->end() || !list->is_array()) return std::nullopt;
        std::vector<Pending> files;
        for (const auto& f : *list) {
            auto p = pending_of(f);
            if (!p) return std::nullopt;
            files.push_back(std::move(*p));
        }
        return std::make_pair(*algo, std::move(files));
    }
    return std::nullopt;
}

// Puts the listed files in place in the roll folder open (and locked) as dir.
std::expected<std::size_t, std::string> put_in_place(int dir, const std::string& roll_folder, HashAlgo algo,
                                                     const std::vector<Pending>& files) {
    std::size_t put = 0;
    for (const Pending& p : files) {
        const std::string shown = display_path(join_rel(join_rel(roll_folder, p.folder), p.temp));
        const auto refuse = [&](const std::string& why) {
            return std::unexpected(display_path(roll_folder) +
                                   " holds a verified copy of this card whose reports were never put in place, and " +
                                   shown + " " + why + ". Move it away first.");
        };
        UniqueFd sub(p.folder.empty() ? ::fcntl(dir, F_DUPFD_CLOEXEC, 0)
                                      : open_beneath(dir, p.folder, O_RDONLY | O_DIRECTORY));
        if (!sub) {
            if (errno == ENOENT) continue;
            return refuse("cannot be reached (" + below_reason(errno) + ")");
        }
        struct stat before {};
        if (::fstatat(sub.get(), p.temp.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // in place already
            return refuse("cannot be read (" + io_error_text(errno) + ")");
        }
        if (!S_ISREG(before.st_mode)) return refuse("is not a file that offload wrote");
        // Its bytes as they are on the drive, not as a cache may hold them.
        auto reader = open_block_reader_beneath(sub.get(), p.temp);
        if (!reader) return refuse("cannot be read (" + below_reason(reader.error()) + ")");
        struct stat opened {};
        if (::fstat(reader->file.get(), &opened) != 0 || id_of(opened) != id_of(before))
            return refuse("changed while it was read");
        reader->size_hint = static_cast<std::uint64_t>(opened.st_size);
        auto digest = hash_opened(std::move(*reader), algo);
        if (!digest) return refuse("cannot be read (" + digest.error() + ")");
        if (digest->bytes != p.size || digest->hex != p.digest) return refuse("is not the file that offload wrote");
        struct stat now {};
        if (::fstatat(sub.get(), p.temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || id_of(now) != id_of(before))
            return refuse("changed while it was read");
        if (auto renamed = rename_new(sub.get(), p.temp, p.name); !renamed) {
            if (renamed.error() == EEXIST) return refuse("cannot go in place: " + p.name + " is there already");
            return refuse("cannot go in place (" + io_error_text(renamed.error()) + ")");
        }
        if (::fsync(sub.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
            return refuse("went in place, but the drive cannot flush it (" + io_error_text(errno) + ")");
        ++put;
    }
    return put;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> finish_publication(
    const std::string& root, const std::string& roll_folder, const std::string& fingerprint,
    const std::string& legacy_fingerprint, const std::vector<LedgerEntry>& ledger,
    std::chrono::steady_clock::duration limit, const std::string& silent) {
    auto pending = staged_in_ledger(roll_folder, fingerprint, legacy_fingerprint, ledger);
    if (!pending) return std::nullopt;
    auto done = call_within(limit, [root, roll_folder, pending = std::move(*pending)]()
                                       -> std::expected<std::optional<std::string>, std::string> {
        auto lock = lock_roll_folder(root, roll_folder);
        if (!lock) {
            if (lock.error() == ENOENT) return std::nullopt;
            if (lock.error() == EWOULDBLOCK) return std::unexpected(in_use_sentence(roll_folder));
            return std::unexpected("cannot read " + display_path(roll_folder) + ": " + below_reason(lock.error()));
        }
        auto put = put_in_place(lock->get(), roll_folder, pending.first, pending.second);
        if (!put) return std::unexpected(put.error());
        if (*put == 0) return std::nullopt;
        return "  " + display_path(roll_folder) +
               ": put the reports of its verified copy in place (the offload that verified it stopped before it "
               "could)";
    });
    if (!done) return std::unexpected(silent);
    return *done;
}

std::string in_use_sentence(const std::string& folder) {
    return display_path(folder) + " is being written by another offload.";
}

std::string not_empty_sentence(const std::string& folder) {
    return display_path(folder) + " already exists and is not empty. Never overwriting.";
}

std::optional<std::string> folder_given_twice(const std::vector<std::string>& dests) {
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (std::size_t i = 0; i < dests.size(); ++i) {
        struct stat st {};
        const std::string d = long_path(dests[i]);
        if (d.find('\0') != std::string::npos || ::stat(d.c_str(), &st) != 0) continue;
        const auto id = std::make_pair(st.st_dev, st.st_ino);
        const auto earlier = std::find(seen.begin(), seen.end(), id);
        if (earlier != seen.end())
            return "destination " + dests[i] + " is the same folder as destination " +
                   dests[static_cast<std::size_t>(earlier - seen.begin())] +
                   ". Its two copies would be one. Give each copy its own drive.";
        seen.push_back(id);
    }
    return std::nullopt;
}

}  // namespace vq
