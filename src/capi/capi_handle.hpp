#pragma once
// What the C interface's files share: the handle behind vorn_t, and the one
// place where what a call raises becomes an error number.

#include <vorn/vorn.h>

#include <new>
#include <string>

#include <vorn/cVornDll.hpp>

struct vorn_handle {
  vorn::cVornDll linha;
  std::string ultimoErro;
  vorn_error_kind tipoErro = VORN_ERROR_NONE;
  std::string sinkWhy;  // what the running collection's sink said before failing
};

namespace vorn::capi {

// Runs `f`, turning what it raises into an error number, a message and the
// class it was raised as.
template <class F>
int protege(vorn_t* v, F&& f) {
  if (v == nullptr) return errc::InvalidArgument;
  try {
    v->ultimoErro.clear();
    v->tipoErro = VORN_ERROR_NONE;
    f(v->linha);
    return 0;
  } catch (const DeviceError& e) {
    v->ultimoErro = e.what();
    v->tipoErro = VORN_ERROR_DEVICE;
    return e.number();
  } catch (const Error& e) {
    v->ultimoErro = e.what();
    v->tipoErro = VORN_ERROR_RUNTIME;
    return e.number();
  } catch (const std::bad_alloc&) {
    v->ultimoErro = "out of memory";
    v->tipoErro = VORN_ERROR_OTHER;
    return VORN_E_NOMEM;
  } catch (const std::exception& e) {
    v->ultimoErro = e.what();
    v->tipoErro = VORN_ERROR_OTHER;
    return VORN_E_INTERNAL;
  } catch (...) {
    v->ultimoErro = "internal error";
    v->tipoErro = VORN_ERROR_OTHER;
    return VORN_E_INTERNAL;
  }
}

[[noreturn]] inline void nulo(const char* oQue) {
  throw RuntimeError(errc::InvalidArgument, std::string("invalid argument: ") + oQue + " is NULL");
}

inline void exige(const void* p, const char* oQue) {
  if (p == nullptr) nulo(oQue);
}

}  // namespace vorn::capi
