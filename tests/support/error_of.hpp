#pragma once
// Which error a call raised: its number and message, for a table of cases.

#include <cstdint>
#include <string>

#include <vorn/error.hpp>

namespace vorn::test {

struct Thrown {
  int32_t number = 0;  // 0: the call returned
  std::string message;
};

// What `f` raised as an `E` (vorn::Error or one of its kinds). An exception
// of any other type goes on to the test, which then fails on it.
template <class E = Error, class F>
Thrown thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return {e.number(), e.what()};
  }
  return {};
}

// The number of the `E` that `f` raised; 0 if it returned.
template <class E = Error, class F>
int32_t errorOf(F&& f) {
  return thrown<E>(f).number;
}

}  // namespace vorn::test
