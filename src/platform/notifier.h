#pragma once

#include <string>

#include "base/result.h"

namespace halvenor::platform {

// Desktop notifications: a title, a message and how long to show it.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> show(const std::string& title, const std::string& message,
                            int display_seconds) = 0;
};

}  // namespace halvenor::platform
