/*
 * Holds the embedded page files and answers the app scheme's requests from them.
 * `make_asset_table` compresses each file and asks `perfect_slots` for a seed under which
 * `asset_hash` gives every path a slot of its own. `lookup` hashes a path with that seed, checks
 * the one entry its slot names and decodes it. `serve_asset` tries several candidate paths through
 * `lookup`, in order, and takes the content type from the candidate that matched.
 */
#include "assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vq {

// The entries are views only: they point into static data or into whatever `keep` owns, which
// lives as long as the table.
AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::int32_t> slots,
                       std::uint64_t seed, std::shared_ptr<const void> keep)
    : entries_(std::move(entries)), slots_(std::move(slots)), seed_(seed), keep_(std::move(keep)) {}

// Starts from FNV-1a's offset basis and multiplies by its prime after each byte; the seed's eight
// bytes go in first, low byte first, so each seed gives a different hash of the same path.
std::uint64_t asset_hash(std::string_view path, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 0x100000001b3ull;
    };
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(seed >> (8 * i)));
    for (char c : path) mix(static_cast<unsigned char>(c));
    return h ^ (h >> 29);
}

std::optional<std::string> AssetTable::lookup(std::string_view path) const {
    if (slots_.empty()) return std::nullopt;
    // The slot count is a power of two, so the mask keeps the low bits: with 8 slots, hash & 7. An
    // unknown path lands on an empty slot (-1) or on another path's slot, and the path comparison
    // rejects both.
    std::int32_t index = slots_[asset_hash(path, seed_) & (slots_.size() - 1)];
    if (index < 0 || entries_[index].path != path) return std::nullopt;
    return brotli_decompress(entries_[index].stored);
}

std::pair<std::uint64_t, std::vector<std::int32_t>> perfect_slots(
    const std::vector<std::string>& paths) {
    // Starts at the smallest power of two that is at least twice the path count: 3 paths give 8
    // slots, and no paths give 1.
    std::size_t size = 1;
    while (size < 2 * paths.size()) size *= 2;
    // Tries seeds 0, 1, 2, ... until every path lands in a free slot; two equal paths share a slot
    // under any seed, so the search ends only for distinct paths.
    for (std::uint64_t seed = 0;; ++seed) {
        std::vector<std::int32_t> slots(size, -1);
        bool clash = false;
        for (std::size_t i = 0; i < paths.size() && !clash; ++i) {
            auto& slot = slots[asset_hash(paths[i], seed) & (size - 1)];
            clash = slot >= 0;
            slot = static_cast<std::int32_t>(i);
        }
        if (!clash) return {seed, std::move(slots)};
        // A dense table of many paths may need a bigger one.
        if (seed % 4096 == 4095) size *= 2;
    }
}

AssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files) {
    // The compressed bytes live in a shared store that the table keeps alive through `keep`.
    auto store = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    std::vector<std::string> paths;
    for (auto& [path, bytes] : files) {
        paths.push_back(path);
        store->emplace_back(path, brotli_compress(bytes));
    }
    auto [seed, slots] = perfect_slots(paths);
    std::vector<AssetEntry> entries;
    // The views are taken only once the store has stopped growing, because a reallocation moves
    // the strings, and the bytes of a short string move with them.
    for (const auto& [path, stored] : *store) entries.push_back({path, stored});
    return AssetTable(std::move(entries), std::move(slots), seed, store);
}

std::string brotli_compress(std::string_view bytes) {
    // The buffer is sized for the encoder's worst case and trimmed to what it wrote; failure
    // throws instead of returning an empty stream.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    std::array<std::uint8_t, 4096> in_buf{}, out_buf{};
    std::size_t fed = 0;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = in_buf.data();
    for (;;) {
        // The input buffer is refilled only after the decoder has used the whole previous chunk: a
        // 10000-byte stream goes in as 4096, 4096 and 1808 bytes.
        if (avail_in == 0 && fed < stream.size()) {
            avail_in = std::min(in_buf.size(), stream.size() - fed);
            std::copy_n(stream.data() + fed, avail_in, in_buf.data());
            fed += avail_in;
            next_in = in_buf.data();
        }
        std::size_t avail_out = out_buf.size();
        std::uint8_t* next_out = out_buf.data();
        auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            // Bytes after the end of the stream mean it is not one stream.
            return avail_in == 0 && fed == stream.size() ? std::optional(std::move(out))
                                                         : std::nullopt;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        // The decoder wants more input, but every byte has already been fed, so the stream ends
        // early.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 &&
            fed == stream.size())
            return std::nullopt;  // truncated
    }
}

std::string mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},      {".htm", "text/html"},       {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},        {".json", "application/json"},
        {".woff2", "font/woff2"},    {".woff", "font/woff"},      {".ttf", "font/ttf"},
        {".png", "image/png"},       {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},      {".webp", "image/webp"},     {".txt", "text/plain"},
        {".wav", "audio/wav"},
    };
    // Only the last segment is searched for a dot, so "/dir.d/file" has no extension.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (auto [suffix, type] : kTypes)
            if (ext == suffix) return std::string(type);
    }
    return "application/octet-stream";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // `i + 2 < size` makes sure both digits exist, so a "%4" at the end stays literal.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path) {
    // Only one slash is dropped: "/app.js//" becomes "/app.js/", which only the index fallback
    // matches.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // A request of "" or "/" means the index. Otherwise one leading slash is removed and one put
    // back, so "guide" and "/guide" both become "/guide".
    if (path.empty())
        path = "index.html";
    else if (path.starts_with('/'))
        path.erase(0, 1);
    path.insert(0, "/");

    // For "/docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and then
    // "/index.html", which answers any unknown path with the page.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        if (auto body = table.lookup(candidate)) {
            AssetResponse r;
            // Because the type comes from the matched candidate, "/guide" served from guide.html
            // is text/html.
            r.content_type = mime_type_for(candidate);
            r.is_html = r.content_type == "text/html";
            r.body = std::move(*body);
            return r;
        }
    }
    // Reached only when "/index.html" is missing or does not decode; the body names the decoded
    // path.
    return {500, "text/plain", "asset not found: " + path, false};
}

}  // namespace vq
