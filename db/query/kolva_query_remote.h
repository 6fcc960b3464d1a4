// RemoteQuery: a progressive query whose passes the data server computes in
// a session of its own ("createsession", then one "query" request per pass)
// and sends back whole, optionally compressed.
//
// Passes are those of Query: a full first pass at endResolution levels below
// the screen level, then, for every leave, a finer pass. A box query refines
// one level at a time: the server sends only the added level, which is
// merged here with the published samples. A point query asks for every pass
// whole. Every size the client expects is computed from the local copy of
// the header (Volume::vf); an answer whose sizes differ ends the pass as a
// failure.
//
// Threading: as Query. abort() may come from any thread; it marks the
// socket disconnected so that a transfer on the query thread fails within
// one poll cycle. The constructor blocks its caller for the whole
// "createsession" exchange.
#ifndef KOLVA_DB_QUERY_QUERY_REMOTE_H
#define KOLVA_DB_QUERY_QUERY_REMOTE_H

#include <memory>
#include <mutex>
#include <string>

#include "db/query/kolva_query.h"
#include "kernel/net/kolva_socket.h"

namespace KolvaCpp {

class RemoteQuery : public Query {
 public:
  // A query without an Access over the volume (whose url names the server,
  // the "dataset" and optionally the "compression", default "zip"). Asks the
  // server for a session on the caller's thread, then starts the thread
  // when start is set. Without a session, or without a dataset name, the
  // query never sends a request: every start ends at once with `finished`
  // and Idle. inactivityTimeoutMs bounds every wait on the server, the
  // session's included: a wait that long without a byte moved fails.
  RemoteQuery(Volume::Ptr vol, bool start, int64_t inactivityTimeoutMs = Socket::kDefaultInactivityTimeout);

  // Stops the thread (aborting a transfer in progress), then releases the
  // socket.
  ~RemoteQuery() override;

  void run() override;

  // Sets `aborted` and disconnects the socket; touches no Access.
  void abort() override;

  Socket::Ptr socket;   // one connection object for the query's life, reopened at every pass
  std::string session;  // from "createsession"; empty when none was obtained

 private:
  struct Run;
  // Serialises opening the socket (query thread) with disconnecting it
  // (any thread), which the socket does not allow at the same time.
  std::mutex socketMutex;
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_QUERY_QUERY_REMOTE_H
