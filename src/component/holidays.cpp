// The holiday list the component keeps for baAtualizaFeriados.

#include "component/component_state.hpp"
#include "protocol/errors.hpp"

namespace vorn {

void cVornDll::ResetaFeriados() {
  d_->checkThread();
  for (std::size_t i = 0; i < 30; ++i) d_->holidays[i] = {0, 0};
  d_->holidayCount = 0;
}

void cVornDll::IncluiFeriado(int32_t Dia, int32_t Mes) {
  d_->checkThread();
  // 31 places; only the first 30 fit the frame.
  if (d_->holidayCount >= static_cast<int32_t>(d_->holidays.size()))
    protocol::fail(errc::SubscriptOutOfRange, "subscript out of range: the holiday list already holds 31 holidays");
  d_->holidays[static_cast<std::size_t>(d_->holidayCount)] = {Dia, Mes};
  d_->holidayCount += 1;
}

}  // namespace vorn
