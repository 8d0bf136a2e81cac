#pragma once

namespace halvenor {

// Tests reach a class's private helpers through a specialisation of this template, which the
// class names as a friend; the program itself never defines one. The helpers stay out of the
// public interface that other components program against.
template <typename T>
struct TestAccess;

}  // namespace halvenor
