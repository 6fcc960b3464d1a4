// NetworkAccess: the Access that reads blocks of a data set held by the data
// server. Every block is one HTTP/1.0 GET of the action "hzdata":
//
//   /mod_kolva?action=hzdata&compression=C&dataset=D&field=F&from=A&time=T&to=B
//
// (parameters in key order, values percent-encoded, the time as "%g" of the
// float), answered with status 200, the headers "kolva-format",
// "kolva-nsamples" and, for a compressed answer, "kolva-compression",
// "kolva-buffer-size" and "kolva-bitfield-size", and the block's samples
// followed by its bitmask, raw or compressed.
//
// Two ways of working, fixed at construction:
//   - fewer than 2 connections: readBlock fetches the block synchronously
//     over a Socket opened for the request and disconnected after it, and
//     answers 1 or 0;
//   - 2 or more: readBlock queues the request on a keep-alive SocketPool and
//     answers 2; waitBlock pumps the pool (one poll cycle of at most 30 ms)
//     and hands out one finished block per call, in the order the pool
//     reported them, with the exact time, from and to of its request.
// Writes are not supported (0).
//
// What the server says is checked before it sizes or fills anything: a
// "Content-Length" beyond the block's bytes, a compressed part announced
// larger than its decoded size, a "kolva-nsamples" whose product is not the
// block's sample count, a body shorter than announced, a failed decoding, a
// status other than 200, a stall (Socket inactivity time-out) or an early
// close each fail that block (0, its bytes counted in the read fail total)
// and never end the process.
//
// Ownership: held by shared pointer like every Access; owns its socket or
// pool and its four working buffers.
//
// Threading: no lock. All block operations, endIO and printInfo run on the
// thread of the one query that uses the access, which also pumps the pool.
// abort() may come from another thread (the one that aborts the query): it
// only requests the disconnect (the pool's atomic close, or the socket's
// atomic connected flag and this access's abort count); the query thread
// notices within one poll cycle, fails the block in flight and cleans up
// itself.
#ifndef KOLVA_DB_ACCESS_ACCESS_NETWORK_H
#define KOLVA_DB_ACCESS_ACCESS_NETWORK_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "db/access/kolva_access.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/net/kolva_socket.h"
#include "kernel/net/kolva_socket_pool.h"
#include "kernel/net/kolva_url.h"

namespace KolvaCpp {

class NetworkAccess : public Access {
 public:
  // An Access (bitsperblock, chmod) reading from the server of url (host
  // name and port), data set = url's parameter "dataset" (empty when it has
  // none). compression: the codec asked of the server, empty for raw
  // blocks. maxConnectedSocket below 2: one unconnected Socket; else a
  // SocketPool(verbose) opened for that many keep-alive connections, at most
  // kMaxConnections (a larger count is cut to it, with a WARNING line).
  // inactivityTimeoutMs: how long any network wait may go without a byte
  // moved before the block fails; requestTimeoutMs: how long one block's
  // request may take in all (waiting for a connection, sending, receiving)
  // before it fails (the socket layer's defaults otherwise).
  NetworkAccess(Url url, const std::string& compression, int bitsperblock, const std::string& chmod,
                int maxConnectedSocket, bool verbose,
                int64_t inactivityTimeoutMs = Socket::kDefaultInactivityTimeout,
                int64_t requestTimeoutMs = Socket::kDefaultRequestTimeout);

  // The most connections one access keeps to its server.
  static constexpr int kMaxConnections = 64;
  ~NetworkAccess() override;

  // "hostname(%s) port(%d) compression(%s)" (category "NETWORK"), the
  // statistics lines under "NETWORK", then, with a pool, the pool's
  // statistics line (which resets them).
  void printInfo() override;
  // Nothing to end: 1.
  int endIO() override;
  // Single connection: requests the disconnect of the socket. Pool: closes
  // the pool (later waits answer 2 and forget the finished blocks; the next
  // read reopens it). Safe from any thread.
  void abort() override;
  // See the class comment; the mode is not looked at. 0 when reads are not
  // permitted (nothing counted).
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  // 0 always; with write permission a timed write that stores nothing.
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  // Without a pool, or with the pool closed: 2. Else one pump step, then 2
  // when nothing has finished, 1 for the oldest finished block (time, from,
  // to and format written; *field left as the caller set it: the block is
  // decoded for that field), 0 when it failed.
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  // The block request for [from, to) of field at time (see the header).
  HttpRequest makeRequest(const KolvaField* field, double time, uint64_t from, uint64_t to) const;

  int maxConnectedSocket;
  Socket::Ptr socket;  // single connection; empty with a pool
  Url url;
  std::string dataset;
  MemoryBlock data;                // decoded samples of the last block
  MemoryBlock compressedData;      // compressed samples as received
  MemoryBlock bitfield;            // decoded bitmask of the last block
  MemoryBlock compressedBitfield;  // compressed bitmask as received
  std::string compression;
  bool verbose;
  SocketPool::Ptr pool;                                  // with 2 or more connections; empty otherwise
  std::list<SocketPool::RequestResponse::Ptr> finished;  // taken from the pool, not yet handed out

 private:
  // What a queued request was for, kept by the pool job's id so that the
  // wait reports the exact values the engine asked with.
  struct Pending {
    double time;
    uint64_t from;
    uint64_t to;
  };

  // The single-connection exchange; true when data and bitfield hold the
  // block. *why names the failure.
  bool fetch(const KolvaField* field, double time, uint64_t from, uint64_t to, int64_t dataBytes,
             int64_t bitmaskBytes, int32_t* format, const char** why);
  // Decodes an answer's compressed parts (already in compressedData and
  // compressedBitfield) into data and bitfield.
  bool decode(const std::string& codec, const KolvaField* field, const KolvaPoint& nsamples,
              int64_t dataBytes, int64_t bitmaskBytes, const char** why);
  void failed(const char* why, uint64_t from, uint64_t to);

  int64_t inactivityTimeout_;
  int64_t requestTimeout_;
  std::map<int32_t, Pending> pending_;  // by job id; query thread only
  std::atomic<uint64_t> aborts_{0};     // abort() calls so far
};

// Decodes compressed into buffer, which is already sized to the decoded
// size. A compressed block as large as the buffer travelled raw and is
// copied; a smaller one is decoded with KolvaDecompress (codec, dtype,
// ndtype, nsamples as the block's dimensions). True only when buffer then
// holds exactly buffer.size decoded bytes; false (never an assertion) for a
// compressed block larger than the buffer, sizes beyond 2^31 - 1 or a
// failed decoding.
bool decompressBlock(const std::string& codec, KolvaDType dtype, int32_t ndtype, KolvaPoint nsamples,
                     const MemoryBlock& compressed, MemoryBlock& buffer);

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_ACCESS_NETWORK_H
