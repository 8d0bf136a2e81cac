#pragma once

#include <memory>
#include <string>

#include "base/logging.h"
#include "platform/single_instance.h"

namespace halvenor {

// The single-instance guard: a named marker that exists while this agent holds it. It lives in
// the namespace of the user's session, so each session can run one agent.
class AppMutex {
 public:
  static constexpr const char* DEFAULT_NAME = "HalvenorAgentMutex";

  explicit AppMutex(platform::SingleInstance& facility, std::string name = DEFAULT_NAME);

  // True when this is the only instance. A marker that cannot be created counts as another
  // instance running.
  bool acquire();
  // Gives the marker up; safe to call when nothing is held, and twice.
  void release();

  const std::string& name() const { return name_; }
  bool held() const { return _handle != nullptr; }

 private:
  platform::SingleInstance& facility_;
  std::string name_;
  std::unique_ptr<platform::InstanceMarker> _handle;
  logging::Logger logger_{"Mutex"};
};

}  // namespace halvenor
