#pragma once
// What the C interface's files share: the handle behind vorn_t, and the one
// place where what a call raises becomes an error number.

#include <vorn/vorn.h>

#include <new>
#include <string>

#include <vorn/cVornDll.hpp>

struct vorn_handle {
  vorn::cVornDll line;
  std::string lastError;
  vorn_error_kind errorKind = VORN_ERROR_NONE;
  std::string sinkWhy;  // what the running collection's sink said before failing
};

namespace vorn::capi {

// Runs `f`, turning what it raises into an error number, a message and the
// class it was raised as.
template <class F>
int guarded(vorn_t* v, F&& f) {
  if (v == nullptr) return errc::InvalidArgument;
  try {
    v->lastError.clear();
    v->errorKind = VORN_ERROR_NONE;
    f(v->line);
    return 0;
  } catch (const DeviceError& e) {
    v->lastError = e.what();
    v->errorKind = VORN_ERROR_DEVICE;
    return e.number();
  } catch (const Error& e) {
    v->lastError = e.what();
    v->errorKind = VORN_ERROR_RUNTIME;
    return e.number();
  } catch (const std::bad_alloc&) {
    v->lastError = "out of memory";
    v->errorKind = VORN_ERROR_OTHER;
    return VORN_E_NOMEM;
  } catch (const std::exception& e) {
    v->lastError = e.what();
    v->errorKind = VORN_ERROR_OTHER;
    return VORN_E_INTERNAL;
  } catch (...) {
    v->lastError = "internal error";
    v->errorKind = VORN_ERROR_OTHER;
    return VORN_E_INTERNAL;
  }
}

[[noreturn]] inline void nullArgument(const char* what) {
  throw RuntimeError(errc::InvalidArgument, std::string("invalid argument: ") + what + " is NULL");
}

inline void requireNonNull(const void* p, const char* what) {
  if (p == nullptr) nullArgument(what);
}

}  // namespace vorn::capi
