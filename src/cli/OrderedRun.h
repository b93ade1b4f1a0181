#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

namespace bmpdpi::cli {

// Progress is shown only when the work is long: when it has not finished after this long.
constexpr int kProgressDelayMilliseconds = 700;
constexpr int kProgressRefreshMilliseconds = 100;
constexpr int kProgressBarWidth = 30;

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
    std::uint64_t totalWork = 1;  // what the items' counters reach together
};

// Runs work(index, progress) for every index below count on `workers` threads (at least one),
// and calls deliver(first, end) on the calling thread for the indices from first to end, in
// order, as soon as they and every index before them are done; whatever work wrote for an index
// is visible to deliver. Between deliveries the progress bar is drawn, and cleared before each.
// A single item with the bar off is worked on in the calling thread.
void RunInOrder(std::size_t count, unsigned workers, const ProgressDisplay& display,
                const std::function<void(std::size_t, ProgressCounter&)>& work,
                const std::function<void(std::size_t, std::size_t)>& deliver);

}  // namespace bmpdpi::cli
