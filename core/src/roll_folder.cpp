#include "roll_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "fsio.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {
namespace {

constexpr std::string_view partial_suffix = ".varezed-partial";
constexpr std::string_view temp_suffix = ".varezed-tmp";
// A record larger than this is no record this engine wrote for a card.
constexpr off_t record_limit = 256ll << 20;

std::string without(std::string_view name, std::string_view suffix) {
    if (!name.ends_with(suffix)) return {};
    return std::string(name.substr(0, name.size() - suffix.size()));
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

// One walk of a roll folder: first to survey it (nothing removed), then,
// once the survey found only what the offload makes, to clear it.
class AttemptWalk {
public:
    AttemptWalk(const std::string& roll_folder, const RollMakes& makes, bool remove)
        : roll_(roll_folder), makes_(makes), remove_(remove) {}

    std::expected<void, std::string> run(const std::string& root) {
        auto top = open_below(root, roll_, O_RDONLY | O_DIRECTORY);
        if (!top) return fail(below_reason(top.error()));
        struct stat st {};
        if (::fstat(top->get(), &st) != 0) return fail(io_error_text(errno));
        dev_ = st.st_dev;
        return walk(top->get(), "", false);
    }

    std::int64_t bytes = 0;

private:
    std::expected<void, std::string> fail(const std::string& why) const {
        return std::unexpected("cannot clear " + display_path(roll_) + ": " + why);
    }
    std::expected<void, std::string> not_ours(const std::string& rel, const char* what) const {
        return fail("it holds " + display_path(join_rel(roll_, rel)) + what +
                    ", which an offload of this card does not make. Move it away first.");
    }

    bool file_is_ours(const std::string& rel, const std::string& name, bool top, bool history) const {
        if (history) return true;  // the hash lists and their chain
        if (makes_.files.contains(rel)) return true;
        if (auto card_file = without(rel, partial_suffix); !card_file.empty() && makes_.files.contains(card_file))
            return true;
        if (!top) return false;
        if (is_own_output_name(name)) return true;
        auto output = without(name, temp_suffix);
        return !output.empty() && is_own_output_name(output);
    }

    std::expected<void, std::string> walk(int dir, const std::string& rel, bool history) {
        auto names = raw_names(dir);
        if (!names) return fail(io_error_text(names.error()));
        const bool top = rel.empty();
        for (const std::string& name : *names) {
            const std::string child = top ? name : rel + "/" + name;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_error_text(errno));
            if (S_ISDIR(st.st_mode)) {
                const bool in_history = top && name == "ascmhl";
                if (history || (!in_history && !makes_.dirs.contains(child))) return not_ours(child, " (a folder)");
                auto sub = openat_below(dir, name, O_RDONLY | O_DIRECTORY);
                struct stat sub_st {};
                if (!sub && sub.error() != EXDEV) return fail(io_error_text(sub.error()));
                // Never across a mount point, not even into a volume of the same kind.
                if (!sub || ::fstat(sub->get(), &sub_st) != 0 || sub_st.st_dev != dev_)
                    return fail(display_path(join_rel(roll_, child)) +
                                " is another volume mounted there. Unmount it first.");
                if (auto done = walk(sub->get(), child, in_history); !done) return done;
                if (remove_ && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(io_error_text(errno));
            } else if (S_ISREG(st.st_mode)) {
                if (!file_is_ours(child, name, top, history)) return not_ours(child, "");
                bytes += st.st_size;
                if (remove_ && ::unlinkat(dir, name.c_str(), 0) != 0) return fail(io_error_text(errno));
            } else {
                return not_ours(child, S_ISLNK(st.st_mode) ? " (a link)" : " (a special file)");
            }
        }
        return {};
    }

    const std::string& roll_;
    const RollMakes& makes_;
    const bool remove_;
    dev_t dev_ = 0;
};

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

std::optional<std::string> record_fingerprint(const std::string& root, const std::string& path) {
    auto fd = open_below(root, path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > record_limit) return std::nullopt;
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(record_limit)) return std::nullopt;
    }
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

RollMakes roll_makes(const CardScan& card) {
    RollMakes makes;
    for (const CardFile& f : card.files) makes.files.insert(f.path);
    makes.dirs.insert(card.dirs.begin(), card.dirs.end());
    return makes;
}

std::expected<std::int64_t, std::string> attempt_bytes(const std::string& root, const std::string& roll_folder,
                                                       const RollMakes& makes) {
    AttemptWalk walk(roll_folder, makes, false);
    if (auto done = walk.run(root); !done) return std::unexpected(done.error());
    return walk.bytes;
}

std::expected<void, std::string> clear_attempt(const std::string& root, const std::string& roll_folder,
                                               const RollMakes& makes) {
    if (auto surveyed = attempt_bytes(root, roll_folder, makes); !surveyed) return std::unexpected(surveyed.error());
    AttemptWalk walk(roll_folder, makes, true);
    return walk.run(root);
}

bool finished_offload(const std::string& root, const std::string& roll_folder,
                      const std::vector<std::string>& names, const CardId& card,
                      const std::vector<LedgerEntry>& ledger) {
    bool any = false;
    for (const std::string& name : names) {
        if (!name.ends_with("_varezed.json")) continue;
        any = true;
        auto fingerprint = record_fingerprint(root, join_rel(roll_folder, name));
        if (!fingerprint || (*fingerprint != card.fingerprint && *fingerprint != card.legacy_fingerprint))
            return true;
    }
    if (!any) return false;
    return std::any_of(ledger.begin(), ledger.end(), [&](const LedgerEntry& e) {
        return entry_matches_fingerprint(e, card.fingerprint, card.legacy_fingerprint) &&
               entry_project(e) == card.project && entry_roll(e) == card.roll;
    });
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
