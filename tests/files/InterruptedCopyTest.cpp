// Copies interrupted by signals, each in a child process that dies of it (a death test), with
// the signal clean-up the command installs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FilesTestSupport.h"
#include "files/PlannedCopy.h"
#include "files/TemporaryNames.h"
#include "stores/core/Plan.h"

namespace bmpdpi::files {
namespace {

using test::PatternBytes;
using test::ReadFileBytes;
using test::TempFolder;

class InterruptedCopyTest : public testing::Test {
  protected:
    // The default style of death test forks: the child sees this test's folder. Its threads
    // are started after the fork.
    TempFolder folder_;
    const std::vector<std::uint8_t> source_ = PatternBytes(1 << 20);
    const std::vector<std::uint8_t> old_ = std::vector<std::uint8_t>(1000, 0x77);

    static stores::Plan SomePlan() {
        stores::Plan plan;
        plan.Replace(38, std::vector<std::uint8_t>(8, 0x42));
        return plan;
    }
};

TEST_F(InterruptedCopyTest, AKillInTheMiddleOfACopyLeavesNoFileBehind) {
    const std::string input = folder_.Write("in.bmp", source_);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a file" : "a new file");
        if (existing) {
            folder_.Write("out.bmp", old_);
        }
        const std::vector<std::string> before = folder_.Names();
        EXPECT_EXIT(
            {
                CopyOptions options;
                options.chunkBytes = 65536;
                options.onProgress = [](std::uint64_t written) {
                    if (written > 300000) {
                        ::raise(SIGKILL);
                    }
                };
                WritePlannedCopy(SourceFile(input), folder_.Path("out.bmp"), SomePlan(), options);
            },
            testing::KilledBySignal(SIGKILL), "");
        EXPECT_EQ(folder_.Names(), before);
        if (existing) {
            EXPECT_EQ(ReadFileBytes(folder_.Path("out.bmp")), old_);
        }
    }
}

// The signal is sent the moment the temporary name exists, while the copy's thread still has
// every signal blocked: it is handled on the child's main thread, which must wait until the name
// is recorded as existing and then remove it; on the only thread, as soon as the copy unblocks
// signals.
TEST_F(InterruptedCopyTest, ASignalRightAfterTheTemporaryNameExistsLeavesNoFileBehind) {
    const std::string input = folder_.Write("in.bmp", source_);
    struct Case {
        const char* what;
        bool unnamed;
        bool existing;
        bool onAnotherThread;
    };
    const Case cases[] = {
        {"named, a new file, the copy on a worker thread", false, false, true},
        {"named, a new file, the copy on the only thread", false, false, false},
        {"named, replacing a file", false, true, true},
        {"unnamed, named just before it replaces a file", true, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        if (test.existing) {
            folder_.Write("out.bmp", old_);
        }
        const std::vector<std::string> before = folder_.Names();
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            EXPECT_EXIT(
                {
                    InstallSignalCleanUp();
                    CopyOptions options;
                    options.unnamedTemporaryFile = test.unnamed;
                    options.onStep = [&](CopyStep step) {
                        if (step == CopyStep::kTemporaryNameCreated) {
                            ::kill(::getpid(), signalNumber);
                            // Until the handler runs on the main thread, so that it runs while
                            // the name is being made; on the only thread it waits for the
                            // signals to be unblocked.
                            while (test.onAnotherThread && !TemporaryNamesStopped()) {
                            }
                        }
                    };
                    const auto copy = [&] {
                        try {
                            WritePlannedCopy(SourceFile(input), folder_.Path("out.bmp"), SomePlan(),
                                             options);
                        } catch (const std::exception&) {
                            // The clean-up removed the name first: the copy fails, as a
                            // command's file would, while the process ends.
                        }
                    };
                    if (test.onAnotherThread) {
                        std::thread(copy).join();
                    } else {
                        copy();
                    }
                    // Not reached: the signal is handled at the latest when the copy unblocks it.
                    std::exit(0);
                },
                testing::KilledBySignal(signalNumber), "");
            // The copy's rename may win the race with the clean-up: then the target is the
            // whole copy, else what it was. Never is a temporary name left.
            std::vector<std::string> names = folder_.Names();
            if (!test.existing && names.size() == before.size() + 1) {
                EXPECT_EQ(ReadFileBytes(folder_.Path("out.bmp")),
                          stores::ApplyPlan(source_, SomePlan()));
                std::filesystem::remove(folder_.Path("out.bmp"));
                names = folder_.Names();
            }
            EXPECT_EQ(names, before);
            if (test.existing) {
                const std::vector<std::uint8_t> target = ReadFileBytes(folder_.Path("out.bmp"));
                EXPECT_TRUE(target == old_ || target == stores::ApplyPlan(source_, SomePlan()));
                folder_.Write("out.bmp", old_);
            }
        }
    }
}

// Workers go on making temporary files while the signal is handled on one of them: none may
// make a name that the clean-up does not see.
TEST_F(InterruptedCopyTest, ASignalWhileManyWorkersCopyLeavesNoTemporaryFile) {
    const std::vector<std::uint8_t> small = PatternBytes(20000);
    const std::string input = folder_.Write("in.bmp", small);
    constexpr int kWorkers = 8;
    EXPECT_EXIT(
        {
            InstallSignalCleanUp();
            std::atomic<int> copiesDone{0};
            std::vector<std::thread> workers;
            for (int worker = 0; worker < kWorkers; ++worker) {
                workers.emplace_back([&, worker] {
                    CopyOptions options;
                    options.unnamedTemporaryFile = false;
                    for (int round = 0;; ++round) {
                        const std::string target = folder_.Path("out-" + std::to_string(worker) +
                                                                "-" + std::to_string(round % 4));
                        try {
                            WritePlannedCopy(SourceFile(input), target, SomePlan(), options);
                        } catch (const std::exception&) {
                            // Refused once the clean-up has begun; the process is ending.
                        }
                        if (++copiesDone == kWorkers * 20) {
                            ::raise(SIGTERM);
                        }
                    }
                });
            }
            for (std::thread& thread : workers) {
                thread.join();
            }
        },
        testing::KilledBySignal(SIGTERM), "");
    for (const std::string& name : folder_.Names()) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

}  // namespace
}  // namespace bmpdpi::files
