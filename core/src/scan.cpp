#include "scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "detect.h"
#include "fsio.h"
#include "hash.h"
#include "unicode.h"
#include "util.h"

namespace vq {

namespace {

constexpr std::array<std::string_view, 15> kSkipNames = {
    ".apdisk",
    ".Trashes",
    ".DS_Store",
    "Thumbs.db",
    ".fseventsd",
    ".Trash-1000",
    "desktop.ini",
    "$RECYCLE.BIN",
    ".Spotlight-V100",
    ".TemporaryItems",
    ".VolumeIcon.icns",
    ".DocumentRevisions-V100",
    "System Volume Information",
    ".com.apple.timemachine.donotpresent",
    ".PKInstallSandboxManager-SystemSoftware",
};

// Byte order with every byte taken as unsigned, whatever char's signedness.
bool byte_less(std::string_view a, std::string_view b) {
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
}

// "{path}\0{size}\0{mtime}": appended piece by piece, the NULs are data.
void append_line(std::string& out, const CardFile& f) {
    out.append(f.path);
    out.push_back('\0');
    out.append(std::to_string(f.size));
    out.push_back('\0');
    out.append(std::to_string(f.mtime));
}

std::string parent_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string child_of(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

// Follows links, like asking whether a path exists at all.
bool path_exists(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_skipped_name(const std::string& name) {
    if (name.size() >= 2 && name[0] == '.' && name[1] == '_') return true;
    return std::find(kSkipNames.begin(), kSkipNames.end(), name) != kSkipNames.end();
}

bool is_own_output_name(const std::string& name) {
    return name == "ascmhl" || name.ends_with("_varezed.json") || name.ends_with("_report.txt") ||
           name.ends_with("_report.html") || name.ends_with("_files.csv") || name.ends_with(".mhl");
}

std::expected<CardScan, std::string> scan_card(const std::string& root, bool skip_own_outputs) {
    std::vector<CardFile> files;
    auto scan = scan_card(root, skip_own_outputs, [&](CardFile&& f) { files.push_back(std::move(f)); });
    if (!scan) return std::unexpected(scan.error());
    scan->files = std::move(files);
    return scan;
}

std::expected<CardScan, std::string> scan_card(const std::string& root, bool skip_own_outputs,
                                               const std::function<void(CardFile&&)>& each_file) {
    struct Frame {
        std::string rel;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    CardScan scan;
    auto top_names = list_dir(join_rel(root, ""));
    if (!top_names) return std::unexpected(top_names.error());
    // An explicit stack: a deep card can't exhaust the thread's stack.
    std::vector<Frame> stack;
    stack.push_back(Frame{"", std::move(*top_names)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string name = frame.names[frame.next++];
        const bool at_top = frame.rel.empty();
        std::string child = child_of(frame.rel, name);
        if (is_skipped_name(name)) {
            scan.skipped.push_back(std::move(child));
            continue;
        }
        if (at_top && skip_own_outputs && is_own_output_name(name)) continue;
        errno = 0;
        auto info = file_info(join_rel(root, child));
        if (!info && errno == ENOENT && name.find("\xEF\xBF\xBD") != std::string::npos) {
            // A name that is not valid UTF-8 is listed with U+FFFD in place
            // of its bad bytes, and can't be opened by that name. It is kept
            // as a file of its listed name, so a preflight names it as a name
            // that can't be read as text instead of calling it a read error.
            each_file(CardFile{std::move(child), 0, 0, 0});
            continue;
        }
        if (!info) {
            int err = errno != 0 ? errno : EIO;
            return std::unexpected("cannot read " + display_path(child) + ": " + io_error_text(err) +
                                   ". Card or reader problem.");
        }
        switch (info->kind) {
        case FileKind::link:
            scan.warnings.push_back("symlink not copied: " + display_path(child));
            scan.links.push_back(std::move(child));
            break;
        case FileKind::other:
            // A FIFO or device could hang a reader: left out and never opened.
            scan.warnings.push_back("special file not copied: " + display_path(child));
            scan.skipped.push_back(std::move(child));
            break;
        case FileKind::folder: {
            auto names = list_dir(join_rel(root, child));
            if (!names) return std::unexpected(names.error());
            scan.dirs.push_back(child);
            scan.dir_times[child] = {info->mtime, info->mtime_nanos};
            stack.push_back(Frame{std::move(child), std::move(*names)});  // invalidates frame
            break;
        }
        case FileKind::file:
            each_file(CardFile{std::move(child), static_cast<std::int64_t>(info->size), info->mtime,
                               info->mtime_nanos});
            break;
        }
    }
    return scan;
}

std::string card_fingerprint(const CardScan& scan) {
    // The lines sorted by their places in the list, each made again as it is
    // hashed: no line is held per file. Paths hold no NUL, so lines compare
    // as their paths do, and as the rest of the line where paths are equal.
    const auto& files = scan.files;
    std::vector<std::uint32_t> order(files.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const CardFile& x = files[a];
        const CardFile& y = files[b];
        if (x.path != y.path) return byte_less(x.path, y.path);
        std::string line_x, line_y;
        append_line(line_x, x);
        append_line(line_y, y);
        return byte_less(line_x, line_y);
    });
    Hasher hasher(HashAlgo::xxh128);
    std::string line;
    for (const std::uint32_t i : order) {
        line.clear();
        append_line(line, files[i]);
        hasher.update(line);
        hasher.update(std::string_view("\n"));
    }
    return std::move(hasher).finish_hex().substr(0, 16);
}

std::string legacy_card_fingerprint(const CardScan& scan) {
    std::map<std::string, std::vector<const CardFile*>> files_in;
    for (const auto& f : scan.files) files_in[parent_of(f.path)].push_back(&f);
    std::map<std::string, std::vector<std::string>> dirs_in;
    for (const auto& d : scan.dirs) {
        if (!d.empty()) dirs_in[parent_of(d)].push_back(d);  // "" is the root itself
    }

    // Fed line by line, never held whole.
    ShaHasher feed(ShaHasher::Bits::sha256);
    std::string line;
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        if (auto it = files_in.find(folder); it != files_in.end()) {
            auto& files = it->second;
            std::stable_sort(files.begin(), files.end(), [](const CardFile* a, const CardFile* b) {
                return byte_less(a->path, b->path);
            });
            for (const CardFile* f : files) {
                line.clear();
                append_line(line, *f);
                line.push_back('\n');
                feed.update(line);
            }
        }
        if (auto it = dirs_in.find(folder); it != dirs_in.end()) {
            auto& subs = it->second;
            std::stable_sort(subs.begin(), subs.end(),
                             [](const std::string& a, const std::string& b) { return byte_less(a, b); });
            // Reversed onto the stack so the first in byte order is visited first.
            for (auto sub = subs.rbegin(); sub != subs.rend(); ++sub) stack.push_back(*sub);
        }
    }
    return hex_lower(std::string_view(std::move(feed).finish_bytes()).substr(0, 8));
}

namespace {

bool holds_hash_list(const std::string& folder, const std::vector<std::string>& names) {
    if (path_exists(join_rel(folder, "ascmhl/ascmhl_chain.xml"))) return true;
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.ends_with("_varezed.json") || to_lower(name).ends_with(".mhl");
    });
}

bool is_mount_point(const std::string& folder) {
    struct stat here {};
    struct stat above {};
    if (::lstat(folder.c_str(), &here) != 0 || ::lstat((folder + "/..").c_str(), &above) != 0) return false;
    return here.st_dev != above.st_dev;
}

bool searched_name(const std::string& name) {
    return !name.empty() && name[0] != '$' && name[0] != '.' && name != "System Volume Information";
}

}  // namespace

void find_mhl_folders(const std::string& root, const std::string& rel, std::uint64_t depth,
                      std::vector<std::string>& out) {
    struct Frame {
        std::string rel;
        std::uint64_t depth;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // Examines one folder: reports it as a root, or queues its subfolders.
    auto examine = [&](std::string folder_rel, std::uint64_t folder_depth) {
        const std::string folder = join_rel(root, folder_rel);
        std::vector<std::string> names;
        if (auto listed = list_dir(folder)) names = std::move(*listed);
        if (holds_hash_list(folder, names)) {
            out.push_back(std::move(folder_rel));
        } else if (folder_depth > 0) {
            stack.push_back(Frame{std::move(folder_rel), folder_depth - 1, std::move(names)});
        }
    };
    examine(rel, depth);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = frame.names[frame.next++];
        if (!searched_name(name)) continue;
        std::string child = child_of(frame.rel, name);
        auto info = file_info(join_rel(root, child));
        if (info && info->kind == FileKind::folder) examine(std::move(child), frame.depth);  // may invalidate frame
    }
}

std::vector<UnverifiedFolder> find_unverified_folders(const std::string& root, std::uint64_t depth,
                                                      const std::vector<std::string>& rolls) {
    std::vector<UnverifiedFolder> out;
    struct Pending {
        std::string rel;
        std::uint64_t depth;
    };
    std::vector<Pending> stack{{"", depth}};
    while (!stack.empty()) {
        Pending at = std::move(stack.back());
        stack.pop_back();
        const std::string folder = join_rel(root, at.rel);
        // A camera card mounted in here holds originals, not copies.
        if (!at.rel.empty() && is_mount_point(folder) && detect_card(folder)) continue;
        auto listed = list_dir(folder);
        if (!listed) continue;
        const std::vector<std::string>& names = *listed;
        if (holds_hash_list(folder, names)) continue;  // its own check covers it

        std::vector<std::string> subfolders;
        bool holds_checked_folder = false;
        bool holds_partial = false;
        for (const auto& name : names) {
            if (name.ends_with(kPartialSuffix)) holds_partial = true;
            if (!searched_name(name)) continue;
            const std::string child = join_rel(folder, name);
            auto info = file_info(child);
            if (!info || info->kind != FileKind::folder) continue;
            subfolders.push_back(name);
            if (auto inner = list_dir(child); inner && holds_hash_list(child, *inner)) holds_checked_folder = true;
        }
        // A folder beside checked copies only holds copies: look inside it.
        const bool copy = !holds_checked_folder &&
                          (holds_partial || detect_card(folder) ||
                           std::find(rolls.begin(), rolls.end(), folder) != rolls.end());
        if (copy) {
            bool unfinished = holds_partial;
            if (!unfinished) {
                if (auto scan = scan_card(folder, false))
                    unfinished = std::any_of(scan->files.begin(), scan->files.end(),
                                             [](const CardFile& f) { return f.path.ends_with(kPartialSuffix); });
            }
            out.push_back(UnverifiedFolder{at.rel, unfinished});
            continue;
        }
        if (at.depth == 0) continue;
        // Reversed onto the stack so that folders come out in listing order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            stack.push_back(Pending{child_of(at.rel, *it), at.depth - 1});
    }
    return out;
}

}  // namespace vq
