#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvenor::platform {

// A thread that runs the calls handed to it one at a time, in the order they came, so that the
// thread which hands them over (a tray icon's message loop) never waits for one. The thread
// starts with the first call. A call that throws is ended there; the next one still runs.
// Destroying the object waits for the call that runs and drops those still queued.
class CallbackThread {
 public:
  explicit CallbackThread(std::string thread_name);
  ~CallbackThread();
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // Queues `call`; from any thread.
  void post(std::function<void()> call);

 private:
  void serve();

  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvenor::platform
