// Checksums against the reference tools, block reading on real volumes
// (direct and plain), refusal of anything that is not a regular file, and the
// card reader's block sequence and read-ahead bound.
#include "hash.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <memory>

#include "testkit.h"

using namespace vq;
using namespace vq::test;
using namespace std::chrono_literals;

namespace {

// One mebibyte as a 64-bit count, so that products such as 20 * MiB and 3 * B8 are computed in 64
// bits.
constexpr std::uint64_t MiB = 1 << 20;
// The length the tests expect of a full block: a 20 MiB file arrives as blocks of 8, 8 and 4 MiB.
constexpr std::uint64_t B8 = 8 * MiB;

// Runs fn on its own thread and reports whether it finished within the limit;
// a hung call is abandoned rather than hanging the whole test run.
template <class Fn>
bool finishes_within(std::chrono::milliseconds limit, Fn fn) {
    // The promise is shared with the thread, so if the wait times out and this function returns,
    // the abandoned thread still sets a promise that is alive.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([done, fn] {
        fn();
        done->set_value();
    }).detach();
    // Only ready if fn returned and set_value ran within the limit; on a timeout the detached
    // thread keeps running on its own.
    return fut.wait_for(limit) == std::future_status::ready;
}

// Runs card_reader on its own thread over a channel holding two messages, with no pool, and
// collects the length of each block until the channel closes; the content, if asked for, is the
// concatenation of every block.
std::vector<std::uint64_t> reader_lengths(const std::string& path, std::string* content = nullptr) {
    auto reader = open_block_reader(path);
    EXPECT_TRUE(reader) << reader.error();
    // The failure was already recorded by the expectation above; an empty list then also fails the
    // caller's comparison.
    if (!reader) return {};
    auto [tx, rx] = make_channel<BlockMessage>(2);
    std::thread t(card_reader, std::move(*reader), std::move(tx), nullptr);
    std::vector<std::uint64_t> lens;
    // recv gives an empty optional once the sending side has closed; a message holding an error
    // stops collection early.
    while (auto msg = rx.recv()) {
        EXPECT_TRUE(*msg);
        if (!*msg) break;
        const BlockRef& b = **msg;
        lens.push_back(b->len());
        // Every block's buffer must start on a 4096-byte boundary, the alignment O_DIRECT reads
        // need.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->buf()) % 4096, 0u);
        if (content) content->append(reinterpret_cast<const char*>(b->buf()), b->len());
    }
    // The reader thread ends after closing its side, so joining after the loop cannot wait
    // forever.
    t.join();
    return lens;
}

}  // namespace

// Each row pins an algorithm's numeric value, its slot in all_hash_algos, both of its names, and
// that its short name parses back to it.
TEST(HashAlgoNames, NamesAndParsing) {
    struct Row {
        HashAlgo algo;
        const char* name;
        const char* display;
    };
    const Row rows[] = {
        {HashAlgo::xxh64, "xxh64", "xxHash64"},
        {HashAlgo::xxh3, "xxh3", "xxHash3 (64 bit)"},
        {HashAlgo::xxh128, "xxh128", "xxHash128"},
        {HashAlgo::md5, "md5", "MD5"},
        {HashAlgo::sha1, "sha1", "SHA-1"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // The enum values must run 0, 1, 2, … in table order, so code can index by algorithm.
        EXPECT_EQ(static_cast<std::size_t>(rows[i].algo), i);
        EXPECT_EQ(all_hash_algos[i], rows[i].algo);
        EXPECT_EQ(name(rows[i].algo), rows[i].name);
        EXPECT_EQ(display_name(rows[i].algo), rows[i].display);
        EXPECT_EQ(parse_hash_algo(name(rows[i].algo)), rows[i].algo);
    }
    // Parsing takes only the exact lowercase short name: case changes, surrounding spaces, other
    // spellings, the display names, prefixes and the empty text are all refused.
    for (const char* bad : {"XXH3", "Xxh64", "xxh3 ", " md5", "sha-1", "SHA1", "xxHash64", "", "xxh"}) {
        EXPECT_EQ(parse_hash_algo(bad), std::nullopt) << bad;
    }
}

TEST(HexLower, TwoDigitsPerByte) {
    EXPECT_EQ(hex_lower(std::string_view()), "");
    // The explicit length of 5 keeps the leading zero byte, and 0x0f must give "0f", not "f".
    EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
}

TEST(Hasher, EmptyInputDigests) {
    const std::map<HashAlgo, std::string> empty = {
        {HashAlgo::xxh64, "ef46db3751d8e999"},
        {HashAlgo::xxh3, "2d06800538d394c2"},
        {HashAlgo::xxh128, "99aa06d3014798d86001c324468d497f"},
        {HashAlgo::md5, "d41d8cd98f00b204e9800998ecf8427e"},
        {HashAlgo::sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    // A hasher finished without any update must give the digest of empty input.
    for (auto [algo, hex] : empty) EXPECT_EQ(finish_hex(new_hasher(algo)), hex) << name(algo);
}

TEST(Hasher, AnySplitGivesTheSameDigest) {
    const std::string data = random_bytes(20000, 7);
    for (HashAlgo algo : all_hash_algos) {
        Hasher whole(algo);
        whole.update(data);
        const std::string expected = std::move(whole).finish_hex();

        Hasher bytewise(algo);
        for (char c : data) bytewise.update(std::string_view(&c, 1));
        EXPECT_EQ(std::move(bytewise).finish_hex(), expected) << name(algo);

        Hasher uneven(algo);
        std::size_t pos = 0;
        // The chunk lengths run 1, 4, 13, 40, 121, 364, 1093, 3280, then 9841 % 4099 = 1643, and
        // so on, each cut to what is left of the data.
        for (std::size_t step = 1; pos < data.size(); step = step * 3 + 1) {
            const std::size_t n = std::min(step % 4099, data.size() - pos);
            // Mixes the free function taking bytes with the member update taking text; both must
            // feed the same state.
            hasher_update(uneven, std::as_bytes(std::span(data.data() + pos, n)));
            pos += n;
        }
        EXPECT_EQ(finish_hex(std::move(uneven)), expected) << name(algo);
    }
}

TEST(Hasher, DigestsKeepLeadingZeros) {
    // About one digest in sixteen starts with a zero digit; 300 inputs make
    // a dropped leading zero all but certain to show.
    const std::map<HashAlgo, std::size_t> width = {{HashAlgo::xxh64, 16}, {HashAlgo::xxh3, 16},
                                                   {HashAlgo::xxh128, 32}, {HashAlgo::md5, 32},
                                                   {HashAlgo::sha1, 40}};
    for (auto [algo, digits] : width) {
        int leading_zero = 0;
        // Inputs are the decimal texts "0" to "299".
        for (int i = 0; i < 300; ++i) {
            Hasher h(algo);
            h.update(std::to_string(i));
            const std::string hex = std::move(h).finish_hex();
            ASSERT_EQ(hex.size(), digits) << name(algo) << " " << i;
            ASSERT_EQ(hex_digits(algo), digits) << name(algo);
            EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
            // Counts digests whose first digit is zero; a formatter that drops it would shorten
            // the text and fail the width check above.
            leading_zero += hex[0] == '0';
        }
        EXPECT_GT(leading_zero, 0) << name(algo);
    }
}

// A list gives back each text as given, whether its texts share one width
// (found by position) or not (found by where each ends), and after the last
// is taken off.
TEST(DigestList, GivesBackEachTextAsGiven) {
    // Cases are: no texts, texts of one width, mixed widths with an empty text among them, and
    // empty texts ahead of a non-empty one.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"0011223344556677", "8899aabbccddeeff", "0000000000000000"},
        {"d1", "0011223344556677", "", "ab"},
        {"", "", "ab"},
    };
    for (const auto& texts : cases) {
        DigestList list(texts);
        // keep runs from texts.size() down to 0; each pass checks the size and every text still
        // held, then drops the last.
        for (std::size_t keep = texts.size() + 1; keep-- > 0;) {
            ASSERT_EQ(list.size(), keep);
            for (std::size_t i = 0; i < keep; ++i) EXPECT_EQ(list[i], texts[i]) << i << " of " << keep;
            list.pop_back();
        }
        EXPECT_TRUE(list.empty());
        // A list emptied this way still takes a new text and gives it back.
        list.push_back("abc");
        EXPECT_EQ(list[0], "abc");
    }
}

TEST(ShaHasher, KnownDigests) {
    ShaHasher s256(ShaHasher::Bits::sha256);
    // Splitting "abc" across two updates must give the same digest as feeding it at once.
    s256.update("ab");
    s256.update("c");
    EXPECT_EQ(hex_lower(std::move(s256).finish_bytes()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ShaHasher s512(ShaHasher::Bits::sha512);
    s512.update("abc");
    EXPECT_EQ(hex_lower(std::move(s512).finish_bytes()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// ---- Files on real volumes --------------------------------------------------

class HashOnVolumes : public ::testing::Test {
protected:
    // Three volumes of different file system kinds, each holding the same set of files, plus the
    // reference digests computed once for them.
    struct Volumes {
        TempDir tmp;
        Mount ram = Mount::tmpfs(tmp / "ram", 80 * MiB);
        Mount ssd = Mount::ext4(tmp / "ssd", "SSD1", "", 96 * MiB);
        Mount card = Mount::exfat(tmp / "card", "CARD", 96 * MiB);
        // digest by (size, algo name), from the reference tools
        std::map<std::pair<std::uint64_t, std::string>, std::string> reference;
    };
    // Static, so every test of this fixture and of the one derived from it shares one set of
    // mounts; it is built by the first SetUp and dropped when a suite ends, after which the next
    // SetUp builds it again.
    static inline std::unique_ptr<Volumes> volumes;
    // Sizes sit on either side of the 4096-byte alignment and of the 8 MiB block, plus one file of
    // two full blocks and a 4 MiB tail.
    static inline const std::uint64_t sizes[] = {0,      1,      4095,   4096,   4097,
                                                 B8 - 1, B8,     B8 + 1, 20 * MiB};

    // For example, size 4097 gives "f4097.bin".
    static std::string file_name(std::uint64_t size) { return "f" + std::to_string(size) + ".bin"; }

    // Skips without root; the namespace is entered on every test, before the check that the
    // volumes already exist.
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root to mount volumes";
        ASSERT_TRUE(enter_mount_namespace());
        if (volumes) return;
        volumes = std::make_unique<Volumes>();
        for (std::uint64_t size : sizes) {
            // The seed is size + 1, which later tests repeat to regenerate the expected bytes; for
            // B8 + 1 the seed is 8388610.
            const std::string data = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
            for (const Mount* m : {&volumes->ram, &volumes->ssd, &volumes->card})
                write_file(m->dir() + "/" + file_name(size), data);
        }
    }
    static void TearDownTestSuite() { volumes.reset(); }
};

// One case per volume kind, to keep each case short.
class HashDigestsOnVolume : public HashOnVolumes, public ::testing::WithParamInterface<std::string> {
protected:
    // Maps the test parameter to a mount; any text other than "tmpfs" or "ext4" selects the exFAT
    // card.
    const Mount& mount() const {
        const std::string kind = GetParam();
        return kind == "tmpfs" ? volumes->ram : kind == "ext4" ? volumes->ssd : volumes->card;
    }
};

TEST_P(HashDigestsOnVolume, EqualTheReferenceToolsDirectAndPlain) {
    // The references are built on the first run only and read from the tmpfs copies, since every
    // volume holds the same bytes.
    if (volumes->reference.empty()) {
        // One run of each tool over every file; the test kit's single-file
        // helper checks that this parsing agrees with it.
        const std::map<HashAlgo, std::vector<std::string>> tools = {
            {HashAlgo::xxh64, {"xxhsum", "-H1"}}, {HashAlgo::xxh3, {"xxhsum", "-H3"}},
            {HashAlgo::xxh128, {"xxhsum", "-H2"}}, {HashAlgo::md5, {"md5sum"}},
            {HashAlgo::sha1, {"sha1sum"}}};
        // One run per algorithm over all nine files; the loop below takes their output lines in
        // the order the files were given.
        for (const auto& [algo, tool] : tools) {
            std::vector<std::string> argv = tool;
            for (std::uint64_t size : sizes) argv.push_back(volumes->ram.dir() + "/" + file_name(size));
            const auto r = run_command(argv);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            std::istringstream lines(r.out);
            std::string line;
            for (std::uint64_t size : sizes) {
                ASSERT_TRUE(std::getline(lines, line));
                // "<hex>  <file>" or, for XXH3, "XXH3 (<file>) = <hex>"
                const auto eq = line.rfind(" = ");
                // If the line holds " = ", the digest is what follows it; otherwise it is the text
                // before the first space.
                volumes->reference[{size, std::string(name(algo))}] =
                    eq != std::string::npos ? line.substr(eq + 3) : line.substr(0, line.find(' '));
            }
        }
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((volumes->reference[{B8 + 1, "xxh3"}]),
                  reference_digest("xxh3", volumes->ram.dir() + "/" + file_name(B8 + 1)));
    }
    // Each volume is hashed in both modes, for every size and every algorithm, and must match the
    // same reference digest and byte count.
    for (ReadMode mode : {ReadMode::direct, ReadMode::plain}) {
        for (std::uint64_t size : sizes) {
            const std::string path = mount().dir() + "/" + file_name(size);
            for (HashAlgo algo : all_hash_algos) {
                SCOPED_TRACE(path + " " + std::string(name(algo)) +
                             (mode == ReadMode::direct ? " direct" : " plain"));
                auto got = hash_file(path, algo, {}, mode);
                ASSERT_TRUE(got) << got.error();
                EXPECT_EQ(got->bytes, size);
                EXPECT_EQ(got->hex, (volumes->reference[{size, std::string(name(algo))}]));
            }
        }
    }
}

// One case per volume kind; the texts must match those that mount() tests.
INSTANTIATE_TEST_SUITE_P(Volumes, HashDigestsOnVolume, ::testing::Values("tmpfs", "ext4", "exfat"));

TEST_F(HashOnVolumes, ReadModeDecidesUnbufferedReading) {
    const std::string path = volumes->ssd.dir() + "/" + file_name(B8);
    auto direct = open_block_reader(path, ReadMode::direct);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_TRUE(direct->unbuffered);
    // F_GETFL reads the open file's status flags, showing whether O_DIRECT is really set on the
    // descriptor.
    EXPECT_NE(::fcntl(direct->file.get(), F_GETFL) & O_DIRECT, 0);
    auto plain = open_block_reader(path, ReadMode::plain);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->unbuffered);
    EXPECT_EQ(::fcntl(plain->file.get(), F_GETFL) & O_DIRECT, 0);
    // Opened without waiting, then reading waits again, in either mode.
    EXPECT_EQ(::fcntl(direct->file.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(plain->file.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(HashOnVolumes, DirectReadRefusedAtFirstReadFallsBackToPlain) {
    // O_DIRECT into a misaligned buffer fails with EINVAL, as a file system
    // that takes O_DIRECT at open but refuses it at read does.
    const std::string path = volumes->ssd.dir() + "/" + file_name(B8 + 1);
    auto reader = open_block_reader(path);
    ASSERT_TRUE(reader && reader->unbuffered);
    BlockBuffer buf;
    // The buffer is offset by one byte from its aligned start, so the direct read is refused and
    // the reader has to retry without O_DIRECT.
    auto n = fill_block(*reader, buf.data() + 1, 8192);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 8192u);
    // The fallback clears unbuffered on the reader itself, so later reads stay plain.
    EXPECT_FALSE(reader->unbuffered);
    EXPECT_EQ(reader->total, 8192u);
    // Regenerates the file's bytes with the same seed rule SetUp used.
    const std::string data = random_bytes(B8 + 1, static_cast<std::uint32_t>(B8 + 1) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 1), 8192), data.substr(0, 8192));

    // Past the first read an EINVAL is an error like any other.
    auto again = open_block_reader(path);
    ASSERT_TRUE(again);
    // The first read is aligned and succeeds, so the misaligned read below is no longer the first
    // one.
    ASSERT_TRUE(fill_block(*again, buf.data(), 4096));
    auto bad = fill_block(*again, buf.data() + 1, 4096);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), EINVAL);
    // The failed read adds nothing to total.
    EXPECT_EQ(again->total, 4096u);
}

// The size hint only splits direct reads: a file that grew or shrank since
// its size was taken is still read to its end, every byte of it.
TEST_F(HashOnVolumes, SizeHintNeverChangesWhatIsRead) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{4097},
                               B8 + 1, 20 * MiB}) {
        const std::string path = volumes->ssd.dir() + "/" + file_name(size);
        auto whole = hash_file(path, HashAlgo::xxh64);
        ASSERT_TRUE(whole) << whole.error();
        ASSERT_EQ(whole->bytes, size);
        // Hints cover the exact size, one byte over, 5000 bytes over, about half (for 4097 that is
        // 2049), a single byte, and 24 MiB.
        for (std::uint64_t hint : {size, size + 1, size + 5000, size / 2 + 1, std::uint64_t{1}, B8 * 3}) {
            SCOPED_TRACE(std::to_string(size) + " hint " + std::to_string(hint));
            auto reader = open_block_reader(path);
            ASSERT_TRUE(reader && reader->unbuffered);
            reader->size_hint = hint;
            // Hashes through a reader opened here, so its size hint can be set before any read.
            auto got = hash_opened(std::move(*reader), HashAlgo::xxh64);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->bytes, size);
            EXPECT_EQ(got->hex, whole->hex);
            // A wrong hint must not be taken for a refused direct read and trigger the fallback.
            EXPECT_FALSE(got->fell_back);
        }
    }
}

TEST_F(HashOnVolumes, OnBytesSeesEveryNonEmptyBlock) {
    // An empty file makes no call, and an exact 8 MiB file makes one call, even though the card
    // reader sends a trailing zero-length block for it, as the next test shows.
    const std::map<std::uint64_t, std::vector<std::uint64_t>> calls = {
        {0, {}}, {1, {1}}, {B8, {B8}}, {B8 + 1, {B8, 1}}, {20 * MiB, {B8, B8, 4 * MiB}}};
    for (const auto& [size, expected] : calls) {
        std::vector<std::uint64_t> seen;
        const auto caller = std::this_thread::get_id();
        auto got = hash_file(volumes->card.dir() + "/" + file_name(size), HashAlgo::xxh64,
                             [&](std::uint64_t n) {
                                 // The callback runs on the thread that called hash_file, not on
                                 // the reading thread.
                                 EXPECT_EQ(std::this_thread::get_id(), caller);
                                 seen.push_back(n);
                             });
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(seen, expected) << size;
    }
}

TEST_F(HashOnVolumes, CardReaderSendsFullBlocksThenAShortOne) {
    // Full blocks are sent until a short one: an empty file gives a single zero-length block, and
    // a file of exactly 8 MiB gives an extra zero-length block after its full one.
    const std::map<std::uint64_t, std::vector<std::uint64_t>> blocks = {
        {0, {0}}, {4097, {4097}}, {B8 - 1, {B8 - 1}}, {B8, {B8, 0}}, {B8 + 1, {B8, 1}},
        {20 * MiB, {B8, B8, 4 * MiB}}};
    // Checked on the ext4 and exFAT volumes.
    for (const Mount* m : {&volumes->ssd, &volumes->card}) {
        for (const auto& [size, expected] : blocks) {
            const std::string path = m->dir() + "/" + file_name(size);
            std::string content;
            EXPECT_EQ(reader_lengths(path, &content), expected) << path;
            EXPECT_TRUE(content == random_bytes(size, static_cast<std::uint32_t>(size) + 1)) << path;
        }
    }
}

// ---- Refusals and errors ----------------------------------------------------

TEST(HashFile, RefusesWhatIsNotARegularFileWithoutHanging) {
    TempDir tmp;
    // A FIFO with no writer could block an open for reading, which is why each call below is
    // bounded to 5 s.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ::mkdir((tmp / "folder").c_str(), 0700);
    const std::string sock = tmp / "sock";
    // Binding creates a socket file at the path, so the path exists but is neither a regular file
    // nor openable like one.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Row {
        std::string path;
        std::string error;
    };
    // Directories and devices are refused by type; the socket, the missing path and the path with
    // an embedded NUL (its length of 8 keeps the NUL) report the system's error text.
    const Row rows[] = {
        {tmp / "fifo", "not a regular file"},
        {tmp / "folder", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {sock, "No such device or address"},
        {tmp / "missing", "No such file or directory"},
        {std::string("/tmp/a\0b", 8), "Invalid argument"},
    };
    for (const auto& row : rows) {
        for (ReadMode mode : {ReadMode::direct, ReadMode::plain}) {
            // The result is shared with the worker, so a worker abandoned after a timeout still
            // writes into live storage.
            auto result = std::make_shared<std::expected<FileDigest, std::string>>();
            const bool finished = finishes_within(5s, [result, path = row.path, mode] {
                *result = hash_file(path, HashAlgo::md5, {}, mode);
            });
            ASSERT_TRUE(finished) << row.path << " hung";
            ASSERT_FALSE(*result) << row.path;
            EXPECT_EQ(result->error(), row.error) << row.path;
        }
    }
    ::close(s);
}

TEST(FillBlock, ReadErrorIsReturnedAndCardReaderForwardsIt) {
    TempDir tmp;
    // A folder opened directly: every read fails with EISDIR.
    auto make_reader = [&] {
        // A reader built by hand has the default fields apart from the descriptor, which is the
        // directory itself.
        BlockReader r;
        r.file.reset(::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC));
        return r;
    };
    BlockReader reader = make_reader();
    BlockBuffer buf;
    // The errno of the failed read is returned; the read neither counts bytes nor marks the end.
    auto n = fill_block(reader, buf.data(), block_size);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), EISDIR);
    EXPECT_EQ(reader.total, 0u);
    EXPECT_FALSE(reader.eof);

    auto [tx, rx] = make_channel<BlockMessage>(2);
    std::thread t(card_reader, make_reader(), std::move(tx), nullptr);
    // The error arrives as a single message carrying the same errno.
    auto msg = rx.recv_for(5s);
    ASSERT_TRUE(msg);
    ASSERT_FALSE(*msg);
    EXPECT_EQ(msg->error(), EISDIR);
    // After the error the channel is closed, so the error is the last message sent.
    EXPECT_EQ(rx.recv_for(5s).error(), RecvError::closed);
    t.join();
}

TEST(FillBlock, EndOfFileIsSticky) {
    TempDir tmp;
    write_file(tmp / "f", std::string(8192, 'x'));
    auto reader = open_block_reader(tmp / "f");
    ASSERT_TRUE(reader);
    BlockBuffer buf;
    EXPECT_EQ(*fill_block(*reader, buf.data(), 8192), 8192u);  // exactly full: not yet at the end
    EXPECT_FALSE(reader->eof);
    // A read that returns nothing marks the end.
    EXPECT_EQ(*fill_block(*reader, buf.data(), 8192), 0u);
    EXPECT_TRUE(reader->eof);
    write_file(tmp / "f", std::string(3 * 8192, 'y'));  // grows after the end was seen
    // Once the end is marked, fill_block returns 0 without reading, so bytes written later are
    // never counted.
    EXPECT_EQ(*fill_block(*reader, buf.data(), 8192), 0u);
    EXPECT_EQ(reader->total, 8192u);
}

// ---- Card reader hand-off ---------------------------------------------------

namespace {

// The first line of a descriptor's fdinfo entry is "pos:" followed by its file offset; key takes
// "pos:", and 0 comes back if the entry cannot be read.
std::uint64_t fd_position(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::uint64_t pos = 0;
    in >> key >> pos;
    return pos;
}

}  // namespace

TEST(CardReader, ReadsNoFurtherAheadThanTheChannelAndStopsWhenAbandoned) {
    TempDir tmp;
    write_file(tmp / "long", random_bytes(48 * MiB, 3));
    auto reader = open_block_reader(tmp / "long");
    ASSERT_TRUE(reader);
    const int fd = reader->file.get();
    // A pool is passed in, so the buffers of blocks released below can be counted afterwards.
    auto pool = std::make_shared<BlockPool>();
    auto [tx, rx] = make_channel<BlockMessage>(2);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([r = std::move(*reader), tx = std::move(tx), pool, ended]() mutable {
        card_reader(std::move(r), std::move(tx), pool);
        ended->store(true);
    });

    // Two blocks wait in the channel and a third is filled, then the reader waits.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (fd_position(fd) < 3 * B8 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    // The extra wait shows the reader has stopped at 24 MiB rather than merely passing it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fd_position(fd), 3 * B8);
    // The reader is still blocked sending its third block.
    EXPECT_FALSE(ended->load());

    // Each block taken lets exactly one more be read.
    auto first = rx.recv_for(5s);
    ASSERT_TRUE(first && *first);
    // Taking one block frees a place in the channel, so exactly one more 8 MiB block is read,
    // reaching 32 MiB.
    while (fd_position(fd) < 4 * B8 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fd_position(fd), 4 * B8);

    // The receiver goes away: the reader's waiting send fails and it ends.
    rx.close();
    t.join();
    EXPECT_TRUE(ended->load());
    // Released blocks went back to the pool for the next file.
    first->value().reset();
    EXPECT_GE(pool->idle(), 3u);
}

TEST(CardReader, ReusesPooledBuffersAcrossBlocks) {
    TempDir tmp;
    // Six full blocks and one of 5 bytes make seven blocks.
    write_file(tmp / "long", random_bytes(6 * B8 + 5, 4));
    // The argument is the number of idle buffers the pool keeps, as the BlockPool test below shows
    // with 2.
    auto pool = std::make_shared<BlockPool>(4);
    std::set<const std::byte*> buffers;
    auto reader = open_block_reader(tmp / "long");
    ASSERT_TRUE(reader);
    auto [tx, rx] = make_channel<BlockMessage>(2);
    std::thread t(card_reader, std::move(*reader), std::move(tx), pool);
    std::uint64_t total = 0;
    while (auto msg = rx.recv()) {
        ASSERT_TRUE(*msg);
        // Distinct buffer addresses show how many buffers were used across the seven blocks.
        buffers.insert((**msg)->buf());
        total += (**msg)->len();
    }
    t.join();
    EXPECT_EQ(total, 6 * B8 + 5);
    // Seven blocks, at most four buffers alive at once (two queued, one being
    // filled, one held here).
    EXPECT_LE(buffers.size(), 4u);
    EXPECT_GE(pool->idle(), 1u);
    EXPECT_LE(pool->idle(), 4u);
}

TEST(BlockPool, ReservationsKeepMoreIdleBuffersWhileTheyLive) {
    auto pool = std::make_shared<BlockPool>(2);
    // Takes n buffers at once, so the pool has to hand out fresh ones, then returns them all so
    // only the kept number stays idle.
    auto give_back = [&](std::size_t n) {
        std::vector<BlockBuffer> bufs;
        for (std::size_t i = 0; i < n; ++i) bufs.push_back(pool->take());
        for (auto& b : bufs) pool->give_back(std::move(b));
    };
    // Six returned, two kept: the cap set at construction.
    give_back(6);
    EXPECT_EQ(pool->idle(), 2u);
    {
        // A live reservation of 3 raises the number kept idle from 2 to 5.
        auto three = pool->reserve(3);
        {
            auto one = pool->reserve(1);
            // With reservations of 3 and 1 alive, 2 + 3 + 1 = 6 of the 8 returned buffers stay
            // idle.
            give_back(8);
            EXPECT_EQ(pool->idle(), 6u);
        }
        // Ending the reservation of 1 drops the cap to 5 and frees one idle buffer.
        EXPECT_EQ(pool->idle(), 5u);  // the surplus goes with the reservation
        // Moving a reservation keeps it counted once, so nothing is freed or added.
        auto moved = std::move(three);
        EXPECT_EQ(pool->idle(), 5u);
    }
    // With no reservation left, the idle buffers drop back to the pool's own cap of 2.
    EXPECT_EQ(pool->idle(), 2u);
    // A reservation may outlive every other holder of its pool.
    BlockPool::Reservation last = std::make_shared<BlockPool>(0)->reserve(2);
}

// ---- Hashing a file -------------------------------------------------------------

namespace {

// The read position of this process's open descriptor of `path`, if any.
std::optional<std::uint64_t> open_position(const std::string& path) {
    // Each entry under /proc/self/fd is a link to what the descriptor has open; links that cannot
    // be read give an empty path and never match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Compared as text, so the path must be spelled as the link shows it; the first match
        // wins.
        if (std::filesystem::read_symlink(entry.path(), ec) == path)
            return fd_position(std::stoi(entry.path().filename().string()));
    }
    return std::nullopt;
}

}  // namespace

TEST(HashFileReading, ReadsAheadWhileHashingAndLeavesTheFileClosed) {
    TempDir tmp;
    const std::string path = tmp / "long";
    const std::string data = random_bytes(48 * MiB, 5);
    write_file(path, data);
    std::vector<std::uint64_t> seen;
    std::optional<std::uint64_t> during_first;
    auto got = hash_file(path, HashAlgo::xxh64, [&](std::uint64_t n) {
        if (seen.empty()) {
            // While the first block is being hashed, a reader fills the
            // channel's one place and a further block, and then waits.
            const auto limit = std::chrono::steady_clock::now() + 10s;
            while (open_position(path).value_or(0) < 3 * B8 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(5ms);
            // A further pause shows the reader has stopped at 24 MiB rather than merely reaching
            // it on its way.
            std::this_thread::sleep_for(100ms);
            during_first = open_position(path);
        }
        seen.push_back(n);
    });
    ASSERT_TRUE(got) << got.error();
    // That is one block being hashed, one in the channel and one filled: 3 × 8 MiB = 24 MiB.
    EXPECT_EQ(during_first, 3 * B8);
    // 48 MiB is six full blocks; the trailing zero-length block gives no call.
    EXPECT_EQ(seen, std::vector<std::uint64_t>(6, B8));
    EXPECT_EQ(got->bytes, 48 * MiB);
    EXPECT_EQ(got->hex, reference_digest("xxh64", path));
    // Once hash_file returns, this process has no descriptor on the file left open.
    EXPECT_EQ(open_position(path), std::nullopt);
}

TEST(HashFileReading, ReusesPooledBuffersFromFileToFile) {
    TempDir tmp;
    write_file(tmp / "small", random_bytes(5000, 8));
    write_file(tmp / "long", random_bytes(2 * B8 + 3, 9));
    // Every buffer taken goes back to the shared pool, whatever the file.
    for (const char* name : {"small", "long", "small", "long"}) {
        auto got = hash_file(tmp / name, HashAlgo::md5);
        ASSERT_TRUE(got) << got.error();
        EXPECT_GE(hashing_pool()->idle(), 1u) << name;
        EXPECT_LE(hashing_pool()->idle(), 3u) << name;
    }
    // A small file takes one idle buffer and gives it back.
    const std::size_t idle = hashing_pool()->idle();
    ASSERT_TRUE(hash_file(tmp / "small", HashAlgo::xxh3));
    EXPECT_EQ(hashing_pool()->idle(), idle);
}
