// Commands queued on a line: what is refused before anything is queued, and
// how a queue that cannot send ends what it holds.

#include <gtest/gtest.h>
#include <atomic>

#include <chrono>
#include <future>

#include <thread>
#include <vector>

#include <vorn/cVornDll.hpp>
#include <vorn/error.hpp>

#include "command_jobs.hpp"
#include "line_commands.hpp"
#include "storage.hpp"
#include "temp_dir.hpp"
#include "writer.hpp"

namespace vornd {
namespace {

using nlohmann::json;

TEST(LineCommands, ARequestIsCheckedAsTheLibraryChecksIt) {
  struct Case {
    const char* name;
    CommandRequest request;
    const char* refusal;  // nullptr: accepted; else a part of the message
    int32_t number;       // the library's error number, 0 for our own refusals
  };
  const std::string card(16, '1');
  const Case cases[] = {
      {"a card with its password", {"rtInsereCartao", {{"Cartao", card}, {"Senha", "123456"}}, 1}, nullptr, 0},
      {"a release without options", {"rtEnviaLiberacao", {{"TipoLiberacao", 1}}, 1}, nullptr, 0},
      {"a status request", {"baSolicitaStatus", json::object(), 3}, nullptr, 0},
      {"holidays given with the command",
       {"baAtualizaFeriados", {{"Feriados", {{{"Dia", 1}, {"Mes", 1}}}}}, 1},
       nullptr,
       0},
      {"a card of 15 digits", {"rtInsereCartao", {{"Cartao", card.substr(1)}, {"Senha", "123456"}}, 1}, "Cartao", 5},
      {"a password with a letter", {"rtInsereCartao", {{"Cartao", card}, {"Senha", "12345a"}}, 1}, "Senha", 5},
      {"a beep out of a byte", {"rtEnviaSinalSonoro", {{"SinalSonoro", 256}}, 1}, "", 5},
      {"a date that is none", {"rtAtualizaData", {{"Data", "not a date"}}, 1}, "", 13},
      {"a terminal past 32", {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 33}, "terminal", 0},
      {"no such method", {"rtAbreTudo", json::object(), 1}, "no such command", 0},
      {"a collection", {"baColetaEliminando", json::object(), 1}, "collector", 0},
      {"the pointer", {"baRestauraPonteiroColeta", json::object(), 1}, "collector", 0},
      {"a password missing", {"rtInsereCartao", {{"Cartao", card}}, 1}, "Senha: missing", 0},
      {"a number as text", {"rtEnviaSinalSonoro", {{"SinalSonoro", "1"}}, 1}, "SinalSonoro: an integer", 0},
      {"a text as number", {"rtEnviaMsg", {{"msgDisplay", 12}}, 1}, "msgDisplay: a text", 0},
      {"a misspelt argument",
       {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}, {"Sinal", 2}}, 1},
       "takes no argument Sinal",
       0},
      {"the clock in args", {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}, {"Relogio", 2}}, 1}, "Relogio", 0},
      {"an empty holiday list", {"baAtualizaFeriados", {{"Feriados", json::array()}}, 1}, nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.refusal) {
      EXPECT_NO_THROW(checkCommand(k.request));
      continue;
    }
    try {
      checkCommand(k.request);
      ADD_FAILURE() << "accepted";
    } catch (const CommandRefused& e) {
      EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << e.what();
      EXPECT_EQ(e.number, k.number) << e.what();
    }
  }
  // 32 holidays: the library's own limit (31) refuses the 32nd.
  json many = json::array();
  for (int i = 0; i < 32; ++i) many.push_back({{"Dia", 1 + i % 28}, {"Mes", 1 + i / 28}});
  try {
    checkCommand({"baAtualizaFeriados", {{"Feriados", many}}, 1});
    ADD_FAILURE() << "32 holidays accepted";
  } catch (const CommandRefused& e) {
    EXPECT_EQ(e.number, 9) << e.what();
  }
}

TEST(LineCommands, PasswordsAreRedacted) {
  const json args{{"Cartao", std::string(16, '1')}, {"Senha", "654321"}};
  const json r = redactedArgs("rtInsereCartao", args);
  EXPECT_EQ(r["Senha"], "***");
  EXPECT_EQ(r["Cartao"], args["Cartao"]);
  EXPECT_EQ(redactedArgs("rtEnviaLiberacao", {{"TipoLiberacao", 2}, {"Senha", "111111"}})["Senha"], "***");
  EXPECT_EQ(r.dump().find("654321"), std::string::npos);
}

TEST(LineCommands, AQueueThatCannotSendEndsItsCommandsFailed) {
  const CommandRequest beep{"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 2};
  CommandQueue q("north");
  auto queued = q.submit(beep);
  EXPECT_TRUE(q.pending());
  q.setDown("line north is down: no such device");
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto o = queued.get();
  EXPECT_EQ(o.result, "failed");
  EXPECT_NE(o.message.find("no such device"), std::string::npos);
  EXPECT_FALSE(q.pending());
  // While down, at once; up again, queued.
  EXPECT_EQ(q.submit(beep).get().result, "failed");
  q.setDown("");
  auto later = q.submit(beep);
  EXPECT_TRUE(q.pending());
  q.close("line north stopped");
  o = later.get();
  EXPECT_EQ(o.result, "failed");
  EXPECT_NE(o.message.find("stopped"), std::string::npos);
  EXPECT_EQ(q.submit(beep).get().result, "failed");
  // A bad request is refused before it is queued, whatever the line does.
  EXPECT_THROW(q.submit({"rtEnviaSinalSonoro", {{"SinalSonoro", "x"}}, 2}), CommandRefused);
}

}  // namespace
}  // namespace vornd

namespace vornd {
namespace {

// The audit through the store's writer: handed over without waiting,
// committed in order with increasing ids that survive a reopen, read back
// after an id, at most a limit.
TEST(Audit, EntriesGoThroughTheWriterAndReadBackInIdOrder) {
  test::TempDir dir;
  const std::string db = dir / "records.db";
  auto entry = [](int64_t job, const std::string& method) {
    return AuditEntry{0, 1000 + job, "write", method, "hall", 2, R"({"Senha":"***"})", "answered", "", job};
  };
  {
    StoreWriter w(openSqlite(db));
    w.storeAudit({entry(1, "rtInsereCartao"), entry(2, "rtRetiraCartao")});
    w.storeAudit({entry(3, "rtEnviaLiberacao")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w.audit(0, 10).size() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto all = w.audit(0, 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].method, "rtInsereCartao");
    EXPECT_EQ(all[2].method, "rtEnviaLiberacao");
    EXPECT_LT(all[0].id, all[1].id);
    EXPECT_LT(all[1].id, all[2].id);
    EXPECT_EQ(all[1].args, R"({"Senha":"***"})");
    EXPECT_EQ(all[1].job, 2);
    EXPECT_EQ(all[1].at_ms, 1002);
    const auto later = w.audit(all[0].id, 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].id, all[1].id);
  }
  // Handed over before the writer stops: committed all the same; a new
  // entry after a reopen gets a greater id.
  int64_t last = 0;
  {
    StoreWriter w(openSqlite(db));
    w.storeAudit({entry(4, "baSolicitaStatus")});
  }
  {
    StoreWriter w(openSqlite(db));
    auto all = w.audit(0, 10);
    ASSERT_EQ(all.size(), 4u);
    last = all.back().id;
    EXPECT_EQ(all.back().method, "baSolicitaStatus");
  }
  EXPECT_GT(last, 3);
}

}  // namespace
}  // namespace vornd

namespace vornd {
namespace {

// A request waiting for its job is let go when the HTTP side stops, with
// the job as it stands, instead of holding the stop for its wait_ms.
TEST(CommandJobs, AStoppingServerReleasesEveryWait) {
  std::vector<AuditEntry> audited;
  CommandJobs jobs([&](const AuditEntry& a) { audited.push_back(a); });
  CommandQueue q("hall");
  q.setDown("");  // up, and nobody runs it: the job stays queued
  const int64_t id = jobs.start(q, {"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 1}, "write");
  auto waiting = std::async(std::launch::async,
                            [&] { return jobs.wait(id, std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "waits while queued";
  jobs.releaseWaiters();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "still waiting its 60 s";
  auto j = waiting.get();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, "queued");
  // Closing the line ends it "failed", audited with its token's name.
  q.close("line hall stopped");
  j = jobs.find(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, "done");
  EXPECT_EQ(j->outcome->result, "failed");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].token, "write");
  EXPECT_EQ(audited[0].result, "failed");
  EXPECT_EQ(audited[0].job, id);
}

}  // namespace
}  // namespace vornd

namespace vornd {
namespace {

// The line failing under a command (here: a port that is not open) ends it
// and everything queued after it "failed", and the line's error goes on to
// the worker, which reopens the line.
TEST(LineCommands, ALineThatFailsEndsTheQueueAndTellsTheWorker) {
  CommandQueue q("hall");
  q.setDown("");
  auto first = q.submit({"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 1});
  auto second = q.submit({"rtEnviaMsg", {{"msgDisplay", "hello"}}, 2});
  vorn::cVornDll closed;
  EXPECT_THROW(q.runPending(closed), vorn::DeviceError);
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const CommandOutcome o = f->get();
    EXPECT_EQ(o.result, "failed");
    EXPECT_NE(o.message.find("the line failed"), std::string::npos) << o.message;
  }
  EXPECT_FALSE(q.pending());
}

// A card list's push waits behind every other command: a release queued
// after a batch of cards goes first (here the first sent, on a line that
// fails under it, so the others end "not sent").
TEST(LineCommands, ABackgroundCommandGoesAfterEveryOtherOne) {
  CommandQueue q("hall");
  q.setDown("");
  std::vector<std::string> ended;
  for (int i = 0; i < 3; ++i)
    q.submitBackground({"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 1},
                       [&](const CommandOutcome& o) { ended.push_back("card " + o.message); });
  auto release = q.submit({"rtEnviaMsg", {{"msgDisplay", "open"}}, 2});
  vorn::cVornDll closed;
  EXPECT_THROW(q.runPending(closed), vorn::DeviceError);
  const CommandOutcome o = release.get();
  EXPECT_EQ(o.message.find("not sent"), std::string::npos) << "the release was not the one sent: " << o.message;
  ASSERT_EQ(ended.size(), 3u);
  for (const auto& e : ended) EXPECT_NE(e.find("not sent"), std::string::npos) << e;
  EXPECT_FALSE(q.pending());
}

// Each of the three ways in wakes the worker once its command is queued
// (none before: the worker, woken, must find it), and a worker that clears
// its waker is neither woken after that nor still inside it: clearing
// waits for a wake-up under way, so the worker's loop may go once it has.
TEST(LineCommands, EverySubmitWakesTheWorkerUntilItClearsItsWaker) {
  CommandQueue q("hall");
  std::vector<bool> pendingWhenWoken;
  q.setWaker([&] { pendingWhenWoken.push_back(q.pending()); });
  const CommandRequest beep{"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 1};
  auto queued = q.submit(beep);
  q.submit(beep, [](const CommandOutcome&) {});
  q.submitBackground(beep, [](const CommandOutcome&) {});
  EXPECT_EQ(pendingWhenWoken, std::vector<bool>({true, true, true}));

  // A wake-up under way (on a submitting thread) when the worker clears the waker.
  std::promise<void> entered, release;
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  q.setWaker([&] {
    if (calls++ > 0) return;
    inside = true;
    entered.set_value();
    release.get_future().wait();
    inside = false;
  });
  std::thread submitter([&] { q.submit(beep, [](const CommandOutcome&) {}); });
  entered.get_future().wait();
  std::atomic<bool> cleared{false}, insideWhenCleared{false};
  std::thread worker([&] {
    q.setWaker({});
    insideWhenCleared = inside.load();
    cleared = true;
  });
  // Time for a clear that does not wait to return while the wake-up runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cleared) << "the waker was cleared while it ran";
  release.set_value();
  worker.join();
  submitter.join();
  EXPECT_FALSE(insideWhenCleared);
  q.submit(beep, [](const CommandOutcome&) {});
  q.wake();
  EXPECT_EQ(calls, 1) << "woken after the waker was cleared";
  q.close("line hall stopped");
  EXPECT_EQ(queued.get().result, "failed");
}

// A worker asked to stop sends none of what is still queued (each could
// hold the line for seconds): the stop's close() ends them, not sent.
TEST(LineCommands, AStopLeavesTheQueuedCommandsUnsent) {
  CommandQueue q("hall");
  q.setDown("");
  auto first = q.submit({"rtEnviaSinalSonoro", {{"SinalSonoro", 1}}, 1});
  auto second = q.submit({"rtEnviaMsg", {{"msgDisplay", "hello"}}, 2});
  std::atomic<bool> stop{true};
  vorn::cVornDll closed;  // a command sent on it would raise DeviceError
  EXPECT_NO_THROW(q.runPending(closed, SIZE_MAX, &stop));
  EXPECT_TRUE(q.pending());
  q.close("line hall stopped");
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const CommandOutcome o = f->get();
    EXPECT_EQ(o.result, "failed");
    EXPECT_NE(o.message.find("stopped: not sent"), std::string::npos) << o.message;
  }
}

}  // namespace
}  // namespace vornd
