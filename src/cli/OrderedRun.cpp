#include "cli/OrderedRun.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bmpdpi::cli {

namespace {

// Draws and clears the progress line on standard error.
class ProgressBar {
  public:
    explicit ProgressBar(const ProgressDisplay& display) : display_(display) {}

    // Until every item is known (the walk has ended), the bar shows only the count so far.
    void Draw(std::uint64_t done, std::uint64_t total, std::size_t itemsDone, std::size_t items,
              bool allKnown) {
        std::ostream* err = display_.err;
        if (!display_.enabled || err == nullptr || !*err ||
            std::chrono::steady_clock::now() - start_ < display_.delay) {
            return;
        }
        total = std::max<std::uint64_t>(total, 1);
        const std::uint64_t shown = allKnown ? std::min(done, total) : 0;
        const auto filled = static_cast<int>(shown * kProgressBarWidth / total);
        *err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kProgressBarWidth - filled), '.') << "] ";
        if (allKnown) {
            *err << shown * 100 / total << "%  " << itemsDone << "/" << items << " files";
        } else {
            *err << itemsDone << "/" << items << "+ files";
        }
        *err << std::flush;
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
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool visible_ = false;
};

// Done items are delivered in runs of this many (or all that are left, or whatever is done
// when the progress bar is redrawn): the calling thread then wakes once per run, not per item,
// which on small files cost as much as a file's copy.
constexpr std::size_t kDeliveryRun = 64;

// The items waiting for a worker, which slots are done, and what the calling thread waits for.
struct SharedState {
    std::mutex mutex;
    std::condition_variable workWaiting;
    std::condition_variable itemsDone;
    std::deque<std::size_t> waiting;  // sequence numbers
    std::vector<char> finished;       // by slot
    std::size_t finishedCount = 0;
    std::size_t given = 0;
    std::size_t delivered = 0;
    bool allGiven = false;
    bool closing = false;

    // Whether the calling thread has a run to deliver; under the mutex.
    bool RunReady() const {
        return delivered < given && finished[delivered % finished.size()] != 0 &&
               (finishedCount - delivered >= kDeliveryRun || (allGiven && finishedCount == given));
    }
};

// The worker threads: started one at a time as items come; on leaving, they finish what is
// waiting and are joined, also when the caller's thread leaves by an exception.
class Workers {
  public:
    Workers(SharedState& state, unsigned most, std::function<void()> body)
        : state_(state), most_(std::max(most, 1u)), body_(std::move(body)) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        {
            const std::lock_guard lock(state_.mutex);
            state_.closing = true;
        }
        state_.workWaiting.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    void StartFor(std::size_t items) {
        while (threads_.size() < most_ && threads_.size() < items) {
            threads_.emplace_back(body_);
        }
    }

  private:
    SharedState& state_;
    std::size_t most_;
    std::function<void()> body_;
    std::vector<std::thread> threads_;
};

// A worker thread's loop: takes the waiting items in order and works on each, until the run is
// closing and none is left.
void WorkOnWaiting(SharedState& state, const OrderedWork& items,
                   std::atomic<std::uint64_t>& workDone) {
    const std::size_t slotCount = state.finished.size();
    while (true) {
        std::size_t sequence = 0;
        {
            std::unique_lock lock(state.mutex);
            state.workWaiting.wait(lock, [&] { return state.closing || !state.waiting.empty(); });
            if (state.waiting.empty()) {
                return;
            }
            sequence = state.waiting.front();
            state.waiting.pop_front();
        }
        ProgressCounter progress(workDone);
        items.work(sequence % slotCount, progress);
        bool ready = false;
        {
            const std::lock_guard lock(state.mutex);
            state.finished[sequence % slotCount] = 1;
            ++state.finishedCount;
            ready = state.RunReady();
        }
        if (ready) {
            state.itemsDone.notify_one();
        }
    }
}

// One item and no bar to draw: worked on in the calling thread, as a thread of its own would add
// only its start (a stack, a malloc arena and the wait to be scheduled: about 3 ms of an 8 ms
// `info` on a busy machine, as much as a flush of an in-place patch). Returns the items held.
std::size_t RunAlone(const OrderedWork& items, std::atomic<std::uint64_t>& workDone) {
    ProgressCounter progress(workDone);
    items.work(0, progress);
    items.deliver(0);
    if (items.delivered) {
        items.delivered();
    }
    return 1;
}

}  // namespace

void ProgressCounter::MoveTo(std::uint64_t done) {
    if (done > reported_) {
        total_ += done - reported_;
        reported_ = done;
    }
}

std::size_t RunInOrder(std::size_t slots, unsigned workers, const ProgressDisplay& display,
                       const OrderedWork& items) {
    const std::size_t slotCount = std::max<std::size_t>(slots, 1);
    SharedState state;
    state.finished.assign(slotCount, 0);
    std::atomic<std::uint64_t> workDone{0};
    const auto worker = [&] { WorkOnWaiting(state, items, workDone); };
    ProgressBar bar(display);
    std::uint64_t knownWork = 0;
    std::size_t given = 0;
    std::size_t delivered = 0;
    std::size_t mostHeld = 0;
    bool allGiven = false;
    {
        Workers threads(state, workers, worker);
        while (true) {
            while (!allGiven && given - delivered < slotCount) {
                // A batch is made ready, then handed over at once: waking a worker for each
                // file cost more than checking a small one.
                const std::size_t first = given;
                const std::size_t batchEnd = std::min(delivered + slotCount, first + kDeliveryRun);
                for (; given < batchEnd; ++given) {
                    const auto share = items.next(given % slotCount);
                    if (!share) {
                        allGiven = true;
                        break;
                    }
                    knownWork += *share;
                }
                if (allGiven && given == 1 && !display.enabled) {
                    return RunAlone(items, workDone);
                }
                {
                    const std::lock_guard lock(state.mutex);
                    for (std::size_t sequence = first; sequence < given; ++sequence) {
                        state.finished[sequence % slotCount] = 0;
                        state.waiting.push_back(sequence);
                    }
                    state.given = given;
                    state.allGiven = allGiven;
                }
                mostHeld = std::max(mostHeld, given - delivered);
                threads.StartFor(given - delivered);
                state.workWaiting.notify_all();
            }
            if (allGiven && delivered == given) {
                break;
            }
            std::size_t end = delivered;
            {
                std::unique_lock lock(state.mutex);
                state.itemsDone.wait_for(lock,
                                         std::chrono::milliseconds(kProgressRefreshMilliseconds),
                                         [&] { return state.RunReady(); });
                while (end < given && state.finished[end % slotCount] != 0) {
                    ++end;
                }
            }
            if (end > delivered) {
                bar.Clear();
                for (; delivered < end; ++delivered) {
                    items.deliver(delivered % slotCount);
                }
                if (items.delivered) {
                    items.delivered();
                }
                const std::lock_guard lock(state.mutex);
                state.delivered = delivered;
            }
            bar.Draw(workDone.load(), knownWork, delivered, given, allGiven);
        }
    }
    bar.Clear();
    return mostHeld;
}

}  // namespace bmpdpi::cli
