#pragma once

// The tests' way to the private helpers of the classes under test: `access(object).helper()`.
// Each class names its TestAccess specialisation as a friend; these forward, nothing more.

#include <string>
#include <utility>
#include <vector>

#include "backend/agent_api.h"
#include "base/test_access.h"
#include "config/agent_config.h"

namespace halvenor {

template <>
struct TestAccess<AgentConfig> {
  AgentConfig& object;
  bool _register_if_needed() { return object._register_if_needed(); }
};

template <>
struct TestAccess<AgentAPIClient> {
  AgentAPIClient& object;
  std::vector<std::pair<std::string, std::string>> _headers() const { return object._headers(); }
};

namespace testing {

template <typename T>
TestAccess<T> access(T& object) {
  return TestAccess<T>{object};
}

}  // namespace testing
}  // namespace halvenor
