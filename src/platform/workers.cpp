#include "platform/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillon::platform {

namespace {

// Kept waiting for the next job: making a thread, and dropping it again, costs more than a small job.
constexpr std::size_t kMostWaiting = 64;
constexpr auto kWaitingTime = std::chrono::seconds(30);

class Workers {
 public:
  bool run(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this](std::move_only_function<void()> first) { work(std::move(first)); }, std::move(job)).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  void work(std::move_only_function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mutex_);
      if (waiting_ >= kMostWaiting) return;
      ++waiting_;
      wake_.wait_for(lock, kWaitingTime, [this] { return !jobs_.empty(); });
      --waiting_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t waiting_ = 0;  // threads waiting in work(); more than there are jobs handed over
};

}  // namespace

bool runOnWorker(std::move_only_function<void()> job) {
  static auto* workers = new Workers();  // never destroyed: jobs may run while the process ends
  return workers->run(std::move(job));
}

}  // namespace quillon::platform
