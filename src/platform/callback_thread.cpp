/*
 * Passes calls from posting threads to one worker through a queue; a single mutex guards both the
 * queue and the stop flag.
 */
#include "platform/callback_thread.h"

#include <utility>

#include "platform/threads.h"

namespace halvenor::platform {

CallbackThread::CallbackThread(std::string thread_name) : thread_name_(std::move(thread_name)) {}

CallbackThread::~CallbackThread() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // Joined with the mutex released, because serve() needs it to see the stop flag and return.
  if (thread_.joinable()) {
    thread_.join();
  }
}

void CallbackThread::post(std::function<void()> call) {
  std::lock_guard guard(mutex_);
  if (stopping_) {
    return;
  }
  queue_.push_back(std::move(call));
  // Checked under the mutex, so two simultaneous first posts cannot both start a thread.
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { serve(); });
  }
  changed_.notify_all();
}

void CallbackThread::serve() {
  set_current_thread_name(thread_name_);
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock guard(mutex_);
      changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the mutex, so a call may itself post another.
    try {
      call();
    } catch (...) {
      // A handler's failure is its own; the icon's next choice is still served.
    }
  }
}

}  // namespace halvenor::platform
