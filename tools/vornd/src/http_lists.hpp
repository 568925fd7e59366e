#pragma once
// The card lists, holiday lists and clock schedules on the HTTP API: the
// lists kept in the store, which terminal holds which, and how far each has
// got. Every change needs the write token.

#include <functional>

namespace vornd {

struct AuditEntry;
class HttpServer;
class ListStore;
class ListSync;

// Registers the routes on `http` (before its start()); `sync` is told of
// every change, and `audit` given each write asked (passwords as "***",
// a CSV import by its size alone).
void addListRoutes(HttpServer& http, ListStore& lists, ListSync& sync,
                   std::function<void(const AuditEntry&)> audit = {});

}  // namespace vornd
