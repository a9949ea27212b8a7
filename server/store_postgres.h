// The history in PostgreSQL, for several torvak-server instances behind one load balancer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store.h"

namespace torvak::server {

// The history in the database a libpq connection string (or URI) names, with the table of the SQLite
// history (created when missing, safely when several servers start at once). One connection writes; up
// to four more serve the readers, each opened on demand and replaced when the server drops it. Error
// texts never include the connection string. Every wait has the limits' end: a stalled database
// slows the pages (HistoryBusy), never holds them without end.
std::unique_ptr<HistoryBackend> openPostgresHistory(const std::string& conninfo,
                                                    ResultIds newId = newResultId,
                                                    PostgresLimits limits = {});

// Whether the connection string holds a password; nothing when libpq cannot read it.
std::optional<bool> conninfoHasPassword(const std::string& conninfo);

}  // namespace torvak::server
