#include "eject.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include <optional>
#include <vector>

#include "fsio.h"
#include "jobs.h"
#include "volume.h"

namespace vq {

namespace {

struct ProgramResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up on PATH) with standard input at its end and
// both outputs captured. Error: the system's description of a failed start.
std::expected<ProgramResult, std::string> run_captured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean started = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                          nullptr, &out, &err, &status, &error);
    if (!started) {
        std::string text = error ? error->message : "the program could not be started";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    ProgramResult r;
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

std::optional<std::string> on_path(const char* program) {
    gchar* found = g_find_program_in_path(program);
    if (!found) return std::nullopt;
    std::string path(found);
    g_free(found);
    return path;
}

// udisksctl asks its service: `status` fails when there is none to answer
// (no system bus, or udisks not there or not starting).
bool udisks_answers() {
    auto r = run_captured({"udisksctl", "status"});
    return r && r->exit_code == 0;
}

}  // namespace

std::string trim_mount_text(std::string_view mount) {
    while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
    return std::string(mount);
}

std::string eject_error_text(std::string_view err) {
    std::string text = trim_white_space(lossy_utf8(err));
    // The first 300 characters: count lead bytes, the text is valid UTF-8 now.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == 300) {
            text.erase(i);
            break;
        }
    }
    for (char& c : text)
        if (c == '\n') c = ' ';
    if (text.empty()) return "the system would not eject it. Close anything using the card and try again.";
    return text;
}

bool is_listed_mount(const std::string& point) {
    struct stat st {};
    std::set<std::uint64_t> system;
    if (::stat("/", &st) == 0) system.insert(st.st_dev);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/' && ::stat(home, &st) == 0)
        system.insert(st.st_dev);
    // As the list: a device at its first mount point only, never the system disk.
    std::set<std::uint64_t> seen;
    for (const auto& drive : drive_mounts()) {
        const bool first = drive.device == 0 || seen.insert(drive.device).second;
        if (drive.point != point) continue;
        return first && (drive.device == 0 || !system.contains(drive.device));
    }
    return false;
}

std::expected<void, std::string> eject_volume(const std::string& mount) {
    const std::string point = trim_mount_text(mount);
    // Anything but a drive of the list (a tmpfs, a bind mount, the system
    // disk) is never unmounted, whatever text the page sends.
    if (!is_listed_mount(point))
        return std::unexpected(display_path(point) + " is not a drive that can be ejected.");
    const auto device = mount_device(point);
    // udisksctl is only as good as the udisks service behind it: a container
    // or a minimal desktop may have the program and no service to answer,
    // and then umount does the job.
    const bool udisksctl = on_path("udisksctl") && udisks_answers();

    std::vector<std::string> unmount;
    if (device && udisksctl)
        unmount = {"udisksctl", "unmount", "--block-device", *device, "--no-user-interaction"};
    else
        unmount = {"umount", point};
    auto r = run_captured(unmount);
    if (!r) return std::unexpected(r.error().empty() ? eject_error_text("") : r.error());
    if (r->exit_code != 0) return std::unexpected(eject_error_text(r->err));

    if (device && udisksctl)
        (void)run_captured({"udisksctl", "power-off", "--block-device", *device, "--no-user-interaction"});
    return {};
}

}  // namespace vq
