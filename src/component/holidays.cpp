// The holiday list the component keeps for baAtualizaFeriados.

#include "component/component_state.hpp"
#include "protocol/errors.hpp"

namespace vorn {

void cVornDll::ResetaFeriados() {
  d_->checkThread();
  for (std::size_t i = 0; i < 30; ++i) d_->ListaFeriados[i] = {0, 0};
  d_->QtdFeriados = 0;
}

void cVornDll::IncluiFeriado(int32_t Dia, int32_t Mes) {
  d_->checkThread();
  // 31 places; only the first 30 fit the frame.
  if (d_->QtdFeriados >= static_cast<int32_t>(d_->ListaFeriados.size()))
    protocol::fail(errc::SubscriptOutOfRange, "subscript out of range: the holiday list already holds 31 holidays");
  d_->ListaFeriados[static_cast<std::size_t>(d_->QtdFeriados)] = {Dia, Mes};
  d_->QtdFeriados += 1;
}

}  // namespace vorn
