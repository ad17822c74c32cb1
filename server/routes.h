// The server's HTTP face: the four /cli/ endpoints the tool calls, the pages
// its browser opens, the bearer-token check and one access-log line per
// request on standard error.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "commit.h"
#include "fair_lock.h"
#include "http.h"
#include "layout.h"
#include "mirror.h"
#include "served_tags.h"

namespace tovalin {

// Fixed at start, then only read by the handler threads; `tree` is the one
// thing they share that changes.
struct serverState {
  std::string repo;       // the work tree, an absolute path
  std::string branch;     // the branch served and committed to
  std::string login;      // reported to the tool; the captures' author
  std::string token;      // the bearer token
  std::string tokenFile;  // where the token is kept, named on /tokens
  workTree work;          // what captures need of the work tree
  // Captures hold it alone while they write and commit; payloads and status
  // share it while they read, so they never see half a capture.
  fairLock tree;
  // The last summary of the work tree status computed, for a status asked
  // while a capture holds or waits for `tree`.
  std::mutex summaryMu;
  std::string lastSummary;
  std::unique_ptr<mirror> backup;  // --push: null without it
  layoutWatch layout;  // names no payload carries, each told once
  laterRemoval removal;  // what captures leave to remove after answering
  servedTags tags;  // the payloads' tags, for a tool that asks if unchanged
};

// Every endpoint and page, the error bodies, the 64 MiB body limit and the
// access log, installed in `routes`. `state` must outlive them.
void addRoutes(http::routeTable& routes, serverState& state);

// True when `req` carries this server's bearer token.
bool carriesToken(const http::request& req, const serverState& state);

}  // namespace tovalin
