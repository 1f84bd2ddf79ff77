// Feeds arbitrary bytes as texts and numbers into the record renderers: the
// JSON writer, the record itself, the text report and the CSV file list. Every
// output must be valid UTF-8, the JSON text must be valid JSON, every float
// must read back exactly, and a CSV field must read back as its text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fsio.h"
#include "record.h"

namespace {

// Discards every log line, progress update and event, and refuses every confirmation, so
// `mark_dest_failed` can report a failure without printing anything.
class NullUi : public vq::Ui {
public:
    void log(vq::LogStyle, const std::string&) override {}
    void progress(const vq::ProgressUpdate&) override {}
    void event(const vq::OffloadEvent&) override {}
    bool confirm(const std::string&) override { return false; }
};

// Aborting makes the fuzzer keep this input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Up to 64 arbitrary bytes, so a text may hold NULs, quotes or invalid UTF-8.
std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

// Any 64-bit pattern becomes a double, so NaNs, infinities, subnormals and negative zero all
// occur.
double any_double(FuzzedDataProvider& in) {
    const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

nlohmann::json any_value(FuzzedDataProvider& in, int depth) {
    // Past depth 4 only the scalar cases 0 to 4 can be picked, which ends the nesting; arrays and
    // objects hold up to four members each.
    switch (in.ConsumeIntegralInRange<int>(0, depth > 4 ? 4 : 6)) {
        case 0: return nullptr;
        case 1: return in.ConsumeBool();
        case 2: return in.ConsumeIntegral<std::int64_t>();
        case 3: return in.ConsumeIntegral<std::uint64_t>();
        case 4: return any_double(in);
        case 5: {
            nlohmann::json list = nlohmann::json::array();
            const int n = in.ConsumeIntegralInRange<int>(0, 4);
            for (int i = 0; i < n; ++i) list.push_back(any_value(in, depth + 1));
            return list;
        }
        default: {
            nlohmann::json object = nlohmann::json::object();
            const int n = in.ConsumeIntegralInRange<int>(0, 4);
            // A repeated key overwrites the earlier member, so an object may end up with fewer
            // than `n` members.
            for (int i = 0; i < n; ++i) object[text(in)] = any_value(in, depth + 1);
            return object;
        }
    }
}

std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return text(in);
    return std::nullopt;
}

vq::VolumeInfo any_volume(FuzzedDataProvider& in) {
    vq::VolumeInfo v;
    v.mount = text(in);
    v.name = text(in);
    v.fs = text(in);
    v.uuid = maybe_text(in);
    v.device = maybe_text(in);
    v.protocol = maybe_text(in);
    v.read_only = in.ConsumeBool();
    return v;
}

// The text of a CSV field read back: quotes removed, doubled quotes undone.
std::string unquote(const std::string& field) {
    // An unquoted field is its own text; otherwise the loop stops before the closing quote and
    // skips the second quote of each doubled pair, so "a""b" reads back as a"b.
    if (field.empty() || field.front() != '"') return field;
    std::string out;
    for (std::size_t i = 1; i + 1 < field.size(); ++i) {
        out += field[i];
        if (field[i] == '"') ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // The printed number must read back as the same double, so the writer has to print enough
    // digits; a non-finite value has no JSON form and must print as null.
    const double number = any_double(in);
    const std::string number_text = vq::pretty_json(nlohmann::json(number));
    if (std::isfinite(number))
        check(std::strtod(number_text.c_str(), nullptr) == number);
    else
        check(number_text == "null");

    // A cell that a spreadsheet would run as a formula reads back with the
    // quote mark put in front of it.
    const std::string field = text(in);
    // `strchr` also finds the terminating NUL, so a text that starts with a NUL byte would count
    // as a formula without the last test.
    const bool formula = !field.empty() && std::strchr("=+-@\t\r", field.front()) != nullptr && field.front() != '\0';
    // Any text, including one with quotes, commas or line breaks, must come back unchanged through
    // `csv_field` and `unquote`, with only a leading quote mark added to a formula.
    check(unquote(vq::csv_field(field)) == (formula ? "'" + field : field));

    // Valid UTF-8 and well-formed JSON, whatever bytes the texts hold.
    auto well_formed = [](const std::string& json) {
        return vq::valid_utf8(json) && nlohmann::json::accept(json);
    };
    // Object keys come from `text`, so this checks that the writer turns invalid bytes into valid
    // UTF-8.
    check(well_formed(vq::pretty_json(any_value(in, 0))));

    vq::OffloadRecord r;
    r.project = text(in);
    r.roll = text(in);
    r.date = text(in);
    r.operator_name = text(in);
    r.card_volume = any_volume(in);
    r.fingerprint = text(in);
    // Half the time the result is PASS, so its path is reached often and not only by chance.
    r.result = in.ConsumeBool() ? "PASS" : text(in);
    const int files = in.ConsumeIntegralInRange<int>(0, 6);
    std::vector<vq::CardFile> file_list;
    std::vector<std::string> hashes;
    for (int i = 0; i < files; ++i) {
        file_list.push_back({text(in), in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>(),
                             in.ConsumeIntegral<std::uint32_t>()});
        // Whether a file gets a hash is drawn per file, so `hashes` can hold fewer entries than
        // `files`.
        if (in.ConsumeBool()) hashes.push_back(text(in));
    }
    r.files = std::move(file_list);
    r.hashes = std::move(hashes);
    const int clips = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < clips; ++i)
        r.clips.push_back({text(in), in.ConsumeIntegral<std::uint64_t>(), any_double(in), maybe_text(in),
                           maybe_text(in), maybe_text(in)});
    for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) r.problems.push_back(text(in));
    for (int i = in.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) r.warnings.push_back(text(in));
    for (int i = in.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) r.dirs.push_back(text(in));
    for (int i = in.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) r.skipped.push_back(text(in));
    r.start = vq::LocalTime{in.ConsumeIntegral<std::int64_t>(), 0, in.ConsumeIntegralInRange<std::int32_t>(-86400, 86400)};
    r.end = vq::LocalTime{in.ConsumeIntegral<std::int64_t>(), 0, 0};
    NullUi ui;
    // Destination indexes count down from the number drawn to 1.
    for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
        auto d = std::make_shared<vq::DestState>(text(in), any_volume(in), static_cast<std::uint64_t>(i), 0);
        // A failure reason of arbitrary bytes is stored in the destination and reaches every
        // renderer below.
        if (in.ConsumeBool()) vq::mark_dest_failed(*d, text(in), ui);
        r.dests.push_back(std::move(d));
    }
    r.copy_seconds = any_double(in);
    r.verify_seconds = any_double(in);
    r.verify_targets = in.ConsumeIntegral<std::uint64_t>();
    r.min_copies = in.ConsumeIntegral<std::uint64_t>();
    // The index covers every entry of `all_hash_algos`, including the last.
    r.hash = vq::all_hash_algos[in.ConsumeIntegralInRange<std::size_t>(0, vq::all_hash_algos.size() - 1)];

    // The same record goes through all three renderers, and each output is checked on its own.
    check(well_formed(vq::pretty_json(vq::offload_json(r))));
    check(vq::valid_utf8(vq::text_report(r)));
    check(vq::valid_utf8(vq::files_csv(r)));
    return 0;
}
