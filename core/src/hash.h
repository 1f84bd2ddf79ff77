// Checksums and whole-file reading. `HashAlgo` lists the five algorithms in
// their fixed order; a `Hasher` digests bytes in any split and ends as
// lowercase hex. Files are read in 8 MiB requests into 4096-aligned memory
// with O_DIRECT, so card and drive data comes from the device and not from the
// page cache; where O_DIRECT is refused (at open, or EINVAL at the first read)
// the reader falls back to plain reads after dropping the cached pages.
// Anything that is not a regular file (FIFO, device, socket, folder) is
// refused with "not a regular file", and opening it never waits.
//
// `card_reader` is a thread body: it sends shared, read-only `Block`s (or the
// errno of a failed read) down a channel until the last, short block. Blocks
// come from a `BlockPool`, so a long file does not allocate per block; a
// buffer goes back to the pool only when the last reference to its block goes.
// `hash_file` digests one file on the caller's thread; a file longer than one
// block is read ahead by a `card_reader` thread, so reading and hashing
// overlap. Its buffers come from one process-wide pool (`hashing_pool`).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel.h"
#include "unique_fd.h"

namespace vq {

// The value is the position in every list of algorithms; xxh64 is the default.
enum class HashAlgo : std::uint8_t { xxh64 = 0, xxh3 = 1, xxh128 = 2, md5 = 3, sha1 = 4 };

inline constexpr std::array<HashAlgo, 5> all_hash_algos = {
    HashAlgo::xxh64, HashAlgo::xxh3, HashAlgo::xxh128, HashAlgo::md5, HashAlgo::sha1};

// "xxh64", "xxh3", "xxh128", "md5", "sha1": stored and exchanged everywhere.
std::string_view name(HashAlgo algo);
// "xxHash64", "xxHash3 (64 bit)", "xxHash128", "MD5", "SHA-1": for people.
std::string_view display_name(HashAlgo algo);
// Exact, case-sensitive match of one of the five names; anything else is none.
std::optional<HashAlgo> parse_hash_algo(std::string_view text);

// Two lowercase hex digits per byte, high nibble first.
std::string hex_lower(std::span<const std::byte> bytes);
std::string hex_lower(std::string_view bytes);

// A running digest of one algorithm. Not shared between threads.
class Hasher {
public:
    explicit Hasher(HashAlgo algo);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    HashAlgo algo() const { return algo_; }
    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // The digest as lowercase hex (16, 16, 32, 32 or 40 digits); consumes the state.
    std::string finish_hex() &&;

private:
    struct State;
    HashAlgo algo_;
    std::unique_ptr<State> state_;
};

// The hex digits of one digest: 16, 16, 32, 32 or 40.
std::size_t hex_digits(HashAlgo algo);

// Digest texts held end to end in one buffer, in order: a card's digests cost
// their digits, with no string and no allocation per file. Texts of one width
// (one algorithm's, as `Hasher` makes them) are found by position; a list
// that mixes widths also keeps where each text ends. A text stays where it is
// until the list changes, so views of it may be held while the list is only read.
class DigestList {
public:
    DigestList() = default;
    DigestList(std::initializer_list<std::string_view> texts);
    explicit DigestList(const std::vector<std::string>& texts);

    // Room for `count` texts of `width` digits.
    void reserve(std::size_t count, std::size_t width);
    void push_back(std::string_view text);
    void pop_back();
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view operator[](std::size_t i) const;

private:
    std::string text_;
    std::size_t width_ = 0;
    std::size_t count_ = 0;
    std::vector<std::size_t> ends_;  // empty while every text is width_ long
};

Hasher new_hasher(HashAlgo algo);
void hasher_update(Hasher& hasher, std::span<const std::byte> bytes);
std::string finish_hex(Hasher&& hasher);

// SHA-256 / SHA-512 for fingerprints and C4 ids, from the same crypto library.
class ShaHasher {
public:
    enum class Bits : std::uint16_t { sha256 = 256, sha512 = 512 };
    explicit ShaHasher(Bits bits);
    ShaHasher(ShaHasher&&) noexcept;
    ShaHasher& operator=(ShaHasher&&) noexcept;
    ~ShaHasher();

    void update(std::string_view bytes);
    // The raw digest: 32 or 64 bytes; consumes the state.
    std::string finish_bytes() &&;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Blocks --------------------------------------------------------------

inline constexpr std::size_t block_size = 8u << 20;  // 8 MiB
inline constexpr std::size_t block_align = 4096;

// One 8 MiB, 4096-aligned buffer, zero-filled when first allocated. Failure to
// allocate stops the program with "out of memory".
class BlockBuffer {
public:
    BlockBuffer();  // allocates
    BlockBuffer(BlockBuffer&& other) noexcept;
    BlockBuffer& operator=(BlockBuffer&& other) noexcept;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    ~BlockBuffer();

    std::byte* data() const { return data_; }
    static constexpr std::size_t size() { return block_size; }

private:
    std::byte* data_ = nullptr;
};

// Keeps up to `max_idle` free buffers for reuse, plus as many as the live
// reservations ask for. Shared by reference count: blocks hold their pool, so
// a block released on an abandoned thread still has a pool to go back to.
// Safe from any thread.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
public:
    // While it lives, the pool keeps `count` more idle buffers: what a run of
    // many files (a verify worker, a copy) holds at once, so that a buffer
    // freed by one file serves the next one instead of being mapped and
    // zeroed again. When it goes, the buffers beyond the new bound are freed.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : pool_(std::move(other.pool_)), count_(std::exchange(other.count_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                release();
                pool_ = std::move(other.pool_);
                count_ = std::exchange(other.count_, 0);
            }
            return *this;
        }
        ~Reservation() { release(); }

    private:
        friend class BlockPool;
        Reservation(std::shared_ptr<BlockPool> pool, std::size_t count) : pool_(std::move(pool)), count_(count) {}
        void release();
        std::shared_ptr<BlockPool> pool_;
        std::size_t count_ = 0;
    };

    explicit BlockPool(std::size_t max_idle = 4) : max_idle_(max_idle) {}
    BlockBuffer take();
    void give_back(BlockBuffer buf);
    std::size_t idle() const;
    // For a pool held by a shared_ptr only.
    [[nodiscard]] Reservation reserve(std::size_t count);

private:
    mutable std::mutex mu_;
    std::vector<BlockBuffer> free_;
    std::size_t max_idle_;
};

// One read of a file; never written after it is shared. Bytes past `len` are
// meaningless. `len` below `cap` marks the last block of its file.
class Block {
public:
    static constexpr std::uint64_t cap = block_size;

    Block(BlockBuffer buf, std::uint64_t len, std::shared_ptr<BlockPool> pool);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    const std::byte* buf() const { return buf_.data(); }
    std::uint64_t len() const { return len_; }
    std::span<const std::byte> bytes() const { return {buf_.data(), static_cast<std::size_t>(len_)}; }

private:
    BlockBuffer buf_;
    std::uint64_t len_;
    std::shared_ptr<BlockPool> pool_;
};

using BlockRef = std::shared_ptr<const Block>;
// What the card reader sends: a block, or the errno of the failed read.
using BlockMessage = std::expected<BlockRef, int>;

// Test seam: `plain` skips O_DIRECT, as when a volume refuses it.
enum class ReadMode : std::uint8_t { direct, plain };

// An open regular file and the state of reading it.
struct BlockReader {
    UniqueFd file;
    std::uint64_t total = 0;  // bytes read so far
    bool unbuffered = false;  // reading with O_DIRECT
    bool eof = false;         // every later fill returns 0
    bool fell_back = false;   // O_DIRECT was refused at the first read: read through the cache, dropped first
    // The size fstat gave, when known (0: unknown). Direct reads then ask for
    // no more than it, rounded up: some file systems zero the whole buffer
    // past the end of a small file. Reading still goes on to the end of file.
    std::uint64_t size_hint = 0;
};

// Opens with O_RDONLY|O_DIRECT|O_NONBLOCK|O_CLOEXEC (a plain open when that
// fails), then refuses anything but a regular file; `size_hint` is the size
// fstat gave. Error: the system's text
// of the plain open's failure, or "not a regular file". No path in the text.
std::expected<BlockReader, std::string> open_block_reader(const std::string& path,
                                                          ReadMode mode = ReadMode::direct);

// The same for rel below the folder open as dir_fd, opened as `open_beneath`
// does (no link followed, no mount point crossed), without the type check:
// the caller reads the kind of file from the descriptor. Error: the errno of
// the plain open's failure.
std::expected<BlockReader, int> open_block_reader_beneath(int dir_fd, std::string_view rel,
                                                          ReadMode mode = ReadMode::direct);

// Reads up to `len` bytes to the start of `buf` (4096-aligned, `len` a
// multiple of 4096 for direct reads); fewer only at the end of the file.
// EINTR is retried. An EINVAL on the first direct read switches the reader to
// plain reads. Error: the errno of the failed read (`total` unchanged).
std::expected<std::size_t, int> fill_block(BlockReader& reader, std::byte* buf, std::size_t len);

// Thread body: reads the whole file into blocks and sends each one, waiting
// while the channel is full; ends after the last (short, possibly empty)
// block, after sending a read error, or when the receiver is gone. Closes the
// file and drops the sender when it ends. Never throws. `pool` may be empty.
void card_reader(BlockReader reader, Sender<BlockMessage> out, std::shared_ptr<BlockPool> pool = {}) noexcept;

struct FileDigest {
    std::string hex;
    std::uint64_t bytes = 0;
    bool fell_back = false;  // as `BlockReader::fell_back`
};

// The pool that every `hash_file` and every file copy takes its buffers from,
// so a check or an offload of many files maps no memory per file. It keeps up to three idle buffers, what one
// file in flight uses (the block being hashed, one waiting, one being read),
// so little memory stays held between jobs.
const std::shared_ptr<BlockPool>& hashing_pool();

// Digest and length of one file (absolute long path). `on_bytes` (may be
// empty) is called on this thread after every non-empty block. The first
// block is read here; after a full one, a detached reader thread reads ahead
// (at most two blocks waiting) while this thread hashes. That thread owns the
// file and shares only the channel and the pool: returning never waits on it
// beyond a short grace for it to close the file. Error: the system's text of
// the failed open or read, without the path.
std::expected<FileDigest, std::string> hash_file(const std::string& path, HashAlgo algo,
                                                 const std::function<void(std::uint64_t)>& on_bytes = {},
                                                 ReadMode mode = ReadMode::direct);

// The same for a file already open (a regular file). A stop flag, when
// given, is read before every block; once set, the hashing ends with the
// error "stopped".
std::expected<FileDigest, std::string> hash_opened(BlockReader reader, HashAlgo algo,
                                                   const std::function<void(std::uint64_t)>& on_bytes = {},
                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace vq
