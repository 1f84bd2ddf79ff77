#include "copies.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <numeric>

#include "fsio.h"
#include "unique_fd.h"

namespace vq {

using json = nlohmann::json;

namespace {

std::string text_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The same as a view into `object`.
std::string_view text_view(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::string_view(*it->get_ptr<const std::string*>())
                                                 : std::string_view();
}

// The name of a copy of `entry` on `volume`.
CopyName entry_copy_name(const LedgerEntry& entry, const std::string& volume) {
    return {text_of(entry, "fingerprint"), text_of(entry, "card_uuid"), entry_roll(entry), entry_end_local(entry),
            volume};
}

bool same_offload(const CopyName& a, const CopyName& b) {
    return a.card == b.card && a.card_uuid == b.card_uuid && a.roll == b.roll && a.end == b.end;
}

// The members of a record that name its offload, read as events so that a
// long file list costs no tree: top-level "fingerprint", "roll", "end" and
// the card volume's "source"."uuid".
class RecordHead : public json::json_sax_t {
public:
    std::string fingerprint, roll, end, card_uuid;

    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(nullptr); }
    bool number_integer(number_integer_t) override { return value(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
    bool string(string_t& s) override { return value(&s); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override {
        path_.push_back(key_);
        key_.clear();
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        path_.push_back(key_);
        key_.clear();
        return true;
    }
    bool end_array() override { return pop(); }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value(const std::string* s) {
        if (s && path_.size() == 1) {
            if (key_ == "fingerprint") fingerprint = *s;
            else if (key_ == "roll") roll = *s;
            else if (key_ == "end") end = *s;
        } else if (s && path_.size() == 2 && path_[1] == "source" && key_ == "uuid") {
            card_uuid = *s;
        }
        key_.clear();
        return true;
    }
    bool pop() {
        if (!path_.empty()) path_.pop_back();
        key_.clear();
        return true;
    }
    std::vector<std::string> path_;
    std::string key_;
};

// The offload the record at the top of `folder` names, on no volume yet;
// none when there is no such record, it can't be read, or two name
// different offloads.
std::optional<CopyName> folder_record(const std::string& folder) {
    // Bound on a record: a card of a million files stays well below it.
    constexpr off_t kRecordLimit = 1ll << 30;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return std::nullopt;
    std::optional<CopyName> found;
    while (dirent* d = readdir(dir.get())) {
        const std::string name = d->d_name;
        if (!name.ends_with("_varezed.json")) continue;
        const std::string path = join_rel(folder, name);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kRecordLimit) continue;
        auto text = read_whole_file(path);
        if (!text) continue;
        RecordHead head;
        if (!json::sax_parse(*text, &head) || head.fingerprint.empty() || head.roll.empty() || head.end.size() < 19)
            continue;
        // The ledger keeps the same moment as local time without its offset.
        std::string end = head.end.substr(0, 19);
        end[10] = ' ';
        CopyName name_of{head.fingerprint, head.card_uuid, head.roll, end, {}};
        if (found && !same_offload(*found, name_of)) return std::nullopt;
        found = name_of;
    }
    return found;
}

bool stat_dir(const std::string& path, struct stat& st) {
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

}  // namespace

std::optional<json> offload_summary(const LedgerEntry& entry, const std::string& fingerprint,
                                     const std::string& legacy) {
    if (!entry_matches_fingerprint(entry, fingerprint, legacy)) return std::nullopt;
    json out = json::object();
    out["end"] = entry_end_local(entry);
    out["project"] = entry_project(entry);
    out["result"] = entry_result(entry);
    out["roll"] = entry_roll(entry);
    out["verified"] = entry_verified(entry);
    return out;
}

std::vector<LedgerCopy> ledger_copies(const std::vector<const LedgerEntry*>& entries) {
    std::vector<LedgerCopy> out;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const LedgerEntry& entry = *entries[e];
        const std::vector<std::string> verified = entry_verified(entry);
        std::vector<std::string> volumes;
        if (auto it = entry.find("verified_volumes"); it != entry.end() && it->is_array()) {
            for (const auto& v : *it) volumes.push_back(v.is_string() ? v.get<std::string>() : std::string());
        }
        // Only a list as long as `verified` pairs its serials with the copies.
        if (volumes.size() != verified.size()) volumes.assign(verified.size(), std::string());

        std::optional<std::vector<std::vector<std::string>>> disks;
        if (auto it = entry.find("verified_disks"); it != entry.end()) {
            disks.emplace(verified.size());
            bool whole = it->is_array() && it->size() == verified.size();
            for (std::size_t i = 0; whole && i < verified.size(); ++i) {
                const auto& list = (*it)[i];
                whole = list.is_array();
                for (const auto& d : list) {
                    if (!d.is_string() || d.get<std::string>().empty()) whole = false;
                    else (*disks)[i].push_back(d.get<std::string>());
                }
            }
            if (!whole) disks.reset();  // read as a line that records no disks
        }
        for (std::size_t i = 0; i < verified.size(); ++i) {
            LedgerCopy copy{verified[i], volumes[i], std::nullopt, e};
            if (disks) copy.disks = (*disks)[i];
            out.push_back(std::move(copy));
        }
    }
    return out;
}

std::vector<LedgerCopy> ledger_copies(const std::vector<LedgerEntry>& entries) {
    std::vector<const LedgerEntry*> all;
    for (const auto& e : entries) all.push_back(&e);
    return ledger_copies(all);
}

std::vector<std::string> provable_copies(const std::vector<LedgerCopy>& copies) {
    auto add_new = [](std::vector<std::string>& list, const std::string& text) {
        if (std::find(list.begin(), list.end(), text) != list.end()) return false;
        list.push_back(text);
        return true;
    };
    // Lines that record disks: copies joined by a shared disk or serial are
    // one; a copy whose disks the run could not name (an empty list) is
    // never apart from another, so it counts for none.
    std::vector<std::size_t> with_disks;
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (copies[i].disks && !copies[i].disks->empty()) with_disks.push_back(i);
    std::vector<std::size_t> parent(with_disks.size());
    std::iota(parent.begin(), parent.end(), 0);
    std::unordered_map<std::string, std::size_t> first_with;  // a disk or serial: the first copy holding it
    for (std::size_t k = 0; k < with_disks.size(); ++k) {
        const LedgerCopy& c = copies[with_disks[k]];
        std::vector<std::string> marks;
        for (const auto& d : *c.disks) marks.push_back("disk:" + d);
        if (!c.volume.empty()) marks.push_back("serial:" + c.volume);
        for (const auto& m : marks) {
            auto [it, fresh] = first_with.emplace(m, k);
            if (!fresh) parent[find_root(parent, k)] = find_root(parent, it->second);
        }
    }
    std::vector<std::string> by_disk;
    std::vector<bool> counted(with_disks.size(), false);
    for (std::size_t k = 0; k < with_disks.size(); ++k) {
        const std::size_t root = find_root(parent, k);
        if (counted[root]) continue;
        counted[root] = true;
        by_disk.push_back(copies[with_disks[k]].path);
    }

    // Older lines: one per distinct volume, or the most of any one entry.
    std::vector<std::string> serials;
    std::vector<std::string> by_volume;
    std::map<std::size_t, std::vector<std::string>> per_entry;
    std::map<std::size_t, std::vector<std::string>> entry_serials;
    for (const LedgerCopy& c : copies) {
        if (c.disks) continue;
        // Within one line too, one volume serial is one copy.
        if (c.volume.empty() || add_new(entry_serials[c.entry], c.volume)) add_new(per_entry[c.entry], c.path);
        if (!c.volume.empty() && add_new(serials, c.volume)) by_volume.push_back(c.path);
    }
    std::vector<std::string> best_entry;
    for (auto& [entry, paths] : per_entry)
        if (paths.size() > best_entry.size()) best_entry = paths;
    if (by_disk.size() >= by_volume.size() && by_disk.size() >= best_entry.size()) return by_disk;
    return by_volume.size() >= best_entry.size() ? by_volume : best_entry;
}

std::optional<std::string> DrivesNow::serial_of(const std::string& path, std::uint64_t device) {
    auto it = serials_.find(device);
    if (it != serials_.end()) return it->second;
    // Its serial alone: no system-disk look-up, which reads the environment.
    auto volume = volume_info(path, {});
    std::optional<std::string> serial = volume ? volume->uuid : std::nullopt;
    serials_.emplace(device, serial);
    return serial;
}

std::optional<std::uint64_t> DrivesNow::folder_device(const std::string& folder) {
    auto it = folders_.find(folder);
    if (it != folders_.end()) return it->second;
    struct stat st {};
    std::optional<std::uint64_t> device;
    if (stat_dir(folder, st)) device = st.st_dev;
    folders_.emplace(folder, device);
    return device;
}

bool DrivesNow::folder_gone(const std::string& path, const std::string& volume) {
    if (volume.empty() || !path.starts_with('/') || path == "/") return false;
    // The nearest folder above it that is there decides which volume holds
    // that place now; only on that very volume does the folder itself matter.
    std::string place = path;
    std::optional<std::uint64_t> device;
    do {
        const auto slash = place.rfind('/');
        place = slash == 0 ? std::string("/") : place.substr(0, slash);
        device = folder_device(place);
    } while (!device && place != "/");
    if (!device || serial_of(place, *device) != volume) return false;
    struct stat st {};
    return !stat_dir(path, st);
}

json CardCopies::failed_checks() const {
    json out = json::array();
    std::vector<std::string> said;
    for (const FailedCheck& f : failed) {
        if (f.superseded || std::find(said.begin(), said.end(), f.copy) != said.end()) continue;
        said.push_back(f.copy);
        out.push_back({{"copy", f.copy}, {"drive", f.drive}, {"end", f.end}});
    }
    return out;
}

CardCopies count_copies(const std::vector<const LedgerEntry*>& mine, const CheckLog& checks, DrivesNow& drives,
                        std::uint64_t min_copies) {
    CardCopies out;
    std::vector<LedgerCopy> good;
    std::vector<std::string> good_ends;  // the offload end of each good copy
    for (LedgerCopy& copy : ledger_copies(mine)) {
        const LedgerEntry& entry = *mine[copy.entry];
        const std::string made = entry_end_local(entry);
        const CheckOutcome* last = nullptr;
        if (const std::string key = copy_key(entry_copy_name(entry, copy.volume)); !key.empty())
            last = checks.of_copy(key);
        // A check that named no copy speaks of its path, and only when it
        // came after this offload made the copy there.
        if (const CheckOutcome* old = checks.of_path(copy.path, copy.volume);
            old && old->end_local > made && (!last || old->end_local > last->end_local))
            last = old;
        if (last && !last->ok) {
            out.failed.push_back({copy.path, last->drive, last->end_local, copy.volume, copy.entry});
            continue;
        }
        if (drives.folder_gone(copy.path, copy.volume)) {
            out.gone.push_back(copy.path);
            continue;
        }
        good_ends.push_back(made);
        good.push_back(std::move(copy));
    }
    // A newer verified offload of the card to that drive makes the copy there anew.
    for (FailedCheck& f : out.failed)
        for (std::size_t i = 0; i < good.size() && !f.superseded; ++i)
            f.superseded = !f.volume.empty() && good[i].volume == f.volume && good_ends[i] > f.end;
    out.copies = provable_copies(good);
    out.safe = !out.copies.empty() && out.copies.size() >= min_copies;
    return out;
}

CardCopies card_copies(const std::vector<LedgerEntry>& ledger, const CheckLog& checks, const std::string& fingerprint,
                       const std::string& legacy, const std::optional<std::string>& card_uuid,
                       std::uint64_t min_copies, DrivesNow& drives) {
    json offloads = json::array();
    json same_files = json::array();
    std::vector<const LedgerEntry*> mine;
    for (const auto& entry : ledger) {
        auto summary = offload_summary(entry, fingerprint, legacy);
        if (!summary) continue;
        if (entry_is_card(entry, fingerprint, legacy, card_uuid)) {
            offloads.push_back(std::move(*summary));
            mine.push_back(&entry);
        } else {
            // Which card volume they came from, when the line says.
            const std::string from = text_of(entry, "card_uuid");
            (*summary)["card_uuid"] = from.empty() ? json(nullptr) : json(from);
            same_files.push_back(std::move(*summary));
        }
    }
    CardCopies out = count_copies(mine, checks, drives, min_copies);
    out.offloads = std::move(offloads);
    out.same_files = std::move(same_files);
    return out;
}

std::expected<Records, std::string> read_records() {
    auto checks = std::async(std::launch::async, [] { return CheckLog::read(); });
    auto ledger = read_ledger();
    auto log = checks.get();
    if (!ledger) return std::unexpected(ledger.error());
    if (!log) return std::unexpected(log.error());
    return Records{std::move(*ledger), {}, std::move(*log)};
}

std::expected<CardCopies, std::string> copies_after_run(const std::string& project, const std::string& roll,
                                                        const std::vector<std::string>& verified, std::size_t first,
                                                        std::uint64_t min_copies) {
    auto records = read_records();
    if (!records) return std::unexpected(records.error());
    const std::vector<LedgerEntry>& ledger = records->ledger;
    for (auto it = ledger.rbegin(); it != ledger.rend() && ledger.rend() - it > static_cast<std::ptrdiff_t>(first);
         ++it) {
        if (entry_project(*it) != project || entry_roll(*it) != roll || entry_verified(*it) != verified) continue;
        const std::string uuid = text_of(*it, "card_uuid");
        DrivesNow drives;
        return card_copies(ledger, records->checks, text_of(*it, "fingerprint"), text_of(*it, "legacy_fingerprint"),
                           uuid.empty() ? std::nullopt : std::optional<std::string>(uuid), min_copies, drives);
    }
    return CardCopies{};
}

CopyName checked_copy(const std::string& folder, const std::optional<VolumeInfo>& volume,
                      const std::vector<LedgerEntry>& ledger) {
    if (!volume || !volume->uuid || volume->uuid->empty()) return {};
    const std::string& serial = *volume->uuid;
    struct stat here {};
    if (!stat_dir(folder, here)) return {};

    if (std::optional<CopyName> recorded = folder_record(folder)) {
        recorded->volume = serial;
        // Another folder with this very record, at the copy's ledger path on
        // this volume, is the copy; this one is a duplicate of it.
        bool duplicate = false;
        for (const LedgerEntry& entry : ledger) {
            if (!same_offload(entry_copy_name(entry, serial), *recorded)) continue;
            for (const LedgerCopy& copy : ledger_copies(std::vector<const LedgerEntry*>{&entry})) {
                struct stat there {};
                if (copy.volume != serial || !stat_dir(copy.path, there)) continue;
                if (same_file(there, here)) return *recorded;
                if (there.st_dev != here.st_dev) continue;
                auto other = folder_record(copy.path);
                duplicate = duplicate || (other && same_offload(*other, *recorded));
            }
        }
        return duplicate ? CopyName{} : *recorded;
    }
    // No record to tell: the copy whose ledger path leads to this very
    // folder, the newest offload first.
    for (auto it = ledger.rbegin(); it != ledger.rend(); ++it) {
        for (const LedgerCopy& copy : ledger_copies(std::vector<const LedgerEntry*>{&*it})) {
            struct stat there {};
            if (copy.volume == serial && stat_dir(copy.path, there) && same_file(there, here))
                return entry_copy_name(*it, serial);
        }
    }
    return {};
}

std::vector<Standing> standings(const std::vector<LedgerEntry>& ledger, const std::vector<std::size_t>& rows,
                                const CheckLog& checks, std::uint64_t min_copies) {
    // The names that tie each entry to a card, read once (views into the
    // ledger), and the entries of each card volume, so that a card's entries
    // are found without a walk of the whole ledger per row.
    struct Names {
        std::string_view uuid, fingerprint, legacy;
    };
    std::vector<Names> names(ledger.size());
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_card_volume;
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        names[i] = {text_view(ledger[i], "card_uuid"), text_view(ledger[i], "fingerprint"),
                    text_view(ledger[i], "legacy_fingerprint")};
        if (!names[i].uuid.empty()) by_card_volume[names[i].uuid].push_back(i);
    }
    // `entry_is_card` of an entry of the card volume, on the names read.
    auto is_card = [&](const Names& entry, std::string_view fingerprint, std::string_view legacy) {
        return entry.fingerprint == fingerprint || entry.fingerprint == legacy ||
               (!legacy.empty() && entry.legacy == legacy);
    };

    struct Card {
        std::vector<std::size_t> entries;  // ledger indices, in order
        CardCopies copies;
    };
    std::unordered_map<std::string, Card> cards;
    DrivesNow drives;
    std::vector<Standing> out;
    out.reserve(rows.size());
    for (const std::size_t row : rows) {
        const auto [uuid, fingerprint, legacy] = names[row];
        // A line that names no card volume is never tied to another: it stands alone.
        const std::string key = uuid.empty() ? "#" + std::to_string(row)
                                             : std::string(uuid) + '\x1f' + std::string(fingerprint) + '\x1f' +
                                                   std::string(legacy);
        auto [it, fresh] = cards.try_emplace(key);
        Card& card = it->second;
        if (fresh) {
            if (uuid.empty()) {
                card.entries = {row};
            } else {
                for (std::size_t i : by_card_volume[uuid])
                    if (is_card(names[i], fingerprint, legacy)) card.entries.push_back(i);
            }
            std::vector<const LedgerEntry*> mine;
            for (std::size_t i : card.entries) mine.push_back(&ledger[i]);
            card.copies = count_copies(mine, checks, drives, min_copies);
        }
        Standing s;
        s.copies_now = card.copies.copies.size();
        s.safe_now = card.copies.safe;
        const auto at = std::find(card.entries.begin(), card.entries.end(), row);
        const std::size_t own = static_cast<std::size_t>(at - card.entries.begin());
        std::vector<std::string> said;
        for (const FailedCheck& f : card.copies.failed) {
            if (f.entry != own || std::find(said.begin(), said.end(), f.copy) != said.end()) continue;
            said.push_back(f.copy);
            s.failed_checks.push_back({{"copy", f.copy}, {"drive", f.drive}, {"end", f.end}});
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace vq
