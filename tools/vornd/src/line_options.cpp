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
  // The collection engine sends each collection frame once and counts the
  // failures itself (max_failures); a deleting request sent again after a
  // lost reply would delete the record that reply carried. So the attempts
  // are the status requests' and the commands' (the clock) alone.
  vorn::ExchangeOptions options;
  options.attempts = line.attempts;
  options.replyTimeoutMs = line.reply_timeout_ms;
  for (auto kind : {vorn::ExchangeKind::Status, vorn::ExchangeKind::Command}) dll.setExchangeOptions(kind, options);
  if (!line.reply_timeout_ms) return;
  vorn::ExchangeOptions collection;
  collection.replyTimeoutMs = line.reply_timeout_ms;
  for (auto kind : {vorn::ExchangeKind::Collection, vorn::ExchangeKind::DeletingCollection})
    dll.setExchangeOptions(kind, collection);
}

}  // namespace vornd
