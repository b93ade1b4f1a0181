#include "cli/OrderedRun.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bmpdpi::cli {

namespace {

// Draws and clears the progress line on standard error.
class ProgressBar {
  public:
    ProgressBar(const ProgressDisplay& display, std::size_t items)
        : display_(display), total_(std::max<std::uint64_t>(display.totalWork, 1)), items_(items) {}

    void Draw(std::uint64_t done, std::size_t itemsDone) {
        std::ostream* err = display_.err;
        if (!display_.enabled || err == nullptr || !*err ||
            std::chrono::steady_clock::now() - start_ < display_.delay) {
            return;
        }
        const std::uint64_t shown = std::min(done, total_);
        const auto filled = static_cast<int>(shown * kProgressBarWidth / total_);
        const auto percent = static_cast<int>(shown * 100 / total_);
        *err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kProgressBarWidth - filled), '.') << "] "
             << percent << "%  " << itemsDone << "/" << items_ << " files" << std::flush;
        visible_ = true;
    }

    void Clear() {
        if (visible_) {
            *display_.err << "\r\x1b[K" << std::flush;
            visible_ = false;
        }
    }

  private:
    const ProgressDisplay& display_;
    std::uint64_t total_;
    std::size_t items_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool visible_ = false;
};

// Joins every thread started, also when starting one more throws.
struct Joiner {
    std::vector<std::thread> threads;
    Joiner() = default;
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;
    ~Joiner() {
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

}  // namespace

void ProgressCounter::MoveTo(std::uint64_t done) {
    if (done > reported_) {
        total_ += done - reported_;
        reported_ = done;
    }
}

void RunInOrder(std::size_t count, unsigned workers, const ProgressDisplay& display,
                const std::function<void(std::size_t, ProgressCounter&)>& work,
                const std::function<void(std::size_t, std::size_t)>& deliver) {
    if (count == 1 && !display.enabled) {
        // One item and no bar to draw: a thread of its own would add only its start (a stack, a
        // malloc arena and the wait to be scheduled: about 3 ms of an 8 ms `info` on a busy
        // machine, as much as a flush of an in-place patch).
        std::atomic<std::uint64_t> unused{0};
        ProgressCounter progress(unused);
        work(0, progress);
        deliver(0, 1);
        return;
    }
    std::vector<bool> finished(count, false);
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> workDone{0};
    auto worker = [&] {
        for (std::size_t index = next++; index < count; index = next++) {
            ProgressCounter progress(workDone);
            work(index, progress);
            {
                const std::lock_guard lock(mutex);
                finished[index] = true;
            }
            changed.notify_one();
        }
    };
    ProgressBar bar(display, count);
    {
        Joiner joiner;
        for (unsigned started = 0; started < std::max(workers, 1u) && started < count; ++started) {
            joiner.threads.emplace_back(worker);
        }
        std::size_t delivered = 0;
        while (delivered < count) {
            std::size_t end = delivered;
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::milliseconds(kProgressRefreshMilliseconds),
                                 [&] { return finished[delivered]; });
                while (end < count && finished[end]) {
                    ++end;
                }
            }
            if (end > delivered) {
                bar.Clear();
                deliver(delivered, end);
                delivered = end;
            }
            bar.Draw(workDone.load(), delivered);
        }
    }
    bar.Clear();
}

}  // namespace bmpdpi::cli
