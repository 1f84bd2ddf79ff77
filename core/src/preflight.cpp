#include "preflight.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <limits>
#include <string>
#include <unordered_map>

#include "detached.h"
#include "fsio.h"
#include "roll_folder.h"
#include "unicode.h"
#include "util.h"
#include "version.h"

namespace vq {

namespace {

constexpr std::int64_t kFatMaxFile = 4294967295LL;

// Only a roll folder that is not there at all counts as empty; anything
// else that can't be listed might hide an earlier copy.
bool missing_entry(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(name.substr(start));
            return out;
        }
        out.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
}

// Folder listings show a name that can't be read as text with U+FFFD.
bool unreadable_name(const std::string& path) { return path.find("\xEF\xBF\xBD") != std::string::npos; }

std::uint64_t serial_or_none(const std::string& path) {
    auto s = volume_serial(path);
    return s ? *s : unknown_serial;
}

// A card or drive that stopped answering must not hang the preflight: every
// query of one runs bounded, and no answer refuses the offload.
std::string card_silent(const std::string& name) {
    return "the card " + name + " stopped answering. Check the reader and cable.";
}

std::string drive_silent(const std::string& name) {
    return "drive " + name + " stopped answering. Disconnected or failing?";
}

// A test hook: when the file that VEXA_QOR_TEST_HOLD_PREFLIGHT names holds
// the text of this card or drive, the preflight writes "{file}.held" and
// waits (a minute at most) until the file is gone, so that a test can freeze
// the volume between two of the preflight's queries of it.
void hold_for_test(const std::string& text) { hold_here_for_test("VEXA_QOR_TEST_HOLD_PREFLIGHT", text); }

// The facts of the volume holding an existing path, asked bounded: they
// take several queries of the volume, and it may stop answering at any.
// The system disk's serials are asked beforehand, as an abandoned thread
// must not read the environment.
std::optional<std::optional<VolumeInfo>> bounded_volume_info(const std::string& path,
                                                             std::chrono::steady_clock::duration limit,
                                                             const std::vector<std::uint64_t>& system) {
    return call_within(limit, [path, system] { return volume_info(path, system); });
}

// Two destinations on one drive are no backup: the same volume, or two
// partitions of one disk.
bool on_an_earlier_drive(const VolumeInfo& volume, std::uint64_t serial, const std::vector<DestPtr>& earlier) {
    return std::any_of(earlier.begin(), earlier.end(), [&](const DestPtr& dest) {
        return dest->serial == serial || share_a_disk(dest->volume, volume);
    });
}

bool on_disks(const VolumeInfo& volume, const std::vector<std::string>& disks) {
    return std::any_of(volume.disks.begin(), volume.disks.end(), [&](const std::string& disk) {
        return std::find(disks.begin(), disks.end(), disk) != disks.end();
    });
}

// A view served by a program may show any drive's folder, the card's or
// another destination's: nothing shows which, so it never counts as a
// drive of its own.
std::string served_from_user_space(const std::string& text, const VolumeInfo& volume) {
    return "destination " + text + " is served by a program (" + (volume.fs.empty() ? "FUSE" : volume.fs) +
           "), not by a drive of this computer, so nothing shows on which drive its copy would lie. Use the "
           "drive itself.";
}

// The serial of the volume of the nearest existing folder on the way to path
// (the records folder may not exist yet); unknown when none can be read.
std::uint64_t serial_of_nearest(std::string path) {
    while (!path.empty() && !folder_exists(path)) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return unknown_serial;
        path.erase(slash == 0 ? 1 : slash);
    }
    return path.empty() ? unknown_serial : serial_or_none(path);
}

// What the preflight needs to know of one roll folder, read in one go.
struct RollFolder {
    std::expected<std::vector<std::string>, std::string> listing = std::vector<std::string>{};
    bool missing = false;  // not there at all: counts as empty
    bool in_use = false;   // another offload holds it
};

RollFolder inspect_roll_folder(const std::string& root, const std::string& path) {
    RollFolder roll;
    roll.listing = list_dir_below(root, path);
    if (!roll.listing) {
        roll.missing = missing_entry(path);
        return roll;
    }
    auto lock = lock_roll_folder(root, path);  // let go again at once
    roll.in_use = !lock && lock.error() == EWOULDBLOCK;
    return roll;
}

// The first entry at the top of the card that bears the name of one of the
// outputs every copy gets at the top of its roll folder.
std::optional<std::string> own_output_at_top(const CardScan& scan) {
    std::vector<std::string> top;
    for (const CardFile& f : scan.files)
        if (f.path.find('/') == std::string::npos) top.push_back(f.path);
    for (const std::string& d : scan.dirs)
        if (d.find('/') == std::string::npos) top.push_back(d);
    std::sort(top.begin(), top.end());
    for (const std::string& name : top)
        if (is_own_output_name(name)) return name;
    return std::nullopt;
}

// Saturates instead of wrapping, so a huge figure can't look small.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::int64_t>::max();
    return r;
}

std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// The size of the units a file system allocates at `path`; when it can't be
// read, 64 KiB, as large as the clusters of most drives.
std::int64_t allocation_unit(const std::string& path) {
    struct statvfs st {};
    if (path.find('\0') != std::string::npos || ::statvfs(path.c_str(), &st) != 0) return 65536;
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return unit == 0 ? 65536 : static_cast<std::int64_t>(std::min<std::uint64_t>(unit, 1ull << 30));
}

// One destination's roll folder: a real folder of the drive or not there
// yet, and empty, or holding only this card's own unfinished copy, which a
// retry clears; then room for the card. Error: the refusal.
std::expected<void, std::string> check_roll_folder(const OffloadConfig& config, PreflightPlan& plan,
                                                   const DestState& dest, const RollCardPtr& card,
                                                   const std::shared_ptr<const std::vector<LedgerEntry>>& ledger,
                                                   std::chrono::steady_clock::duration limit, Ui& ui) {
    using Fail = std::unexpected<std::string>;
    const std::string root = dest_root(dest);
    const std::string path = dest.path;
    auto problem = call_within(limit, [root, path] { return roll_path_problem(root, path); });
    if (!problem) return Fail(drive_silent(dest.volume.name));
    if (*problem) return Fail(**problem);

    auto roll = call_within(limit, [root, path] { return inspect_roll_folder(root, path); });
    if (!roll) return Fail(drive_silent(dest.volume.name));
    const auto& listing = roll->listing;
    if (!listing && !roll->missing) return Fail(listing.error());
    if (roll->in_use) return Fail(in_use_sentence(path));
    std::int64_t clear = 0;
    if (listing && !listing->empty()) {
        ui.log(LogStyle::plain, "  " + display_path(path) + " is not empty: comparing it with the card ...");
        const RollBounds bounds{2 * limit, limit, card_silent(plan.card.name), drive_silent(dest.volume.name)};
        auto clearable = judge_roll_folder(root, path, card, ledger, config.retry, bounds);
        if (!clearable) return Fail(clearable.error());
        if (!config.retry) return Fail(retry_hint_sentence(path, clearable->what));
        plan.retry_clears.push_back(path);
        plan.retry_frees.push_back(clearable->bytes);
        clear = clearable->bytes;
    }
    auto block = call_within(limit, [root] { return allocation_unit(root); });
    if (!block) return Fail(drive_silent(dest.volume.name));
    const std::int64_t needed = space_needed(plan.scan, *block);
    std::int64_t free = to_i64(dest.volume.free);
    if (add_sat(clear, free) < needed)
        return Fail(dest.volume.name + " has " + format_size(free) + " free and needs " + format_size(needed) +
                    ". Switch to the next drive.");
    return {};
}

}  // namespace

std::int64_t space_needed(const CardScan& scan, std::int64_t unit) {
    unit = std::max<std::int64_t>(unit, 1);
    const auto rounded = [unit](std::int64_t size) {
        const std::int64_t rest = size % unit;
        return rest == 0 ? size : add_sat(size, unit - rest);
    };
    std::int64_t total = 0;
    std::int64_t files = 0;
    std::int64_t outputs = 0;
    for (const CardFile& f : scan.files) {
        total = add_sat(total, f.size);
        files = add_sat(files, rounded(std::max<std::int64_t>(f.size, 0)));
        // A line in each of the four outputs, each naming the file.
        outputs = add_sat(outputs, 1024 + 4 * static_cast<std::int64_t>(f.path.size()));
    }
    // The card's folders, the roll's three levels and its history folder.
    const std::int64_t folders = static_cast<std::int64_t>(std::min<std::size_t>(scan.dirs.size() + 4, INT32_MAX)) * unit;
    return add_sat(add_sat(add_sat(files, rounded(outputs)), add_sat(folders, total / 100)), 64000000);
}

OffloadConfig default_config() {
    OffloadConfig c;
    c.operator_name = vq::operator_name();
    return c;
}

bool bad_name_component(std::string_view component) {
    if (component.empty()) return false;
    for (unsigned char ch : component) {
        if (ch < 0x20) return true;
        switch (ch) {
            case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
                return true;
            default:
                break;
        }
    }
    char last = component.back();
    return last == ' ' || last == '.';
}

bool is_fat_volume(const VolumeInfo& volume) {
    std::string lower = volume.fs;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    bool fat = lower.find("fat") != std::string::npos || lower == "vfat" || lower == "msdos";
    return fat && lower.find("exfat") == std::string::npos;
}

std::vector<std::string> find_name_clashes(const std::vector<std::string_view>& names, bool fold) {
    auto key_of = [fold](std::string_view name) { return fold ? to_lower(to_nfc(name)) : to_nfc(name); };
    // Names by a hash of their key, a few bytes each where a set of the keys
    // would hold every key; only names whose hashes meet compare their keys.
    std::vector<std::pair<std::size_t, std::uint32_t>> hashed(names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) hashed[i] = {std::hash<std::string>{}(key_of(names[i])), i};
    std::sort(hashed.begin(), hashed.end());
    std::vector<std::pair<std::uint32_t, std::string>> found;  // by the later name's place
    for (std::size_t begin = 0, end = 0; begin < hashed.size(); begin = end) {
        end = begin + 1;
        while (end < hashed.size() && hashed[end].first == hashed[begin].first) ++end;
        if (end - begin == 1) continue;
        // In list order: each name against the first of its key.
        std::vector<std::pair<std::string, std::uint32_t>> firsts;
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t i = hashed[k].second;
            std::string key = key_of(names[i]);
            auto first = std::find_if(firsts.begin(), firsts.end(), [&](const auto& f) { return f.first == key; });
            if (first == firsts.end())
                firsts.emplace_back(std::move(key), i);
            else if (names[first->second] != names[i])
                found.emplace_back(i, std::string(names[first->second]) + "  and  " + std::string(names[i]));
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (auto& [i, line] : found) lines.push_back(std::move(line));
    return lines;
}

// Another card's entry: other files, or the same files on another volume
// (a twin card). An entry without a volume cannot show it is another card.
bool another_card(const LedgerEntry& e, const std::string& fingerprint, const std::string& legacy,
                  const std::optional<std::string>& card_uuid) {
    if (!entry_matches_fingerprint(e, fingerprint, legacy)) return true;
    auto it = e.find("card_uuid");
    return card_uuid && it != e.end() && it->is_string() && it->get<std::string>() != *card_uuid;
}

bool roll_used_elsewhere(const std::vector<LedgerEntry>& entries, const OffloadConfig& config,
                         const std::string& fingerprint, const std::string& legacy,
                         const std::optional<std::string>& card_uuid) {
    return std::any_of(entries.begin(), entries.end(), [&](const LedgerEntry& e) {
        return entry_roll(e) == config.roll && entry_project(e) == config.project &&
               another_card(e, fingerprint, legacy, card_uuid) &&
               !entry_verified(e).empty();
    });
}

std::int64_t folder_bytes(const std::string& folder) {
    auto scan = scan_card(folder, false);
    if (!scan) return 0;
    std::int64_t total = 0;
    for (const CardFile& f : scan->files) total = add_sat(total, f.size);
    return total;
}

std::expected<UniqueFd, int> lock_roll_folder(const std::string& root, const std::string& folder) {
    auto opened = open_below(root, folder, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) return std::unexpected(EWOULDBLOCK);
    return fd;
}

std::expected<PreflightPlan, std::string> preflight_checks(const OffloadConfig& config, Ui& ui) {
    using Fail = std::unexpected<std::string>;
    PreflightPlan plan;
    const std::uint64_t stall = stall_secs();
    const auto drive_limit = step_limit(stall);
    const auto card_limit = 2 * drive_limit;  // a card may be slower than a drive, as in the copy

    // Card folder and names.
    plan.source = long_path(config.source);
    auto card_there = call_within(card_limit, [source = plan.source] { return folder_exists(source); });
    if (!card_there) return Fail(card_silent(config.source));
    if (!*card_there) return Fail("source " + config.source + " not found. Is the card mounted?");
    if (config.dests.empty()) return Fail("need at least one --dest drive");
    if (auto ok = check_name(config.roll, "roll"); !ok) return Fail(ok.error());
    if (auto ok = check_name(config.project, "project"); !ok) return Fail(ok.error());
    plan.date = config.date ? *config.date : today_date();
    if (auto ok = check_name(plan.date, "date"); !ok) return Fail(ok.error());
    const std::vector<std::uint64_t> sys = system_serials();
    const std::vector<std::string> sys_disks = system_disks();
    hold_for_test(config.source);
    auto card = bounded_volume_info(plan.source, card_limit, sys);
    if (!card) return Fail(card_silent(config.source));
    if (!*card) return Fail("cannot read the card's volume");
    plan.card = **card;
    auto card_serial = call_within(card_limit, [source = plan.source] { return serial_or_none(source); });
    if (!card_serial) return Fail(card_silent(plan.card.name));
    plan.card_serial = *card_serial;

    // The ledger and the report copies must outlive the card.
    const std::string records = long_path(logs_dir());
    if (auto on = call_within(drive_limit, [records] { return serial_of_nearest(records); });
        on && plan.card_serial != unknown_serial && *on == plan.card_serial)
        return Fail("the records folder " + display_path(records) +
                    " is on the card itself, and would go when the card is formatted. Set HOME to a folder on "
                    "this computer.");

    // Destinations.
    for (std::size_t i = 0; i < config.dests.size(); ++i) {
        const std::string& text = config.dests[i];
        std::string d = long_path(text);
        auto there = call_within(drive_limit, [d] { return folder_exists(d); });
        if (!there) return Fail(drive_silent(text));
        if (!*there) return Fail("destination " + text + " does not exist. Is the drive mounted?");
        hold_for_test(text);
        auto info = bounded_volume_info(d, drive_limit, sys);
        if (!info) return Fail(drive_silent(text));
        auto& v = *info;
        if (!v) return Fail("cannot read the volume of " + text);
        auto serial = call_within(drive_limit, [d] { return serial_or_none(d); });
        if (!serial) return Fail(drive_silent(v->name));
        std::uint64_t s = *serial;
        if (!config.allow_internal_disk && (std::find(sys.begin(), sys.end(), s) != sys.end() || on_disks(*v, sys_disks)))
            return Fail(text + " is on this computer's own disk, not an external drive. If a drive should be mounted there, it isn't.");
        if (s == plan.card_serial || share_a_disk(plan.card, *v))
            return Fail("destination " + text + " is on the card itself.");
        if (!config.allow_same_drive && v->user_space)
            return Fail(served_from_user_space(text, *v));
        if (!config.allow_same_drive && on_an_earlier_drive(*v, s, plan.dests))
            return Fail("two destinations on the same drive (" + text + "). That is not a backup. Use separate drives.");
        if (v->read_only) return Fail(v->name + " is mounted read-only. Can't copy to it.");
        VolumeInfo volume = std::move(*v);
        volume.serial = s;
        plan.dests.push_back(std::make_shared<DestState>(
            join_rel(join_rel(join_rel(d, config.project), plan.date), config.roll), std::move(volume), i, s));
        plan.dests.back()->root = d;
    }
    auto twice = call_within(drive_limit, [dests = config.dests] { return folder_given_twice(dests); });
    if (!twice) return Fail(drive_silent(config.dests.front()));
    if (*twice) return Fail(**twice);

    // Card contents.
    ui.log(LogStyle::dim, std::string("\nvexa-qor ") + VQ_VERSION);
    ui.log(LogStyle::plain, "Reading " + plan.card.name + " (" + volume_summary(plan.card) + ") ...");
    auto scan = call_within(card_limit, [source = plan.source] { return scan_card(source, false); });
    if (!scan) return Fail(card_silent(plan.card.name));
    if (!*scan) return Fail(scan->error() + " Do not format this card.");
    plan.scan = std::move(**scan);
    const CardScan& sc = plan.scan;
    if (sc.files.empty()) return Fail("the card has no files.");
    for (const CardFile& f : sc.files)
        if (unreadable_name(f.path))
            return Fail("a file name on the card can't be read as text: " + display_path(f.path));
    // Such an entry would land on the copy's own reports or hash lists, and
    // the listing check would then find it missing on every drive.
    if (auto clash = own_output_at_top(sc))
        return Fail("the card holds " + display_path(*clash) +
                    " at its top, a name every copy gets for its own reports and hash lists. Offload the folder "
                    "that holds it instead, so that it is copied as a subfolder.");
    for (const CardFile& f : sc.files) plan.total_bytes = add_sat(plan.total_bytes, f.size);
    plan.fingerprint = card_fingerprint(sc);
    plan.legacy_fingerprint = legacy_card_fingerprint(sc);
    ui.log(LogStyle::plain, "  " + std::to_string(sc.files.size()) + " files in " + std::to_string(sc.dirs.size()) +
                                " folders, " + format_size(plan.total_bytes) + ", card id " + plan.fingerprint);
    if (!sc.skipped.empty())
        ui.log(LogStyle::dim, "  leaving out " + std::to_string(sc.skipped.size()) +
                                  " system entries (.Spotlight-V100, .fseventsd, ._ files ...)");
    for (const std::string& w : sc.warnings) ui.log(LogStyle::warn, "  " + w);

    // Names on the drives: files, then folders.
    std::vector<std::string_view> names;
    names.reserve(sc.files.size() + sc.dirs.size());
    for (const CardFile& f : sc.files) names.push_back(f.path);
    for (const std::string& d : sc.dirs) names.push_back(d);

    std::size_t longest = 0;
    for (const auto& dest : plan.dests) longest = std::max(longest, display_path(dest->path).size());
    for (const std::string_view name : names) {
        for (std::string_view c : components(name))
            if (c.size() >= 256)
                return Fail("a name on the card is longer than drives allow (255 bytes): " + display_path(name));
        if (longest + 1 + name.size() >= 1024)
            return Fail("this path would be too long on the drive (1024 bytes max): " + display_path(name) +
                        ". Use a shorter project name.");
    }
    for (const std::string_view name : names)
        for (std::string_view c : components(name))
            if (bad_name_component(c))
                return Fail("this name can't exist on an exFAT, FAT or NTFS drive: " + display_path(name));

    for (const CardFile& f : sc.files)
        if (f.size == 0) plan.empty_files.push_back(f.path);
    if (!plan.empty_files.empty()) {
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < plan.empty_files.size() && i < 3; ++i)
            shown.push_back(display_path(plan.empty_files[i]));
        ui.log(LogStyle::warn, "  " + std::to_string(plan.empty_files.size()) +
                                   " empty (0 byte) file(s) on the card, copied as they are: " + join(shown, ", ") +
                                   (plan.empty_files.size() >= 4 ? " ..." : ""));
    }

    bool fold = std::any_of(plan.dests.begin(), plan.dests.end(),
                            [](const auto& dest) { return !dest->volume.case_sensitive; });
    if (auto clashes = find_name_clashes(names, fold); !clashes.empty()) {
        if (clashes.size() > 10) clashes.resize(10);
        return Fail("these names on the card would land on the same file on the drive:\n  " + join(clashes, "\n  "));
    }

    auto big = std::find_if(sc.files.begin(), sc.files.end(), [](const CardFile& f) { return f.size > kFatMaxFile; });
    if (big != sc.files.end()) {
        for (const auto& dest : plan.dests)
            if (is_fat_volume(dest->volume))
                return Fail(dest->volume.name + " is FAT32, which can't hold files of 4 GB or more (" +
                            display_path(big->path) + " is " + format_size(big->size) +
                            "). Use an exFAT, APFS or NTFS drive.");
    }

    // Ledger.
    // A ledger that cannot be read can't say whether this card or roll was
    // offloaded already: its sentence refuses, blaming no card or drive.
    auto ledger_read = read_ledger();
    if (!ledger_read) return Fail(ledger_read.error());
    const std::vector<LedgerEntry> entries = std::move(*ledger_read);
    // A verified copy whose reports a stop left under their temporary names
    // gets them in place before anything else is judged.
    for (const auto& dest : plan.dests) {
        auto put = finish_publication(dest_root(*dest), dest->path, plan.fingerprint, plan.legacy_fingerprint,
                                      entries, 2 * drive_limit, drive_silent(dest->volume.name));
        if (!put) return Fail(put.error());
        if (*put) ui.log(LogStyle::warn, **put);
    }
    // The fingerprint reads no file data: an entry with the same files from
    // another volume (or one that names none) is said, and never refuses.
    for (const LedgerEntry& e : entries)
        if (entry_matches_fingerprint(e, plan.fingerprint, plan.legacy_fingerprint) && !entry_verified(e).empty() &&
            !entry_is_card(e, plan.fingerprint, plan.legacy_fingerprint, plan.card.uuid))
            ui.log(LogStyle::plain, "  a card with the same files was offloaded as " + entry_project(e) + "/" +
                                        entry_roll(e) +
                                        (e.contains("card_uuid") ? " from another volume"
                                                                 : ", its card's volume not recorded") +
                                        "; this card is copied as its own.");
    if (!config.again) {
        std::vector<const LedgerEntry*> matches;
        for (const LedgerEntry& e : entries)
            if (already_verified(plan.fingerprint, plan.legacy_fingerprint, plan.card.uuid, e)) matches.push_back(&e);
        if (!matches.empty()) {
            ui.log(LogStyle::warn, "This exact card was already offloaded and verified:");
            for (const LedgerEntry* e : matches)
                ui.log(LogStyle::plain, "  " + entry_project(*e) + "/" + entry_roll(*e) + " at " + entry_end_local(*e) +
                                            " -> " + join(entry_verified(*e), ", "));
            return Fail("this card was already offloaded. Re-run with --again to copy it again anyway.");
        }
    }
    // `again` means this card again: a roll of another card stays refused.
    if (roll_used_elsewhere(entries, config, plan.fingerprint, plan.legacy_fingerprint, plan.card.uuid))
        return Fail("roll " + config.roll + " was already used for a DIFFERENT card in " + config.project +
                    ". Pick the next roll name.");

    // Roll folders and space.
    const auto ledger = std::make_shared<const std::vector<LedgerEntry>>(entries);
    plan.roll_card = roll_card(sc, plan.source, plan.fingerprint, plan.legacy_fingerprint, config.project,
                               config.roll);
    for (const auto& dest : plan.dests)
        if (auto ok = check_roll_folder(config, plan, *dest, plan.roll_card, ledger, drive_limit, ui); !ok)
            return Fail(ok.error());

    // Summary.
    for (const auto& dest : plan.dests)
        ui.log(LogStyle::plain, "  copy " + std::to_string(dest->index + 1) + ": " + display_path(dest->path) + "  (" +
                                    volume_summary(dest->volume) + ", " + format_size(to_i64(dest->volume.free)) +
                                    " free)");
    // Such a copy might lie on the card or beside another: it is made, but
    // never counted as a copy on a drive of its own.
    for (const auto& dest : plan.dests)
        if (!dest->volume.disks_named)
            ui.log(LogStyle::warn, "  cannot tell which disk holds " + config.dests[dest->index] +
                                       ": its copy does not count as a separate copy");
    if (plan.dests.size() < config.min_copies)
        ui.log(LogStyle::warn, "Only " + std::to_string(plan.dests.size()) +
                                   " destination(s). A card is not safe to format until it has " +
                                   std::to_string(config.min_copies) + " verified copies.");
    return plan;
}

}  // namespace vq
