// What an offload leaves in every verified copy: the per-offload JSON record
// ("{roll}_varezed.json"), the text report ("{roll}_report.txt"), the CSV file
// list ("{roll}_files.csv") and a "transfer" ASC MHL generation covering the
// card files and those three reports. The renderers never fail: they read
// each destination's failure (under its lock) at the moment they run, and
// write text that is always valid UTF-8 (invalid bytes become U+FFFD).
// `pretty_json` is our own writer so the float layout is fixed byte for byte.
// Run on the offload's job thread once the copy and verify threads are done.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "copy.h"
#include "hash.h"
#include "mhl.h"
#include "report.h"
#include "scan.h"
#include "text_file.h"
#include "util.h"
#include "volume.h"

namespace vq {

// A list held once and shared: copying a record (the verdict hands each
// drive's writer a snapshot) copies a pointer, not the card's file list.
template <class T>
class SharedList {
public:
    SharedList() = default;
    SharedList(std::vector<T> items) : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
    SharedList(std::shared_ptr<const std::vector<T>> items) : items_(std::move(items)) {}

    const std::vector<T>& get() const {
        static const std::vector<T> none;
        return items_ ? *items_ : none;
    }
    std::size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    const T& operator[](std::size_t i) const { return get()[i]; }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }

private:
    std::shared_ptr<const std::vector<T>> items_;
};

// The card's digests, held once and shared as `SharedList` holds its lists.
class SharedDigests {
public:
    SharedDigests() = default;
    SharedDigests(DigestList digests) : digests_(std::make_shared<const DigestList>(std::move(digests))) {}
    SharedDigests(std::initializer_list<std::string_view> texts) : SharedDigests(DigestList(texts)) {}
    SharedDigests(const std::vector<std::string>& texts) : SharedDigests(DigestList(texts)) {}
    SharedDigests(std::shared_ptr<const DigestList> digests) : digests_(std::move(digests)) {}

    const DigestList& get() const {
        static const DigestList none;
        return digests_ ? *digests_ : none;
    }
    std::size_t size() const { return get().size(); }
    std::string_view operator[](std::size_t i) const { return get()[i]; }

private:
    std::shared_ptr<const DigestList> digests_;
};

// The offload's report data, filled by the verdict stage and read by every
// renderer. `hashes` holds the copy-time digest of each entry of `files`,
// same order.
struct OffloadRecord {
    std::string project;
    std::string roll;  // also the base of the output file names
    std::string date;  // shoot date, "%Y-%m-%d"
    std::string operator_name;
    VolumeInfo card_volume;
    std::string fingerprint;
    std::string result;  // "PASS" or "FAIL", the verdict's
    std::uint64_t copies = 0;  // the verdict's count: verified copies on separate drives
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    std::vector<ClipResult> clips;
    SharedList<CardFile> files;
    SharedDigests hashes;
    std::vector<std::string> dirs;
    std::vector<std::string> skipped;
    LocalTime start;
    LocalTime end;
    std::vector<DestPtr> dests;  // plan order; failures read when rendered
    double copy_seconds = 0;
    double verify_seconds = 0;
    std::uint64_t verify_targets = 0;
    std::uint64_t min_copies = 0;
    HashAlgo hash = HashAlgo::xxh64;
    // `camera_kind_of_scan` of the files, when already known: every
    // rendering of a large card would otherwise walk the list again.
    std::optional<std::string> camera;
};

// The top-level object of the record file (25 keys, byte order).
nlohmann::json offload_json(const OffloadRecord& record);
// pretty_json(offload_json(record)), written in pieces without a JSON value
// of the whole file list.
void write_offload_json(const OffloadRecord& record, TextOut& out);
// The 10-key volume object; serial, free and total are not written.
nlohmann::json volume_json(const VolumeInfo& volume);
// Two-space indented JSON text, no final line break. Floats: the shortest
// digits that read back exactly, ".0" on whole numbers, exponent form from
// 1e16 up and below 1e-5 (1e16, 1.5e-7); non-finite floats as null.
std::string pretty_json(const nlohmann::json& value);

// The report for people: lines joined by "\n", one more "\n" at the end.
std::string text_report(const OffloadRecord& record);
void write_text_report(const OffloadRecord& record, TextOut& out);
// "path,size,modified,{algo}" then one row per card file; "\n" line ends.
std::string files_csv(const OffloadRecord& record);
void write_files_csv(const OffloadRecord& record, TextOut& out);
// Quoted (inner quotes doubled) only when it holds ',', '"', CR or LF, or
// starts like a formula ('=', '+', '-', '@', tab, CR): then a "'" goes
// first inside the quotes, so that a spreadsheet reads the cell as text.
std::string csv_field(std::string_view text);

// Writes the report, the CSV, the JSON record (each written in pieces to a
// temporary file, flushed) and then the "transfer" generation into
// `roll_folder` (absolute), and puts them all in place once every one is
// written. Stops at the first failing step and returns its text unchanged;
// nothing is then put in place. Below `root` (the drive's destination
// folder; empty: the roll folder itself) no link is followed and no mount
// point crossed.
std::expected<void, std::string> write_outputs(const OffloadRecord& record,
                                               const std::string& roll_folder,
                                               const std::string& root = {});
// The same into the roll folder open as roll_fd (`roll_folder` names it):
// every output is written from that descriptor, so that a folder moved or
// swapped for a link since it was opened never sends one anywhere else.
std::expected<void, std::string> write_outputs_in(const OffloadRecord& record, int roll_fd,
                                                  const std::string& roll_folder);

// The outputs of one roll folder written out under temporary names, not yet
// in place: the generation vouches for the reports as staged, under their
// final names. `publish` renames the reports, then the generation, into
// place. Dropped unpublished, they leave nothing behind. Before each output
// the test hook VEXA_QOR_TEST_HOLD_OUTPUT may hold the run, with the
// output's path ("{roll folder}/ascmhl" for the generation; the offload
// holds there with "ledger" before its ledger line).
// Once a publish has failed, what is not yet in place stays under its
// temporary name; `files` says which files those are, so that a later run
// can put them in place.
// Staging flushes the drive once after the reports (which are then read
// back from it) and once after the generation; `publish` renames them all,
// then flushes the drive once.
struct StagedOutputs {
    std::vector<AtomicFile> reports;
    std::optional<StagedGeneration> generation;
    std::vector<StagedFile> files;  // in the order they go in place
    UniqueFd roll;                  // the roll folder, to flush its drive
    std::string roll_folder;
    std::expected<void, std::string> publish();
};
// The card's entries of the generation are made from the record's file list
// and digests as they are written: no list of them is held.
std::expected<StagedOutputs, std::string> stage_outputs_in(const OffloadRecord& record, int roll_fd,
                                                           const std::string& roll_folder);

}  // namespace vq
