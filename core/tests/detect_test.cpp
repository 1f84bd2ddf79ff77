/*
 * Checks detect_card, which looks at the entries of a folder and returns the kind of card it
 * holds, or nothing. Each case builds a fresh root from a list of names through make_root and
 * compares the answer. Some cases match more than one rule, and their expected answers show which
 * rule wins. Separate tests pin the entry count above which loose clips no longer count, and show
 * that a root that cannot be read gives no answer.
 */
#include "detect.h"

#include <filesystem>

#include "testkit.h"

namespace vq {
namespace {

// Entries ending in '/' are folders, others small files.
void make_root(const std::string& root, const std::vector<std::string>& entries) {
    // The root is made even for an empty list, so the {} case checks a readable empty folder and
    // not a missing one.
    std::filesystem::create_directories(root);
    for (const auto& e : entries) {
        // A trailing slash makes the entry a folder, with every level made. A name without it
        // becomes a one-byte file, so "PRIVATE/M4ROOT" and "DCIM" test a file where a folder is
        // expected.
        if (e.ends_with('/')) {
            std::filesystem::create_directories(root + "/" + e);
        } else {
            test::write_file(root + "/" + e, "x");
        }
    }
}

TEST(DetectCard, RulesInOrder) {
    struct Case {
        std::vector<std::string> entries;
        std::optional<std::string> kind;
    };
    const std::vector<Case> cases = {
        {{"XDROOT/", "PRIVATE/"}, "Sony"},
        {{"PRIVATE/M4ROOT/"}, "Sony"},
        {{"PRIVATE/M4ROOT"}, "Sony"},     // any kind of entry
        {{"PRIVATE/"}, std::nullopt},      // no M4ROOT inside, nothing else
        {{"PRIVATE/", "clip.mov"}, "Camera"},
        {{"CONTENTS/"}, "Canon"},
        {{"crm/"}, "Canon"},
        {{"A001_C001.RDM/"}, "RED"},
        {{"A001R1AB/"}, "ARRI"},
        {{"a001r1ab/"}, "ARRI"},           // names are upper-cased first
        {{"A001R1/"}, std::nullopt},       // one character after the R
        {{"A001R1ABCD/"}, std::nullopt},   // five characters after the R
        {{"A001R1ABC/"}, "ARRI"},
        {{"clip.braw"}, "Blackmagic"},
        {{"DCIM/100GOPRO/"}, "GoPro"},
        {{"dcim/100gopro/"}, "GoPro"},     // listed by its own name
        {{"DCIM/100MEDIA/"}, "DJI"},
        {{"DCIM/DJI_001/"}, "DJI"},
        {{"DCIM/100MEDIA/", "DCIM/101GOPRO/"}, "GoPro"},
        {{"DCIM/100CANON/"}, "Camera"},
        {{"DCIM/"}, "Camera"},
        {{"DCIM"}, "Camera"},              // a file: unreadable counts as empty
        {{"DCIM/", "take1.wav", "SOUND/"}, "Camera"},  // DCIM decides alone
        {{"XDROOT/", "DCIM/100GOPRO/"}, "Sony"},
        {{"take1.WAV"}, "Sound"},
        {{"SOUND/"}, "Sound"},
        {{"SOUND_01/"}, "Sound"},
        {{"sound_01.txt"}, "Sound"},
        {{"SOUNDS/"}, std::nullopt},
        {{"C0001.MP4"}, "Camera"},
        {{"clip.mxf"}, "Camera"},
        {{"notes.txt"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets its own temporary folder so entries from earlier cases cannot change the
        // answer.
        test::TempDir dir;
        make_root(dir / "root", c.entries);
        std::string what;
        // The entry list goes into the failure message, since one test runs every case.
        for (const auto& e : c.entries) what += e + " ";
        EXPECT_EQ(detect_card(dir / "root"), c.kind) << what;
    }
}

TEST(DetectCard, CameraOnlyBelow400Entries) {
    // With clip.mov, 398 others make 399 entries and the clip still names a kind; 399 others make
    // 400 entries and the same clip gives nothing.
    for (int others : {398, 399}) {
        test::TempDir dir;
        std::vector<std::string> entries = {"clip.mov"};
        for (int i = 0; i < others; ++i) entries.push_back("f" + std::to_string(i) + ".bin");
        make_root(dir / "root", entries);
        // want stays empty for the 400-entry case.
        std::optional<std::string> want;
        if (others == 398) want = "Camera";
        EXPECT_EQ(detect_card(dir / "root"), want) << others + 1 << " entries";
    }
}

TEST(DetectCard, UnreadableRootIsAbsent) {
    test::TempDir dir;
    EXPECT_EQ(detect_card(dir / "missing"), std::nullopt);
    // A regular file given as the root is treated like a missing folder: no answer, no error.
    test::write_file(dir / "file", "x");
    EXPECT_EQ(detect_card(dir / "file"), std::nullopt);
}

}  // namespace
}  // namespace vq
