// Texts written in pieces, so that a report of a large card is never held
// whole. A renderer writes to a `TextOut`: `StringOut` collects the text,
// `AtomicFile` writes it the way `atomic_write` does: into a temporary file
// made new beside the target (`create_temp_file`: never a name that exists),
// flushed, renamed over the target, the folder flushed. The target keeps its
// old content until the file is published. `commit` is `stage` then
// `publish`: a staged file is whole and flushed under its temporary name, so
// that several files can be put in place together, after everything else. A
// file dropped unpublished, or whose write or flush failed, leaves no
// temporary file behind (a failed rename leaves it, as `atomic_write` does).
// Errors: "cannot write {target}: {reason}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "fsio.h"
#include "unique_fd.h"

namespace vq {

class TextOut {
public:
    virtual ~TextOut() = default;
    virtual void write(std::string_view bytes) = 0;
};

class StringOut : public TextOut {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// Counts the bytes only: a renderer run once through it gives the size to
// reserve before the run that keeps the text.
class CountingOut : public TextOut {
public:
    void write(std::string_view bytes) override { size += bytes.size(); }
    std::size_t size = 0;
};

class AtomicFile : public TextOut {
public:
    static std::expected<AtomicFile, std::string> create(const std::string& target);
    // The same for a target below a drive's root (`open_below`): the folder
    // holding it is reached without a link or a mount point on the way.
    static std::expected<AtomicFile, std::string> create_below(const std::string& root, const std::string& target);
    // The same in the folder open as dir_fd (the file keeps a descriptor of
    // its own): target's last name is made there, whatever its folder's path
    // leads to now; target names the file in sentences.
    static std::expected<AtomicFile, std::string> create_in(int dir_fd, const std::string& target);
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile() override;

    // Buffered; the first failure is kept and reported by `stage`.
    void write(std::string_view bytes) override;
    // `later`: the caller flushes the whole drive once for several files
    // (syncfs), instead of one flush per file.
    enum class Flush : std::uint8_t { each, later };
    // Writes out, flushes and closes the file under its temporary name.
    std::expected<void, std::string> stage(Flush flush = Flush::each);
    // Renames the staged file over the target and flushes the folder.
    std::expected<void, std::string> publish(Flush flush = Flush::each);
    std::expected<void, std::string> commit();
    // Leaves a staged file under its temporary name for good.
    void keep_staged() {
        if (state_ == State::staged) state_ = State::done;
    }

    const std::string& target() const { return target_; }
    // The temporary file's name in its folder, and which file it is.
    const std::string& temp_name() const { return temp_.name; }
    bool is_temp(dev_t dev, ino_t ino) const { return temp_.dev == dev && temp_.ino == ino; }

private:
    AtomicFile(std::string target, UniqueFd dir);
    static std::expected<AtomicFile, std::string> open_temp(AtomicFile file);
    void unlink_temp();
    bool flush_buffer();
    std::expected<void, std::string> fail(int err);

    enum class State : std::uint8_t { open, staged, done };
    std::string target_;
    UniqueFd dir_;  // the folder holding the target
    TempFile temp_;
    std::string buffer_;
    int error_ = 0;
    State state_ = State::done;  // nothing to remove until the temporary file is there
};

// Renders a text straight into a new `AtomicFile` for target and commits it.
template <class Render>
std::expected<void, std::string> write_atomically(const std::string& target, Render render) {
    auto file = AtomicFile::create(target);
    if (!file) return std::unexpected(file.error());
    render(static_cast<TextOut&>(*file));
    return file->commit();
}
template <class Render>
std::expected<void, std::string> write_atomically_in(int dir_fd, const std::string& target, Render render) {
    auto file = AtomicFile::create_in(dir_fd, target);
    if (!file) return std::unexpected(file.error());
    render(static_cast<TextOut&>(*file));
    return file->commit();
}
template <class Render>
std::expected<void, std::string> write_atomically_below(const std::string& root, const std::string& target,
                                                        Render render) {
    auto file = AtomicFile::create_below(root, target);
    if (!file) return std::unexpected(file.error());
    render(static_cast<TextOut&>(*file));
    return file->commit();
}

}  // namespace vq
