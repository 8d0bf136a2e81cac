/*
 * Keeps a tray icon's whole life in one state object that the facility and its icon share.
 * Creating the icon stores its setup and starts a callback thread; the icon's methods then record
 * tooltips and notifications there, while the test reads copies under the same mutex. Choosing a
 * menu item posts its handler to the callback thread and blocks until it is done. Stopping, from
 * either side, sets a flag that releases the icon's blocked loop.
 */
#include "support/fake_tray.h"

#include <future>
#include <utility>

#include "platform/callback_thread.h"

namespace halvenor::testing {

struct FakeTray::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Empty means that create() succeeds; notify_failure works the same way for notify().
  std::string failure;
  std::string notify_failure;
  std::optional<platform::TrayIconSetup> setup;
  std::string tooltip;
  std::vector<Notification> notifications;
  bool running = false;
  // Never set back to false, so a run() that begins after a stop returns at once.
  bool stopped = false;
  // Where chosen items run; made with the icon, gone with the facility.
  std::unique_ptr<platform::CallbackThread> callbacks;
};

namespace {

class FakeTrayIcon final : public platform::TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeTray::State> state) : state_(std::move(state)) {}

  void run() override {
    std::unique_lock guard(state_->mutex);
    state_->running = true;
    state_->changed.notify_all();
    // Waiting releases the mutex, so the other methods keep working while the loop blocks. The
    // predicate catches a stop that came before the wait.
    state_->changed.wait(guard, [&] { return state_->stopped; });
    state_->running = false;
  }
  void stop() override {
    std::lock_guard guard(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
  }
  void set_tooltip(const std::string& text) override {
    std::lock_guard guard(state_->mutex);
    state_->tooltip = text;
  }
  Result<void> notify(const std::string& title, const std::string& text) override {
    std::lock_guard guard(state_->mutex);
    // A notification that fails is not recorded.
    if (!state_->notify_failure.empty()) {
      return Result<void>::failure(state_->notify_failure);
    }
    state_->notifications.push_back({title, text, std::chrono::steady_clock::now()});
    return Result<void>::success();
  }

 private:
  // Shared ownership lets the icon outlive the FakeTray that made it.
  std::shared_ptr<FakeTray::State> state_;
};

}  // namespace

FakeTray::FakeTray() : state_(std::make_shared<State>()) {}

FakeTray::~FakeTray() {
  stop();
  // The callback thread ends here, after the handler it runs; the state outlives it.
  std::unique_ptr<platform::CallbackThread> callbacks;
  {
    std::lock_guard guard(state_->mutex);
    // Only moved out under the lock and destroyed after it is released: a handler still running
    // may need the mutex, for instance to notify, and ending its thread with the lock held could
    // deadlock.
    callbacks = std::move(state_->callbacks);
  }
}

Result<std::unique_ptr<platform::TrayIcon>> FakeTray::create(platform::TrayIconSetup setup) {
  std::lock_guard guard(state_->mutex);
  if (!state_->failure.empty()) {
    return Result<std::unique_ptr<platform::TrayIcon>>::failure(state_->failure);
  }
  // Copied before the setup is moved from on the next line.
  state_->tooltip = setup.tooltip;
  state_->setup = std::move(setup);
  state_->callbacks = std::make_unique<platform::CallbackThread>("tray-callback");
  return Result<std::unique_ptr<platform::TrayIcon>>::success(
      std::make_unique<FakeTrayIcon>(state_));
}

void FakeTray::fail_with(std::string error) {
  std::lock_guard guard(state_->mutex);
  state_->failure = std::move(error);
}

void FakeTray::fail_notifications_with(std::string error) {
  std::lock_guard guard(state_->mutex);
  state_->notify_failure = std::move(error);
}

std::optional<platform::TrayIconSetup> FakeTray::setup() const {
  std::lock_guard guard(state_->mutex);
  return state_->setup;
}

std::string FakeTray::tooltip() const {
  std::lock_guard guard(state_->mutex);
  return state_->tooltip;
}

std::vector<FakeTray::Notification> FakeTray::notifications() const {
  std::lock_guard guard(state_->mutex);
  return state_->notifications;
}

bool FakeTray::running() const {
  std::lock_guard guard(state_->mutex);
  return state_->running;
}

bool FakeTray::choose(const std::string& label) {
  std::function<void()> handler;
  platform::CallbackThread* callbacks = nullptr;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->setup || !state_->callbacks) {
      return false;
    }
    for (const platform::TrayMenuItem& item : state_->setup->menu) {
      // Items without a label cannot be chosen, even with an empty argument. The loop does not
      // stop at a match, so of two items with the same label the last one counts.
      if (!item.label.empty() && item.label == label) {
        handler = item.on_click;
      }
    }
    callbacks = state_->callbacks.get();
  }
  // Also the result for an item that exists but has no click handler.
  if (!handler) {
    return false;
  }
  // A promise cannot be copied, so the lambda shares it; its share also keeps the promise alive
  // until set_value() has returned, even if this function is already leaving.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  callbacks->post([handler, done] {
    // An exception is dropped here so that the promise is still fulfilled and the wait below ends.
    try {
      handler();
    } catch (...) {
    }
    done->set_value();
  });
  // The mutex is not held during this wait, so the handler may use the icon.
  finished.wait();
  return true;
}

void FakeTray::stop() {
  std::lock_guard guard(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
}

}  // namespace halvenor::testing
