// The records folder and the files the program keeps in it (the ledger, the
// check log, the settings). They are outside input like anything on a drive:
// - Reading streams a file up to its bound and never holds more: a file past
//   its bound (damaged, or sparse), a link, anything but a regular file, or a
//   read error gives one sentence naming the file and what to do. A file
//   that is missing reads as nothing. A line longer than `kRecordLineBound`
//   is passed over as damaged.
// - Writing never follows a link: the folder is made 0700 and the files
//   0600 (a folder or file found open to others is closed to them), as they
//   tell what was shot where. A records folder that is a link or belongs to
//   another user is refused.
// Any thread; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

constexpr std::uint64_t kRecordLineBound = 1000000;

// A records file: its name in the records folder and the most it may hold.
struct RecordsFile {
    std::string_view name;
    std::uint64_t bound;
};
// Far above what years of use write (a ledger line is a few KB), far below
// what would exhaust memory or hold a task for minutes.
constexpr RecordsFile kLedgerFile{"ledger.jsonl", 128000000};
constexpr RecordsFile kChecksFile{"checks.jsonl", 256000000};
constexpr RecordsFile kSettingsFile{"app-settings.json", 1000000};

// VEXA_QOR_LOGS when set, valid UTF-8 and not empty (taken as given), else
// {home}/vexa-qor-logs. Not created here.
std::string logs_dir();
// The file's path in the records folder.
std::string records_path(std::string_view name);

// Makes the records folder (0700) and its parents, or closes one that is
// there to other users. Errors: "cannot make folder {}: {}"; "cannot use the
// records folder {}: {why}. Put a folder of your own in its place." for a
// link in its place or a folder of another user's.
std::expected<void, std::string> make_records_dir();

// Calls `line` with each line of the file (without its "\n" and a "\r"
// before it), in file order; none when the file is missing.
std::expected<void, std::string> read_records_lines(const RecordsFile& file,
                                                    const std::function<void(std::string_view)>& line);
// The whole file; none when it is missing.
std::expected<std::optional<std::string>, std::string> read_records_text(const RecordsFile& file);

// Where a reader of a records file left off, so that a file that only grew
// is read from there on: which file it read (device and inode), how far
// (`offset`), and the bytes just before that point (`last`, up to
// `kRecordsMarkBytes`), by which it knows the file still holds what it read.
constexpr std::size_t kRecordsMarkBytes = 65536;
struct RecordsMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::string last;
};
// The file's bytes past `mark`, read as `read_records_text` reads it (the
// same sentences, the bound on the whole file): from the mark's offset when
// the file is the same file, at least that long, and holds `last` just
// before it; else the whole file (`whole`). None when the file is missing.
struct RecordsRead {
    bool whole = false;
    std::string text;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
std::expected<std::optional<RecordsRead>, std::string> read_records_since(const RecordsFile& file,
                                                                          const RecordsMark& mark);
// The same, of the file in the records folder `dir` (a `logs_dir()` taken
// earlier, by a reader on another thread).
std::expected<std::optional<RecordsRead>, std::string> read_records_since(std::string_view dir,
                                                                          const RecordsFile& file,
                                                                          const RecordsMark& mark);

// Appends `text` with one write at the end of the file, starting a new line
// first when the file does not end in one, and flushes it. Errors:
// "{at_path}{path}: {reason}" before the file is open, "{after_open}{reason}"
// after; and `make_records_dir`'s.
std::expected<void, std::string> append_records_text(std::string_view name, std::string_view text,
                                                     const std::string& at_path, const std::string& after_open);

}  // namespace vq
