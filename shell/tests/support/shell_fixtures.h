// Fixtures shared by the shell's tests on real mounted volumes:
// - `ShellVolumeTest`: a `VolumeTest` with a card (an empty tmpfs of the
//   size its test asks for, at {tmp}/CARD) and a recording host.
// - `CardAndTwoDrives`: the offload the job tests start, a camera card of
//   64 MB and two drives of 160 MB (SSD1, SSD2), all tmpfs; every job a test
//   started has ended, and the busy flag is clear, before the volumes go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "card_fixture.h"
#include "flags.h"
#include "offload_fixtures.h"
#include "recording_host.h"
#include "testkit.h"

namespace vq::test {

class ShellVolumeTest : public VolumeTest {
protected:
    explicit ShellVolumeTest(std::uint64_t card_bytes) : card_bytes_(card_bytes) {}

    void SetUp() override {
        VolumeTest::SetUp();
        if (IsSkipped()) return;
        card_ = &mount(Mount::tmpfs(tmp_ / "CARD", card_bytes_));
    }

    const Mount* card_ = nullptr;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();

private:
    std::uint64_t card_bytes_;
};

class CardAndTwoDrives : public ShellVolumeTest {
protected:
    CardAndTwoDrives() : ShellVolumeTest(64 << 20) {}

    void SetUp() override {
        ShellVolumeTest::SetUp();
        if (IsSkipped()) return;
        make_camera_card(card_->dir());
        d1_ = &mount(Mount::tmpfs(tmp_ / "SSD1", 160 << 20));
        d2_ = &mount(Mount::tmpfs(tmp_ / "SSD2", 160 << 20));
    }
    void TearDown() override {
        wait_idle();
        busy_flag.store(false);
    }

    // The page's options for an offload of the card to both drives.
    nlohmann::json offload_opts(const std::string& roll, const std::string& hash) const {
        return {{"source", card_->dir()}, {"dests", {d1_->dir(), d2_->dir()}}, {"project", "Feature"},
                {"roll", roll},          {"date", "2025-03-07"},             {"operator", nullptr},
                {"hash", hash},          {"min_copies", 2},                  {"again", nullptr},
                {"retry", nullptr}};
    }

    const Mount* d1_ = nullptr;
    const Mount* d2_ = nullptr;
};

}  // namespace vq::test
