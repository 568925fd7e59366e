#pragma once
// The card lists, holiday lists and clock schedules on the HTTP API: the
// lists kept in the store, which terminal holds which, and how far each has
// got. Every change needs the write token.

namespace vornd {

class HttpServer;
class ListStore;
class ListSync;

// Registers the routes on `http` (before its start()); `sync` is told of
// every change.
void addListRoutes(HttpServer& http, ListStore& lists, ListSync& sync);

}  // namespace vornd
