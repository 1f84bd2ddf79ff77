// The ledger and the check log as last read, kept by the host for the
// commands that read them whole (`history`), so that years of records are
// not parsed afresh for each answer. Both files are only ever appended: a
// file that is the same file (device and inode), no shorter, and still holds
// the bytes just before where the last read ended is read on from there
// (`read_records_since`); anything else (a new file, a shorter one, changed
// bytes, another records folder) is read whole. A change further back than
// those bytes, in a file that keeps its identity and length, is not looked
// for: nothing of the program writes one. Only whole lines are kept: a last
// line without its line feed (a write under way, or torn) is read with each
// answer and never kept. Each answer is what `read_records` reads at that
// moment, with each ledger entry's line text. One per host; any thread; one
// caller at a time (the others wait). The program fills it in the background
// at start (`fill_in_background`), so that its first answer is as quick as
// the later ones: an answer asked meanwhile waits for that read, then reads
// on from where it ended.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "copies.h"
#include "records.h"

namespace vq {

class RecordsCache {
public:
    // Calls `with` with the records as the files hold them now; the records
    // file's sentence when either cannot be read. A failure while reading
    // (or in `with`) leaves nothing kept that the next call could trust.
    std::expected<void, std::string> use(const std::function<void(const Records&)>& with);

    // Reads the records of the folder `dir` as an answer would, and keeps
    // them. A file that cannot be read, or any other failure, is passed over
    // quietly: the next answer reads that file as if nothing were kept, and
    // says its sentence.
    void fill(const std::string& dir) noexcept;

    // `fill` of the records folder as it is now, on a thread of its own that
    // holds only `cache`; nothing waits for it to end. False when no thread
    // could be had (the first answer then reads the records itself).
    static bool fill_in_background(std::shared_ptr<RecordsCache> cache);

private:
    // How far one file was read into `kept_`.
    struct Mark {
        std::string path;
        RecordsMark at;
    };
    // Each returns the file's last line when it has no line feed yet.
    struct Rest {
        std::expected<std::string, std::string> ledger, checks;
    };
    // Reads both files of `dir` on from their marks; mu_ held.
    Rest catch_up(const std::string& dir);
    // Drops all that is kept; mu_ held.
    void forget();

    std::mutex mu_;
    Records kept_;
    Mark ledger_, checks_;
};

}  // namespace vq
