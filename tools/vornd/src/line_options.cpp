#include "line_options.hpp"

#include <vorn/exchange.hpp>

namespace vornd {

void applyLineOptions(vorn::cVornDll& dll, const LineConfig& line) {
  dll.setTipoComunicacao(line.link_type);
  dll.setTempoDTR(line.dtr_tx_ms, line.dtr_rx_ms);
  dll.setDirectionControl(line.direction);
  dll.setEchoSuppression(line.echo_suppression);
  dll.setLowLatency(line.low_latency);
  if (!line.attempts && !line.reply_timeout_ms) return;
  vorn::ExchangeOptions options;
  options.attempts = line.attempts;
  options.replyTimeoutMs = line.reply_timeout_ms;
  for (auto kind : {vorn::ExchangeKind::Status, vorn::ExchangeKind::Collection, vorn::ExchangeKind::Command})
    dll.setExchangeOptions(kind, options);
  // A deleting collection keeps its single attempt: sent again after a lost
  // reply, it would delete the record that reply carried.
  vorn::ExchangeOptions deleting;
  deleting.replyTimeoutMs = line.reply_timeout_ms;
  if (deleting.replyTimeoutMs) dll.setExchangeOptions(vorn::ExchangeKind::DeletingCollection, deleting);
}

}  // namespace vornd
