#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

namespace bmpdpi::cli {

// Progress is shown only when the work is long: when it has not finished after this long.
constexpr int kProgressDelayMilliseconds = 700;
constexpr int kProgressRefreshMilliseconds = 100;
constexpr int kProgressBarWidth = 30;

// The most files a run holds at once, whatever their number: taken from the walk and planned,
// being worked on, or done and waiting for the files before them to be reported. Enough to keep
// every worker busy (kMaxJobs of them) while one slow file holds the reports back.
constexpr std::size_t kMaxFilesInFlight = 1024;

// Adds one item's progress to the total, in deltas, so that the bar can show all workers at once.
class ProgressCounter {
  public:
    explicit ProgressCounter(std::atomic<std::uint64_t>& total) : total_(total) {}
    void MoveTo(std::uint64_t done);

  private:
    std::atomic<std::uint64_t>& total_;
    std::uint64_t reported_ = 0;
};

// Where and whether the progress bar is drawn.
struct ProgressDisplay {
    std::ostream* err = nullptr;
    bool enabled = false;  // on a terminal, and not --quiet
    std::chrono::milliseconds delay{kProgressDelayMilliseconds};
};

// What a run in order does with its items, which live in `slots` places that the caller owns
// (an item's slot is free again once it has been delivered).
struct OrderedWork {
    // Puts the next item into slot and returns its share of the progress bar's work (what its
    // ProgressCounter reaches), or nothing when no item is left. Called on the calling thread.
    std::function<std::optional<std::uint64_t>(std::size_t slot)> next;
    // Works on the item in slot, on one of the worker threads.
    std::function<void(std::size_t slot, ProgressCounter&)> work;
    // Called on the calling thread for each item in the order next gave them, as soon as it and
    // every item before it are done; whatever work wrote into the slot is visible to it.
    std::function<void(std::size_t slot)> deliver;
    // Called, when set, after each run of deliveries (to flush what they wrote).
    std::function<void()> delivered;
};

// Runs every item that next gives through work on at most `workers` threads (at least one,
// started as items come), holding at most `slots` items at once, and delivers each in order.
// Between deliveries the progress bar is drawn, and cleared before each. A single item with the
// bar off is worked on in the calling thread. Returns the most items that were held at once.
std::size_t RunInOrder(std::size_t slots, unsigned workers, const ProgressDisplay& display,
                       const OrderedWork& items);

}  // namespace bmpdpi::cli
