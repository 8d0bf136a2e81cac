#pragma once

#include <memory>
#include <string>
#include <utility>

namespace halvenor::platform {

// A held single-instance marker; destroying it releases the name.
class InstanceMarker {
 public:
  virtual ~InstanceMarker() = default;
};

struct InstanceClaim {
  enum class Outcome { acquired, already_exists, failed };
  Outcome outcome = Outcome::failed;
  std::unique_ptr<InstanceMarker> marker;  // set only when acquired
  std::string error;                       // set only when failed

  static InstanceClaim held(std::unique_ptr<InstanceMarker> marker) {
    return {Outcome::acquired, std::move(marker), {}};
  }
  static InstanceClaim taken() { return {Outcome::already_exists, nullptr, {}}; }
  static InstanceClaim failure(std::string error) {
    return {Outcome::failed, nullptr, std::move(error)};
  }
};

// Named markers that live as long as the process holding them, however it ends.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  virtual InstanceClaim claim(const std::string& name) = 0;
};

}  // namespace halvenor::platform
