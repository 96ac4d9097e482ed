// The memory of saves written over in place: the blocks of one save's content serve the next save of any thread, up
// to a bound for the process; a save that finds them taken makes blocks of its own for that save.
#include "morvane/core/InPlaceFile.hpp"
#include "morvane/core/Interrupt.hpp"
#include "morvane/core/Message.hpp"
#include "tests/support/AllocationWatch.hpp"
#include "tests/support/DataTestSupport.hpp"
#include "tests/support/FullDisk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane;
using namespace datatest;
namespace fs = std::filesystem;

namespace {

// Blocks of the content in memory, as the allocation watch counts them.
constexpr std::size_t kBlock = std::size_t{1} << 16;

// Blocks asked for and given back while `run` runs.
std::string blocksOf(const std::function<void()>& run) {
    const std::size_t counted = allocationwatch::counted.load(), released = allocationwatch::released.load();
    run();
    return std::to_string(allocationwatch::counted.load() - counted) + " made, " +
           std::to_string(allocationwatch::released.load() - released) + " freed";
}

// Files in `dir` that the child saves in place: the directory is one it may not write, as the second user where it
// runs as root. Empty, or why this cannot be had here.
std::string saveInPlaceFrom(const std::string& dir, const std::vector<std::string>& files) {
    if (::geteuid() == 0) {
        for (const std::string& file : files)
            if (::chmod(file.c_str(), 0666) != 0)
                return notAllowed + "cannot share " + file;
        return becomeSecondUser() ? std::string() : notAllowed + "no second user";
    }
    return ::chmod(dir.c_str(), 0555) == 0 && ::access(dir.c_str(), W_OK) != 0
               ? std::string()
               : notAllowed + "permission bits are not enforced for this user";
}

class SaveMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = top.file("d");
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(top.str().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }

    TempDir top;
    std::string dir;
};

// The save made inside another save's wait for its turn, as a signal handler run by the interrupt check would make
// it, and the descriptor whose lock holds that turn, given back once the inner save is done.
const Message* innerMessage = nullptr;
std::string innerFile;
std::string innerBlocks;
int heldTurn = -1;

} // namespace

TEST_F(SaveMemoryTest, SavesInPlaceOfAnyThreadShareOnePoolOfBlocksUpToABound) {
    const std::string file = dir + "/m.bin", other = dir + "/other.bin";
    // 1 MiB and 32 MiB of slots: files of 17 and 513 blocks (the count before the slots takes 8 bytes more).
    const Message small(16, Complex(1, 2));
    const Message large(21, Complex(3, 4));
    small.save(file);
    small.save(other);
    const std::string result = inChildProcess([&] {
        const std::string refused = saveInPlaceFrom(dir, {file, other});
        if (!refused.empty())
            return refused;
        allocationwatch::countFrom = kBlock;
        allocationwatch::watching = true;
        std::string lines;
        const auto onThread = [&](const std::function<void()>& run) {
            std::size_t releasedBeforeTheEnd = 0;
            std::thread([&] {
                run();
                releasedBeforeTheEnd = allocationwatch::released.load();
            }).join();
            lines += std::to_string(allocationwatch::released.load() - releasedBeforeTheEnd) +
                     " freed with the thread\n";
        };
        // The first thread's blocks stay for the process, at most 512 of them.
        onThread([&] {
            for (const Message* message : {&small, &small, &large, &large, &small})
                lines += blocksOf([&] { message->save(file); }) + "; ";
        });
        // Another thread finds them.
        onThread([&] { lines += blocksOf([&] { large.save(file); }) + "; "; });
        // A save inside another's wait for its turn finds the pool taken: it makes its own blocks and frees them.
        heldTurn = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock turn {};
        turn.l_type = F_WRLCK;
        turn.l_whence = SEEK_SET;
        turn.l_start = detail::kInPlaceTurnByte;
        turn.l_len = 1;
        if (heldTurn < 0 || ::fcntl(heldTurn, F_OFD_SETLK, &turn) != 0)
            return std::string("no turn to hold");
        innerMessage = &small;
        innerFile = other;
        setInterruptCheck([] {
            if (heldTurn < 0)
                return;
            innerBlocks = blocksOf([] { innerMessage->save(innerFile); });
            ::close(std::exchange(heldTurn, -1));
        });
        onThread([&] { lines += blocksOf([&] { small.save(file); }) + " with the inner save's " + innerBlocks + "; "; });
        setInterruptCheck(nullptr);
        allocationwatch::watching = false;
        Message loaded;
        loaded.load(file);
        return lines + (loaded.slots() == small.slots() ? "saved" : "not saved");
    });
    if (isNotAllowed(result))
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "17 made, 0 freed; 0 made, 0 freed; 496 made, 1 freed; 1 made, 1 freed; 0 made, 0 freed; "
                      "0 freed with the thread\n"
                      "1 made, 1 freed; 0 freed with the thread\n"
                      "17 made, 17 freed with the inner save's 17 made, 17 freed; 0 freed with the thread\n"
                      "saved");
}

TEST_F(SaveMemoryTest, ThreadsSavingInPlaceAtOnceEachLeaveTheirWholeContent) {
    // Threads take the pool from one another, or make blocks of their own while another has it.
    constexpr int threads = 4, rounds = 20;
    std::vector<std::string> files;
    std::vector<Message> messages;
    for (int t = 0; t < threads; ++t) {
        files.push_back(dir + "/m" + std::to_string(t) + ".bin");
        messages.emplace_back(10 + t, Complex(t, -t));
        Message().save(files.back());
    }
    const std::string result = inChildProcess([&] {
        const std::string refused = saveInPlaceFrom(dir, files);
        if (!refused.empty())
            return refused;
        std::vector<std::string> outcomes(threads);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                for (int round = 0; round < rounds && outcomes[t].empty(); ++round) {
                    Message loaded;
                    messages[t].save(files[t]);
                    loaded.load(files[t]);
                    if (loaded.slots() != messages[t].slots())
                        outcomes[t] = "thread " + std::to_string(t) + " round " + std::to_string(round) + " mixed";
                }
            });
        for (std::thread& thread : running)
            thread.join();
        std::string report;
        for (const std::string& outcome : outcomes)
            report += outcome;
        return report.empty() ? std::string("whole") : report;
    });
    if (isNotAllowed(result))
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "whole");
}
