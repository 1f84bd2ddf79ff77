// The page's files, Brotli-compressed and linked into the program, and how
// the window's own URI scheme serves them.
//
// An `AssetTable` maps a request path ("/index.html", "/fonts/x.woff2") to the
// file's compressed bytes through a perfect hash: one keyed hash of the path
// picks one slot, whose path is then compared. The build's generator makes
// the embedded table (`embedded_assets`); tests make tables from folders with
// `make_asset_table`. Lookups read constant data only and may run on any
// thread; every request decompresses afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq {

struct AssetEntry {
    std::string_view path;    // "/app.js"
    std::string_view stored;  // a Brotli stream of the file's bytes
};

class AssetTable {
public:
    AssetTable() = default;
    // `slots` has a power-of-two size; each slot is an index into `entries`
    // or -1. `keep` owns the bytes the views point into, if anything does.
    AssetTable(std::vector<AssetEntry> entries, std::vector<std::int32_t> slots,
               std::uint64_t seed, std::shared_ptr<const void> keep = nullptr);

    // The file's served bytes; none when the path is not in the table or its
    // stream does not decode.
    std::optional<std::string> lookup(std::string_view path) const;
    const std::vector<AssetEntry>& entries() const { return entries_; }
    std::uint64_t seed() const { return seed_; }
    const std::vector<std::int32_t>& slots() const { return slots_; }

private:
    std::vector<AssetEntry> entries_;
    std::vector<std::int32_t> slots_;
    std::uint64_t seed_ = 0;
    std::shared_ptr<const void> keep_;
};

// The keyed hash of the table's map (FNV-1a with the seed folded in first).
std::uint64_t asset_hash(std::string_view path, std::uint64_t seed);

// A collision-free slot layout for `paths`: the seed and the slots.
std::pair<std::uint64_t, std::vector<std::int32_t>> perfect_slots(
    const std::vector<std::string>& paths);

// Compresses every (path, bytes) pair and lays them out; paths must be
// distinct and begin with "/".
AssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files);

std::string brotli_compress(std::string_view bytes);
std::optional<std::string> brotli_decompress(std::string_view stream);

// The content type for a path, from its extension.
std::string mime_type_for(std::string_view path);

// One answer of the app's scheme.
struct AssetResponse {
    int status = 200;           // 200, or 500 when not even "/index.html" is there
    std::string content_type;   // "text/html", ... ; "text/plain" for the 500
    std::string body;
    bool is_html = false;       // the content policy goes with it
};

// Serves a request path as the scheme receives it (still percent-encoded):
// one trailing "/" dropped, percent-decoded, then looked up as it is, with
// ".html", with "/index.html", and finally as "/index.html".
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path);

// The table, the content policy and the bridge script built into the program.
AssetTable embedded_assets();
std::string_view embedded_content_policy();
std::string_view embedded_bridge_script();

}  // namespace vq
