#include "hash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <openssl/evp.h>
#include <xxhash.h>
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#define VQ_XXH3_DISPATCH 1
#endif

#include "detached.h"
#include "fsio.h"
#include "util.h"

namespace vq {
namespace {

// The crypto library frees its tables when the program exits; a check or
// seal thread abandoned on a drive that stopped answering may still be inside
// it then. Nothing needs freeing at exit, so the library is told not to.
[[maybe_unused]] const bool crypto_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace


namespace {

// Allocation failures of buffers and digest states are not recoverable.
[[noreturn]] void out_of_memory() {
    std::fputs("out of memory\n", stderr);
    std::abort();
}

template <class T>
T* must(T* p) {
    if (!p) out_of_memory();
    return p;
}

std::string hex_u64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
    return buf;
}

const EVP_MD* evp_of(HashAlgo algo) {
    return algo == HashAlgo::md5 ? EVP_md5() : EVP_sha1();
}

EVP_MD_CTX* new_evp(const EVP_MD* md) {
    EVP_MD_CTX* ctx = must(EVP_MD_CTX_new());
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) out_of_memory();
    return ctx;
}

std::string finish_evp(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) out_of_memory();
    return std::string(reinterpret_cast<const char*>(out), len);
}

// XXH3 on the widest vector unit this CPU has (AVX2, AVX-512) when the
// library offers it; the digest is the same either way.
void xxh3_update(XXH3_state_t* state, const void* data, std::size_t len) {
#ifdef VQ_XXH3_DISPATCH
    XXH3_64bits_update_dispatch(state, data, len);
#else
    XXH3_64bits_update(state, data, len);
#endif
}

}  // namespace

// ---- Algorithms -------------------------------------------------------------

std::string_view name(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::xxh64: return "xxh64";
        case HashAlgo::xxh3: return "xxh3";
        case HashAlgo::xxh128: return "xxh128";
        case HashAlgo::md5: return "md5";
        case HashAlgo::sha1: return "sha1";
    }
    return "xxh64";
}

std::string_view display_name(HashAlgo algo) {
    switch (algo) {
        case HashAlgo::xxh64: return "xxHash64";
        case HashAlgo::xxh3: return "xxHash3 (64 bit)";
        case HashAlgo::xxh128: return "xxHash128";
        case HashAlgo::md5: return "MD5";
        case HashAlgo::sha1: return "SHA-1";
    }
    return "xxHash64";
}

std::optional<HashAlgo> parse_hash_algo(std::string_view text) {
    for (HashAlgo algo : all_hash_algos) {
        if (name(algo) == text) return algo;
    }
    return std::nullopt;
}

std::string hex_lower(std::span<const std::byte> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// ---- Hasher -----------------------------------------------------------------

struct Hasher::State {
    XXH64_state_t* xxh64 = nullptr;
    XXH3_state_t* xxh3 = nullptr;  // libxxhash aligns it to 64 bytes
    EVP_MD_CTX* evp = nullptr;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (xxh64) XXH64_freeState(xxh64);
        if (xxh3) XXH3_freeState(xxh3);
        if (evp) EVP_MD_CTX_free(evp);
    }
};

Hasher::Hasher(HashAlgo algo) : algo_(algo), state_(std::make_unique<State>()) {
    switch (algo) {
        case HashAlgo::xxh64:
            state_->xxh64 = must(XXH64_createState());
            XXH64_reset(state_->xxh64, 0);
            break;
        case HashAlgo::xxh3:
        case HashAlgo::xxh128:
            state_->xxh3 = must(XXH3_createState());
            XXH3_64bits_reset(state_->xxh3);  // the 128-bit digest shares this state
            break;
        case HashAlgo::md5:
        case HashAlgo::sha1:
            state_->evp = new_evp(evp_of(algo));
            break;
    }
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    switch (algo_) {
        case HashAlgo::xxh64: XXH64_update(state_->xxh64, bytes.data(), bytes.size()); break;
        case HashAlgo::xxh3:
        case HashAlgo::xxh128: xxh3_update(state_->xxh3, bytes.data(), bytes.size()); break;
        case HashAlgo::md5:
        case HashAlgo::sha1: EVP_DigestUpdate(state_->evp, bytes.data(), bytes.size()); break;
    }
}

void Hasher::update(std::string_view bytes) {
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string Hasher::finish_hex() && {
    std::unique_ptr<State> state = std::move(state_);
    switch (algo_) {
        case HashAlgo::xxh64: return hex_u64(XXH64_digest(state->xxh64));
        case HashAlgo::xxh3: return hex_u64(XXH3_64bits_digest(state->xxh3));
        case HashAlgo::xxh128: {
            // Canonical form: the high 64 bits first.
            const XXH128_hash_t h = XXH3_128bits_digest(state->xxh3);
            return hex_u64(h.high64) + hex_u64(h.low64);
        }
        case HashAlgo::md5:
        case HashAlgo::sha1: return hex_lower(finish_evp(state->evp));
    }
    return {};
}

Hasher new_hasher(HashAlgo algo) { return Hasher(algo); }

void hasher_update(Hasher& hasher, std::span<const std::byte> bytes) { hasher.update(bytes); }

std::string finish_hex(Hasher&& hasher) { return std::move(hasher).finish_hex(); }

std::size_t hex_digits(HashAlgo algo) {
    switch (algo) {
    case HashAlgo::xxh64:
    case HashAlgo::xxh3: return 16;
    case HashAlgo::xxh128:
    case HashAlgo::md5: return 32;
    case HashAlgo::sha1: return 40;
    }
    return 0;
}

DigestList::DigestList(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) push_back(t);
}

DigestList::DigestList(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) push_back(t);
}

void DigestList::reserve(std::size_t count, std::size_t width) { text_.reserve(count * width); }

void DigestList::push_back(std::string_view text) {
    if (count_ == 0) width_ = text.size();
    if (ends_.empty() && text.size() != width_) {
        ends_.reserve(count_ + 1);
        for (std::size_t k = 1; k <= count_; ++k) ends_.push_back(k * width_);
    }
    text_.append(text);
    ++count_;
    if (!ends_.empty()) ends_.push_back(text_.size());
}

void DigestList::pop_back() {
    if (count_ == 0) return;
    --count_;
    if (ends_.empty()) {
        text_.resize(count_ * width_);
        return;
    }
    ends_.pop_back();
    text_.resize(ends_.empty() ? 0 : ends_.back());
    if (count_ == 0) width_ = 0;
}

std::string_view DigestList::operator[](std::size_t i) const {
    if (ends_.empty()) return std::string_view(text_).substr(i * width_, width_);
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
}

struct ShaHasher::State {
    EVP_MD_CTX* ctx = nullptr;
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (ctx) EVP_MD_CTX_free(ctx);
    }
};

ShaHasher::ShaHasher(Bits bits) : state_(std::make_unique<State>()) {
    state_->ctx = new_evp(bits == Bits::sha256 ? EVP_sha256() : EVP_sha512());
}

ShaHasher::ShaHasher(ShaHasher&&) noexcept = default;
ShaHasher& ShaHasher::operator=(ShaHasher&&) noexcept = default;
ShaHasher::~ShaHasher() = default;

void ShaHasher::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string ShaHasher::finish_bytes() && {
    std::unique_ptr<State> state = std::move(state_);
    return finish_evp(state->ctx);
}

// ---- Blocks -----------------------------------------------------------------

BlockBuffer::BlockBuffer() {
    // An anonymous mapping arrives zero-filled. It is placed on a 2 MiB
    // boundary (which is also 4096-aligned) and asks for huge pages: copying
    // 8 MiB into 4 KiB pages costs as much as hashing it.
    static_assert(block_size % block_align == 0);
    constexpr std::size_t huge = 2u << 20;
    const std::size_t span = block_size + huge;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) out_of_memory();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + huge - 1) & ~static_cast<std::uintptr_t>(huge - 1);
    // Keep only the aligned 8 MiB, so the buffer's own address releases it.
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const auto tail = start + span - (aligned + block_size); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + block_size), tail);
    data_ = reinterpret_cast<std::byte*>(aligned);
    ::madvise(data_, block_size, MADV_HUGEPAGE);
}

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, block_size);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

BlockBuffer::~BlockBuffer() {
    if (data_) ::munmap(data_, block_size);
}

BlockBuffer BlockPool::take() {
    {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            BlockBuffer buf = std::move(free_.back());
            free_.pop_back();
            return buf;
        }
    }
    return BlockBuffer();
}

void BlockPool::give_back(BlockBuffer buf) {
    std::lock_guard lock(mu_);
    if (free_.size() < max_idle_) free_.push_back(std::move(buf));
    // Otherwise `buf` is released here.
}

std::size_t BlockPool::idle() const {
    std::lock_guard lock(mu_);
    return free_.size();
}

BlockPool::Reservation BlockPool::reserve(std::size_t count) {
    std::lock_guard lock(mu_);
    max_idle_ += count;
    return Reservation(shared_from_this(), count);
}

void BlockPool::Reservation::release() {
    if (!pool_) return;
    std::vector<BlockBuffer> surplus;  // unmapped outside the lock
    {
        std::lock_guard lock(pool_->mu_);
        pool_->max_idle_ -= count_;
        while (pool_->free_.size() > pool_->max_idle_) {
            surplus.push_back(std::move(pool_->free_.back()));
            pool_->free_.pop_back();
        }
    }
    pool_.reset();
    count_ = 0;
}

Block::Block(BlockBuffer buf, std::uint64_t len, std::shared_ptr<BlockPool> pool)
    : buf_(std::move(buf)), len_(len), pool_(std::move(pool)) {}

Block::~Block() {
    if (pool_ && buf_.data()) pool_->give_back(std::move(buf_));
}

// ---- Reading ----------------------------------------------------------------

namespace {

// Reads wait again, and a reader without O_DIRECT drops what the cache holds.
void prepare_reader(BlockReader& reader) {
    // F_SETFL changes only the status flags (O_APPEND, O_ASYNC, O_DIRECT,
    // O_NOATIME, O_NONBLOCK), and of those the file was opened with
    // O_NONBLOCK and perhaps O_DIRECT: naming the one to keep spares asking
    // for the others first, a system call per file.
    ::fcntl(reader.file.get(), F_SETFL, reader.unbuffered ? O_DIRECT : 0);
    if (!reader.unbuffered) {
        // So that a re-read after writing comes from the drive, not the cache.
        ::posix_fadvise(reader.file.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
}

// O_NONBLOCK: a FIFO or device must never make the open wait; it is refused
// once fstat shows what it is. O_NOCTTY: never adopt a tty.
constexpr int reader_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::expected<BlockReader, std::string> open_block_reader(const std::string& path, ReadMode mode) {
    if (path.find('\0') != std::string::npos) return std::unexpected(io_error_text(EINVAL));
    BlockReader reader;
    if (mode == ReadMode::direct) {
        reader.file.reset(::open(path.c_str(), reader_flags | O_DIRECT));
        reader.unbuffered = static_cast<bool>(reader.file);
    }
    if (!reader.file) {
        // The direct open's error is of no interest: the plain open's decides.
        reader.file.reset(::open(path.c_str(), reader_flags));
        if (!reader.file) return std::unexpected(io_error_text(errno));
    }
    struct stat st {};
    if (::fstat(reader.file.get(), &st) != 0) return std::unexpected(io_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    reader.size_hint = static_cast<std::uint64_t>(st.st_size);
    prepare_reader(reader);
    return reader;
}

std::expected<BlockReader, int> open_block_reader_beneath(int dir_fd, std::string_view rel, ReadMode mode) {
    BlockReader reader;
    if (mode == ReadMode::direct) {
        reader.file.reset(open_beneath(dir_fd, rel, reader_flags | O_DIRECT));
        reader.unbuffered = static_cast<bool>(reader.file);
    }
    if (!reader.file) {
        reader.file.reset(open_beneath(dir_fd, rel, reader_flags));
        if (!reader.file) return std::unexpected(errno);
    }
    prepare_reader(reader);
    return reader;
}

namespace {

// Some file systems accept O_DIRECT at open and refuse it at the first read.
// A view served from user space may have opened the file below it with the
// caller's O_DIRECT, and it is that open which refuses: so the same file is
// opened anew (through this descriptor, no path walked again) without it,
// which the view sees as a new open. Only where that can't be done is the
// flag taken off this descriptor.
bool switch_to_plain(BlockReader& reader) {
    UniqueFd plain(::open(("/proc/self/fd/" + std::to_string(reader.file.get())).c_str(), reader_flags));
    if (plain) {
        reader.file = std::move(plain);
        ::fcntl(reader.file.get(), F_SETFL, 0);
    } else {
        const int flags = ::fcntl(reader.file.get(), F_GETFL);
        if (flags == -1 || ::fcntl(reader.file.get(), F_SETFL, flags & ~O_DIRECT) == -1) return false;
    }
    reader.unbuffered = false;
    reader.fell_back = true;
    ::posix_fadvise(reader.file.get(), 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

}  // namespace

std::expected<std::size_t, int> fill_block(BlockReader& reader, std::byte* buf, std::size_t len) {
    if (reader.eof) return 0;
    std::size_t got = 0;
    auto end_of_file = [&] {
        reader.eof = true;
        reader.total += got;
        return got;
    };
    while (got < len) {
        std::size_t want = len - got;
        const std::uint64_t at = reader.total + got;
        if (reader.unbuffered && at < reader.size_hint) {
            const std::uint64_t left = (reader.size_hint - at + block_align - 1) / block_align * block_align;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        }
        const ssize_t n = ::read(reader.file.get(), buf + got, want);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EINVAL && reader.unbuffered && reader.total == 0 && got == 0 &&
                switch_to_plain(reader)) {
                continue;
            }
            // EPIPE is an error like any other: only pipes raise it, and a
            // read error must never pass for the end of a file.
            return std::unexpected(err);
        }
        if (n == 0) return end_of_file();
        got += static_cast<std::size_t>(n);
        // Direct reads into aligned memory come back short only at the end.
        if (reader.unbuffered && got % block_align != 0) return end_of_file();
    }
    reader.total += got;
    return got;
}

void card_reader(BlockReader reader, Sender<BlockMessage> out, std::shared_ptr<BlockPool> pool) noexcept {
    try {
        if (!pool) pool = std::make_shared<BlockPool>();
        for (;;) {
            BlockBuffer buf = pool->take();
            const auto n = fill_block(reader, buf.data(), block_size);
            if (!n) {
                out.send(std::unexpected(n.error()));
                break;
            }
            BlockRef block = std::make_shared<const Block>(std::move(buf), *n, pool);
            if (!out.send(std::move(block))) break;  // nobody is listening any more
            if (*n < block_size) break;
        }
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (...) {
        // A thread body never lets an exception out; the receiver sees the
        // channel close without a last block.
    }
    reader.file.reset();
    out.drop();
}

const std::shared_ptr<BlockPool>& hashing_pool() {
    // Blocks and reader threads hold the pool too, so it outlives this
    // reference for as long as any of them needs it. Never destroyed: a
    // hashing abandoned on a stuck drive may still take it while the
    // program ends.
    static const auto* pool = new std::shared_ptr<BlockPool>(std::make_shared<BlockPool>(3));
    return *pool;
}

namespace {

// A reader thread for the rest of `file`, sending into a channel of one; none
// when no thread can be had (the file is then still the caller's).
std::optional<Receiver<BlockMessage>> read_ahead(const std::shared_ptr<BlockReader>& file,
                                                 const std::shared_ptr<BlockPool>& pool) {
    auto [tx, rx] = make_channel<BlockMessage>(1);
    if (!start_detached([file, tx = std::move(tx), pool]() mutable {
            card_reader(std::move(*file), std::move(tx), pool);
        }))
        return std::nullopt;
    return std::move(rx);
}

}  // namespace

std::expected<FileDigest, std::string> hash_file(const std::string& path, HashAlgo algo,
                                                 const std::function<void(std::uint64_t)>& on_bytes,
                                                 ReadMode mode) {
    auto opened = open_block_reader(path, mode);
    if (!opened) return std::unexpected(opened.error());
    return hash_opened(std::move(*opened), algo, on_bytes);
}

std::expected<FileDigest, std::string> hash_opened(BlockReader reader, HashAlgo algo,
                                                   const std::function<void(std::uint64_t)>& on_bytes,
                                                   const std::atomic<bool>* stop) {
    const std::shared_ptr<BlockPool> pool = hashing_pool();
    const auto file = std::make_shared<BlockReader>(std::move(reader));
    std::optional<Receiver<BlockMessage>> ahead;  // once a reader thread has the file
    bool tried_thread = false;
    Hasher hasher(algo);
    FileDigest result;
    for (;;) {
        if (stop != nullptr && stop->load()) return std::unexpected(std::string("stopped"));
        BlockRef block;
        if (ahead) {
            auto msg = ahead->recv();
            // A reader that ends without its last block must never pass for
            // the end of the file.
            if (!msg) return std::unexpected(io_error_text(EIO));
            if (!*msg) return std::unexpected(io_error_text(msg->error()));
            block = std::move(**msg);
        } else {
            BlockBuffer buf = pool->take();
            const auto n = fill_block(*file, buf.data(), block_size);
            if (!n) return std::unexpected(io_error_text(n.error()));
            result.fell_back = result.fell_back || file->fell_back;
            block = std::make_shared<const Block>(std::move(buf), *n, pool);
            // Most files end within the first block and need no thread.
            if (*n == block_size && !tried_thread) {
                tried_thread = true;
                ahead = read_ahead(file, pool);
            }
        }
        if (block->len() > 0) {
            hasher.update(block->bytes());
            if (on_bytes) on_bytes(block->len());
            result.bytes += block->len();
        }
        if (block->len() < block_size) break;
    }
    // The reader closes the file right after its last block; give it a moment,
    // so a caller that unmounts next does not find the file still open.
    if (ahead) (void)ahead->recv_for(std::chrono::seconds(1));
    result.hex = std::move(hasher).finish_hex();
    return result;
}

}  // namespace vq
