#include "check_log.h"

#include <algorithm>

#include "fsio.h"

namespace vq {

namespace {

std::string text_of(const LedgerEntry& line, const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The folder's path below the mount, or empty when it does not lie below it.
std::string below_mount(const std::string& folder, const std::string& mount) {
    if (mount == "/") return folder.size() > 1 && folder[0] == '/' ? folder.substr(1) : std::string();
    if (folder.size() <= mount.size() + 1 || folder.compare(0, mount.size(), mount) != 0 ||
        folder[mount.size()] != '/')
        return {};
    return folder.substr(mount.size() + 1);
}

// The copy at `path` is the folder `rel` below its volume's mount, the
// volume mounted elsewhere now or then. A roll folder lies at least three
// levels down ({project}/{date}/{roll}); a shorter tail could name another
// folder of the same volume.
bool same_folder_elsewhere(const std::string& path, const std::string& rel) {
    if (std::count(rel.begin(), rel.end(), '/') < 2 || path.size() <= rel.size()) return false;
    return path.ends_with(rel) && path[path.size() - rel.size() - 1] == '/';
}

}  // namespace

LedgerEntry check_line(const std::string& roll, const std::optional<VolumeInfo>& volume, bool ok,
                       const std::string& end_local) {
    LedgerEntry line = LedgerEntry::object();
    line["drive"] = volume ? volume->name : std::string();
    line["end_local"] = end_local;
    line["ok"] = ok;
    line["rel"] = volume ? display_path(below_mount(roll, volume->mount)) : std::string();
    line["roll"] = display_path(roll);
    line["volume"] = volume ? volume->uuid.value_or("") : std::string();
    return line;
}

std::expected<void, std::string> record_check(const LedgerEntry& line) {
    return append_records_file(kChecksFile.name, line);
}

std::expected<CheckLog, std::string> CheckLog::read() {
    auto lines = read_records_file(kChecksFile);
    if (!lines) return std::unexpected(lines.error());
    return CheckLog(std::move(*lines));
}

const LedgerEntry* CheckLog::latest(const std::string& path, const std::string& volume) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        auto ok = it->find("ok");
        if (ok == it->end() || !ok->is_boolean()) continue;
        const std::string roll = text_of(*it, "roll");
        const std::string on = text_of(*it, "volume");
        if (!volume.empty() && !on.empty()) {
            if (on != volume) continue;
            if (path == roll || same_folder_elsewhere(path, text_of(*it, "rel"))) return &*it;
        } else if (path == roll) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace vq
