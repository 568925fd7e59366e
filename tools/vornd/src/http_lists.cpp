/*
 * Maps HTTP requests onto calls to the list store and turns the results into JSON. Reads are
 * wrapped in `guarded`, which turns exceptions into error answers. Writes go through `writing`,
 * which asks the server for admission, runs the guarded handler, pokes the sync on a 2xx status
 * and then hands an entry to the audit. Handlers parse and check their input before they call the
 * store, and they answer as their last step, so a throw on the way leaves the response free for
 * the error.
 */
#include "http_lists.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "list_sync.hpp"
#include "lists.hpp"
#include "log.hpp"

namespace vornd {

namespace {

using Json = nlohmann::json;
using httplib::Request;
using httplib::Response;

void answer(Response& res, int status, const Json& body) {
  res.status = status;
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw. Error messages can quote text from the request, and a throw while answering from a
  // catch block would escape `guarded`.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", "application/json");
}

void answerError(Response& res, int status, const std::string& message) { answer(res, status, {{"error", message}}); }

// An empty body counts as {}, so a handler finds a field missing instead of a syntax error.
// Malformed JSON becomes a ListError and so shares the handlers' usual error path.
Json bodyOf(const Request& req) {
  if (req.body.empty()) return Json::object();
  try {
    return Json::parse(req.body);
  } catch (const Json::parse_error& e) {
    throw ListError(std::string("the body is not JSON: ") + e.what());
  }
}

// The kinds other than cards have their body's keys merged into the top level, beside kind and
// name, rather than nested. `update` overwrites, so a body key with the same name as one set here
// would win.
Json infoJson(const ListInfo& i) {
  Json j{{"kind", kindName(i.kind)}, {"name", i.name}, {"version", i.version}, {"updated_ms", i.updated_ms}};
  if (i.kind == ListKind::Cards) j["cards"] = i.cards;
  else j.update(i.body);
  return j;
}

// Passwords are never answered: only whether a card has one.
Json cardJson(const StoredCard& c) {
  return {{"Cartao", c.Cartao},
          {"Limite", c.Limite},
          {"NumeroMsg", c.NumeroMsg},
          {"Jornada", c.Jornada},
          {"has_password", c.has_password},
          {"version", c.version}};
}

// `busy` comes from the caller because SyncState does not hold it. The state is chosen in order:
// inSync() wins even when `full` is set, and `full` only tells the two unsynchronised states
// apart. "version" is the target, not what was applied, and an empty last_error is answered as
// null.
Json stateJson(const SyncState& s, bool busy) {
  return {{"line", s.line},
          {"terminal", s.terminal},
          {"kind", kindName(s.kind)},
          {"list", s.list},
          {"applied", s.applied},
          {"version", s.target},
          {"pending", s.pending},
          {"state", s.inSync() ? "in_sync"
                    : s.full   ? "resynchronising"
                               : "pending"},
          {"sending", busy},
          {"failures", s.failures},
          {"last_error", s.last_error.empty() ? Json(nullptr) : Json(s.last_error)},
          {"updated_ms", s.updated_ms}};
}

std::vector<Card> cardsOf(const Json& body) {
  // Three shapes are taken: a bare array, an object with "cards", or anything else as a single
  // card, so {} becomes [{}] and reaches cardFrom as one empty object. The conditional yields a
  // temporary, which the const reference keeps alive for the whole function.
  const Json& list = body.is_array() ? body : body.contains("cards") ? body["cards"] : Json::array({body});
  if (!list.is_array()) throw ListError("cards: must be an array of cards");
  std::vector<Card> cards;
  std::size_t i = 0;
  for (const Json& c : list) {
    try {
      cards.push_back(cardFrom(c));
    } catch (const ListError& e) {
      // Stops at the first bad card and puts its zero-based position in front: a fault in the
      // third card reads "cards[2]: ...".
      throw ListError("cards[" + std::to_string(i) + "]: " + e.what());
    }
    ++i;
  }
  return cards;
}

// What the audit keeps of a write's body: no password, nor a CSV file
// (its cards may carry them), only its size.
std::string auditedBody(const Request& req) {
  if (req.path.size() > 7 && req.path.compare(req.path.size() - 7, 7, "/import") == 0)
    return Json{{"csv_bytes", req.body.size()}}.dump();
  Json body;
  try {
    body = req.body.empty() ? Json::object() : Json::parse(req.body);
  } catch (const Json::exception&) {
    // Text that does not parse cannot be searched for passwords, so only its length is kept.
    return Json{{"unparsed_bytes", req.body.size()}}.dump();
  }
  // A std::function because the lambda calls itself. It walks nested objects and arrays and
  // replaces the value under a "Senha" key whatever its type; the match is exact and
  // case-sensitive.
  std::function<void(Json&)> redact = [&](Json& j) {
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (k == "Senha") v = "***";
        else redact(v);
      }
    } else if (j.is_array()) {
      for (Json& v : j) redact(v);
    }
  };
  redact(body);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `used` must reach the end of the text, so "12x" stops at 2 of 3 characters and is refused. A
// number too large for int makes stoi throw, which is swallowed here so that it ends in the same
// ListError as 33 does.
int terminalOf(const std::string& text) {
  try {
    std::size_t used = 0;
    int t = std::stoi(text, &used);
    if (used == text.size() && t >= 0 && t <= 32) return t;
  } catch (const std::exception&) {
  }
  throw ListError("terminal: must be 0..32, not " + text);
}

}  // namespace

// The registered handlers keep references to `http`, `lists` and `sync`, so these must outlive the
// serving of requests; `audit` is copied.
void addListRoutes(HttpServer& http, ListStore& lists, ListSync& sync, std::function<void(const AuditEntry&)> audit) {
  httplib::Server& s = http.server();
  using Handler = std::function<void(const Request&, Response&)>;
  // Each answer: the store's refusals as 400/404/409, a store away as 503.
  auto guarded = [](Handler h) {
    return [h = std::move(h)](const Request& req, Response& res) {
      try {
        // The first matching catch decides the status, so a derived exception type must stay above
        // its base.
        h(req, res);
      } catch (const ListMissing& e) {
        answerError(res, 404, e.what());
      } catch (const ListError& e) {
        answerError(res, e.conflict ? 409 : 400, e.what());
      } catch (const Json::exception& e) {
        answerError(res, 400, std::string("the body does not have the expected form: ") + e.what());
      } catch (const StorageUnavailable& e) {
        answerError(res, 503, e.what());
      } catch (const StorageError& e) {
        answerError(res, 500, e.what());
      }
    };
  };
  auto writing = [&http, &sync, guarded, audit](Handler h, std::vector<std::string> types = {"application/json"}) {
    return [&http, &sync, audit, types, g = guarded(std::move(h))](const Request& req, Response& res) {
      // A write that is not admitted ends here with the response as writeAdmitted left it: no
      // handler, no poke and no audit entry.
      if (!http.writeAdmitted(req, res, types)) return;
      g(req, res);
      // Runs after the handler has returned, so the store call is already complete. The range also
      // takes in the 202 of a resync.
      if (res.status >= 200 && res.status < 300) sync.poke();
      if (!audit) return;
      AuditEntry a;
      a.at_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      a.token = http.tokenName(req);
      a.method = req.method + " " + req.path;
      // Only these paths carry a line and a terminal in groups 1 and 2; under /api/lists/ the same
      // groups mean other things. Group 0 is the whole match, hence a size above 2.
      if (req.path.rfind("/api/lines/", 0) == 0 && req.matches.size() > 2) {
        a.line = req.matches[1];
        // Taken as asked, without the 0..32 check, so a refused request for terminal 40 is still
        // audited with 40.
        a.terminal = std::atoi(std::string(req.matches[2]).c_str());
      }
      a.args = auditedBody(req);
      a.result = res.status >= 200 && res.status < 300 ? "done" : "refused";
      if (a.result == "refused") {
        try {
          // Reads back the text answerError put in the response. A body that is not a JSON object
          // throws, and the status stands in, such as "HTTP 500".
          a.message = Json::parse(res.body).value("error", "");
        } catch (const Json::exception&) {
          a.message = "HTTP " + std::to_string(res.status);
        }
      }
      audit(a);
    };
  };
  // Group 1 is the kind and group 2 the name. A name is one path segment, so /api/lists/progress
  // cannot match.
  const char* kList = R"(/api/lists/(cards|holidays|schedule)/([^/]+))";
  const char* kAssignment = R"(/api/lines/([^/]+)/terminals/([0-9]+)/lists/(cards|holidays|schedule))";

  s.Get("/api/lists", guarded([&lists](const Request&, Response& res) {
          Json out = Json::array();
          for (const ListInfo& i : lists.all()) out.push_back(infoJson(i));
          answer(res, 200, out);
        }));
  s.Get("/api/lists/progress", guarded([&lists, &sync](const Request& req, Response& res) {
          std::optional<std::string> line;
          if (req.has_param("line")) line = req.get_param_value("line");
          Json out = Json::array();
          // Without a line parameter the optional stays empty, while "?line=" passes an empty
          // string. The busy flag is asked of the sync for each state, apart from the stored
          // progress.
          for (const SyncState& st : lists.progress(line))
            out.push_back(stateJson(st, sync.busy(st.line, st.terminal)));
          answer(res, 200, out);
        }));
  s.Get(kList, guarded([&lists](const Request& req, Response& res) {
          const ListKind k = kindFrom(req.matches[1]);
          Json j = infoJson(lists.get(k, req.matches[2]));
          if (k == ListKind::Cards) {
            // Replaces the "cards" value set by infoJson with an array, so a list without cards
            // answers [].
            j["cards"] = Json::array();
            for (const StoredCard& c : lists.cards(req.matches[2])) j["cards"].push_back(cardJson(c));
          }
          answer(res, 200, j);
        }));
  s.Put(kList, writing([&lists](const Request& req, Response& res) {
          const ListKind k = kindFrom(req.matches[1]);
          Json body = bodyOf(req);
          // Keeps two cases apart: without "cards" the store gets a null pointer, while "cards":
          // [] gives it a pointer to an empty vector.
          std::optional<std::vector<Card>> cards;
          if (k == ListKind::Cards) {
            if (!body.is_object()) throw ListError("the body must be an object");
            for (const auto& [key, v] : body.items())
              if (key != "cards") throw ListError("unknown field " + key + " (a card list takes \"cards\")");
            if (body.contains("cards")) cards = cardsOf(body["cards"]);
            // Cards travel by the pointer alone, so the body is cleared; for the other kinds the
            // parsed body itself goes to the store.
            body = nullptr;
          }
          int64_t v = lists.put(k, req.matches[2], body, cards ? &*cards : nullptr);
          answer(res, 200, {{"version", v}});
        }));
  s.Delete(kList, writing([&lists](const Request& req, Response& res) {
             lists.remove(kindFrom(req.matches[1]), req.matches[2]);
             answer(res, 200, {{"removed", std::string(req.matches[2])}});
           }));
  s.Post(R"(/api/lists/cards/([^/]+)/cards)", writing([&lists](const Request& req, Response& res) {
           // The false is the argument that the CSV import fills from its replace parameter.
           int64_t v = lists.putCards(req.matches[1], cardsOf(bodyOf(req)), false);
           answer(res, 200, {{"version", v}});
         }));
  s.Delete(
      R"(/api/lists/cards/([^/]+)/cards/([0-9]+))", writing([&lists](const Request& req, Response& res) {
        if (!lists.removeCard(req.matches[1], req.matches[2]))
          throw ListMissing("list " + std::string(req.matches[1]) + " holds no card " + std::string(req.matches[2]));
        // removeCard only tells whether a card was removed, so the version is read from the list
        // afterwards.
        answer(res, 200, {{"version", lists.get(ListKind::Cards, req.matches[1]).version}});
      }));
  // A CSV file as the body: text/csv (or text/plain) here alone.
  s.Post(R"(/api/lists/cards/([^/]+)/import)",
         writing(
             [&lists](const Request& req, Response& res) {
               // Only an absent parameter, "0" or "false" mean no; a bare "?replace" or
               // "replace=no" count as yes.
               const bool replace = req.has_param("replace") && req.get_param_value("replace") != "0" &&
                                    req.get_param_value("replace") != "false";
               // The whole file is parsed before the store is called, so a parsing error changes
               // nothing. The answered count is that of the parsed cards.
               std::vector<Card> cards = cardsFromCsv(req.body);
               int64_t v = lists.putCards(req.matches[1], cards, replace);
               answer(res, 200, {{"version", v}, {"cards", cards.size()}, {"replace", replace}});
             },
             {"text/csv", "text/plain"}));
  s.Put(kAssignment, writing([&lists](const Request& req, Response& res) {
          Json body = bodyOf(req);
          // Checked before the field is read, since `[]` on a non-const object would insert a
          // missing key as null.
          if (!body.is_object() || !body.contains("list") || !body["list"].is_string())
            throw ListError("the body must be {\"list\": \"<name>\"}");
          lists.assign(req.matches[1], terminalOf(req.matches[2]), kindFrom(req.matches[3]),
                       body["list"].get<std::string>());
          answer(res, 200, {{"assigned", body["list"]}});
        }));
  s.Delete(kAssignment, writing([&lists](const Request& req, Response& res) {
             if (!lists.unassign(req.matches[1], terminalOf(req.matches[2]), kindFrom(req.matches[3])))
               throw ListMissing("the terminal holds no list of that kind");
             answer(res, 200, {{"unassigned", true}});
           }));
  s.Post(R"(/api/lines/([^/]+)/terminals/([0-9]+)/resync)", writing([&lists](const Request& req, Response& res) {
           Json body = bodyOf(req);
           // Stays empty for an empty body or an object without "kind"; the 404 text then leaves
           // out "of that kind".
           std::optional<ListKind> k;
           if (body.is_object() && body.contains("kind")) {
             if (!body["kind"].is_string()) throw ListError("kind: must be cards, holidays or schedule");
             k = kindFrom(body["kind"].get<std::string>());
           }
           if (!lists.requestFull(req.matches[1], terminalOf(req.matches[2]), k))
             throw ListMissing("the terminal holds no list" + std::string(k ? " of that kind" : ""));
           // 202 rather than 200, because the request is only queued when the answer is made.
           answer(res, 202, {{"resync", "queued"}});
         }));
}

}  // namespace vornd
