/*
 * Requests blocks over HTTP and turns each checked answer into samples and bitmask in the caller's
 * buffers. With a single socket, readBlock has fetch do the whole exchange and then copies the
 * result out. With a pool, readBlock queues the request and notes its range in pending_, and
 * waitBlock later matches a finished job to that note, checks it and unpacks it. Both ways share
 * makeRequest, the header checks and decode, and both carry the reason of a failure in why. The
 * working buffers are reused from block to block, so a block must be copied out before the next
 * one is handled.
 */
#include "db/access/kolva_access_network.h"

#include <climits>
#include <cstring>
#include <utility>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// A byte count of a response header: absent or empty gives 0; anything but
// decimal digits, or a value above max, is refused.
bool headerSize(const HttpResponse& response, const char* name, int64_t max, int64_t* value) {
  std::string text = Utils::trim(response.getHeader(name, ""));
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // The limit is tested after each digit, so a long run of digits stops as soon as it passes
    // max. With max 4096, "99999" is refused at 9999, and the caller's value stays untouched.
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// "kolva-nsamples": at least two integers; axes not given (0) count as 1;
// every axis positive and the product equal to the block's sample count.
bool blockDims(const HttpResponse& response, int64_t samples, KolvaPoint* dims) {
  std::string text = response.getHeader("kolva-nsamples", "");
  KolvaPoint p;
  if (!KolvaScanfPoint(text.c_str(), &p)) return false;
  int64_t product = 1;
  for (int k = 0; k < 5; ++k) {
    // An axis sent as 0 is treated like a missing one. For 65536 samples, "256 256" becomes 256,
    // 256, 1, 1, 1 and passes.
    if (p[k] == 0) p[k] = 1;
    if (p[k] < 0) return false;
    product *= p[k];
    // Each factor is at least 1 here, so the product cannot shrink again and an excess is final.
    if (product > samples) return false;
  }
  if (product != samples) return false;
  *dims = p;
  return true;
}

// The format code of an answer (absent or empty: 0).
int32_t blockFormat(const HttpResponse& response) {
  return Utils::toInt(response.getHeader("kolva-format", "0"));
}

}  // namespace

bool decompressBlock(const std::string& codec, KolvaDType dtype, int32_t ndtype, KolvaPoint nsamples,
                     const MemoryBlock& compressed, MemoryBlock& buffer) {
  if (compressed.size > buffer.size) return false;
  if (compressed.size == buffer.size) {
    if (buffer.size) std::memcpy(buffer.data, compressed.data, static_cast<size_t>(buffer.size));
    return true;
  }
  // The decoder takes 32-bit sizes. The compressed size is below the buffer size at this point, so
  // one test covers both casts.
  if (buffer.size > INT32_MAX) return false;
  int32_t produced = static_cast<int32_t>(buffer.size);
  if (!KolvaDecompress(codec.c_str(), dtype, ndtype, nsamples, static_cast<int32_t>(compressed.size),
                       compressed.data, &produced, buffer.data))
    return false;
  // A decoder that succeeds with another length still counts as failed, because part of the buffer
  // would not belong to this block.
  return produced == buffer.size;
}

NetworkAccess::NetworkAccess(Url url_, const std::string& compression_, int bitsperblock,
                             const std::string& chmod, int maxConnectedSocket_, bool verbose_,
                             int64_t inactivityTimeoutMs, int64_t requestTimeoutMs)
    : Access(bitsperblock, chmod),
      maxConnectedSocket(maxConnectedSocket_),
      url(std::move(url_)),
      compression(compression_),
      verbose(verbose_),
      inactivityTimeout_(inactivityTimeoutMs),
      requestTimeout_(requestTimeoutMs) {
  // Read from the member, since the parameter url_ has already been moved from.
  dataset = url.getParam("dataset", "");
  // Every connection is a descriptor of this process: a count from a
  // configuration file must not exhaust them.
  if (maxConnectedSocket > kMaxConnections) {
    KOLVA_LOG("NETWORK", "WARNING", "maxConnectedSocket(%d) is cut to %d", maxConnectedSocket, kMaxConnections);
    maxConnectedSocket = kMaxConnections;
  }
  // Just one of socket and pool is created, and the other methods test pool to know which way of
  // working applies. A count of 0 or less also gives the single socket.
  if (maxConnectedSocket < 2) {
    socket = std::make_shared<Socket>(inactivityTimeout_, requestTimeout_);
  } else {
    pool = std::make_shared<SocketPool>(verbose, inactivityTimeout_, requestTimeout_);
    pool->open(url.hostname, url.port, maxConnectedSocket, true);
  }
}

NetworkAccess::~NetworkAccess() = default;

void NetworkAccess::printInfo() {
  KOLVA_LOG("NETWORK", "INFO", "hostname(%s) port(%d) compression(%s)", url.hostname.c_str(), url.port,
            compression.c_str());
  printStatistics("NETWORK");
  if (pool) pool->printStatistics(true);
}

int NetworkAccess::endIO() { return 1; }

void NetworkAccess::abort() {
  if (pool) {
    pool->close();
    return;
  }
  // Only the request: the query thread sees the flag in its transfer loop
  // and disconnects the socket itself.
  aborts_.fetch_add(1);
  // The abort count complements this flag: fetch compares it once the socket is open, and
  // readBlock compares it after a failure to keep an abort out of the log.
  socket->connected.store(false);
}

HttpRequest NetworkAccess::makeRequest(const KolvaField* field, double time, uint64_t from,
                                       uint64_t to) const {
  HttpRequest request("/mod_kolva", "GET");
  std::string codec = compression;
  // A field with "filter" in its options is requested as zip whatever codec was configured. An
  // empty compression stays empty, so raw blocks remain raw.
  if (!compression.empty() && std::strstr(field->options, "filter")) codec = "zip";
  request.params["action"] = "hzdata";
  request.params["compression"] = codec;
  request.params["dataset"] = dataset;
  request.params["field"] = field->name;
  request.params["from"] = Utils::toString(static_cast<int64_t>(from));
  // Narrowing to float can lose digits of the time, which is why waitBlock prefers the double kept
  // in pending_.
  request.params["time"] = Utils::toString(static_cast<float>(time));
  request.params["to"] = Utils::toString(static_cast<int64_t>(to));
  return request;
}

void NetworkAccess::failed(const char* why, uint64_t from, uint64_t to) {
  KOLVA_LOG("NETWORK", "ERROR", "hzdata from(%llu) to(%llu) failed: %s",
            static_cast<unsigned long long>(from), static_cast<unsigned long long>(to), why);
}

bool NetworkAccess::decode(const std::string& codec, const KolvaField* field, const KolvaPoint& nsamples,
                           int64_t dataBytes, int64_t bitmaskBytes, const char** why) {
  // Sizing comes first because decompressBlock takes the expected length from the size of its
  // output buffer.
  if (!data.resize(dataBytes) || !bitfield.resize(bitmaskBytes)) {
    *why = "out of memory";
    return false;
  }
  // A part announced with 0 bytes carries nothing: it reads as zeros rather
  // than as whatever an earlier block left in the buffer.
  if (compressedData.size == 0) {
    data.fill(0);
  } else if (!decompressBlock(codec, field->dtype, field->ndtype, nsamples, compressedData, data)) {
    *why = "cannot decode the samples";
    return false;
  }
  // The bitmask does not follow codec: it is decoded as zip, one bit per sample, whatever the
  // samples use.
  if (compressedBitfield.size == 0) {
    bitfield.fill(0);
  } else if (!decompressBlock("zip", KOLVA_DTYPE_BIT, 1, nsamples, compressedBitfield, bitfield)) {
    *why = "cannot decode the bitmask";
    return false;
  }
  return true;
}

bool NetworkAccess::fetch(const KolvaField* field, double time, uint64_t from, uint64_t to, int64_t dataBytes,
                          int64_t bitmaskBytes, int32_t* format, const char** why) {
  uint64_t abortsBefore = aborts_.load();
  // Both buffers are sized before the exchange because a raw answer is received straight into
  // them.
  if (!data.resize(dataBytes) || !bitfield.resize(bitmaskBytes)) {
    *why = "out of memory";
    return false;
  }
  if (!socket->open(url.hostname, url.port)) {
    *why = "cannot connect";
    return false;
  }
  // An abort that came while the socket was being opened.
  if (aborts_.load() != abortsBefore) socket->connected.store(false);
  if (!socket->writeRequest(makeRequest(field, time, from, to))) {
    *why = "cannot send the request";
    return false;
  }
  HttpResponse response = socket->readResponse();
  if (response.status != 200) {
    *why = "no answer 200";
    return false;
  }
  *format = blockFormat(response);

  // The announced length is bounded by the block before anything is read.
  int64_t blockBytes = dataBytes + bitmaskBytes;
  bool announced = !Utils::trim(response.getHeader("Content-Length", "")).empty();
  int64_t length = response.getContentLength(blockBytes);
  if (length < 0) {
    *why = "bad Content-Length";
    return false;
  }

  std::string codec = response.getHeader("kolva-compression", "");
  if (codec.empty()) {
    // Without a Content-Length this test is skipped and a short body shows up as a failed
    // transfer. With 4000 sample bytes and 125 bitmask bytes, an announced 4100 is refused.
    if (announced && length < blockBytes) {
      *why = "body shorter than the block";
      return false;
    }
    if ((dataBytes && !socket->transfer(data.data, 0, dataBytes, "rb")) ||
        (bitmaskBytes && !socket->transfer(bitfield.data, 0, bitmaskBytes, "rb"))) {
      *why = "cannot receive the block";
      return false;
    }
    return true;
  }

  KolvaPoint nsamples;
  int64_t c = 0, m = 0;
  if (!blockDims(response, static_cast<int64_t>(to - from), &nsamples)) {
    *why = "bad kolva-nsamples";
    return false;
  }
  // Each part is limited to its decoded size, so c + m cannot exceed blockBytes and the two
  // resizes below stay within one block.
  if (!headerSize(response, "kolva-buffer-size", dataBytes, &c) ||
      !headerSize(response, "kolva-bitfield-size", bitmaskBytes, &m)) {
    *why = "bad kolva-buffer-size or kolva-bitfield-size";
    return false;
  }
  if (announced && length < c + m) {
    *why = "body shorter than announced";
    return false;
  }
  if (!compressedData.resize(c) || !compressedBitfield.resize(m)) {
    *why = "out of memory";
    return false;
  }
  if ((c && !socket->transfer(compressedData.data, 0, c, "rb")) ||
      (m && !socket->transfer(compressedBitfield.data, 0, m, "rb"))) {
    *why = "cannot receive the block";
    return false;
  }
  return decode(codec, field, nsamples, dataBytes, bitmaskBytes, why);
}

int NetworkAccess::readBlock(int /*mode*/, KolvaField* field, double time, uint64_t from, uint64_t to,
                             int32_t* format, KolvaQueryBuffers buffers) {
  if (!canRead()) return 0;
  int64_t start = beginRead();
  // The addresses are unsigned, so their order is tested before subtracting. A reversed range
  // gives 0 samples instead of a huge count.
  int64_t samples = to > from ? static_cast<int64_t>(to - from) : 0;
  int64_t dataBytes = KolvaGetNumBytes(field->dtype, field->ndtype, samples);
  // Rounded up to whole bytes: 1000 samples take 125 bytes, 1001 take 126.
  int64_t bitmaskBytes = field->bitfield ? (samples + 7) / 8 : 0;
  const char* why = nullptr;

  // The checks run before any request goes out, and the first one that fails sets why. A null
  // buffer is accepted: its size is not tested and its copy is skipped.
  if (samples <= 0) {
    why = "empty range";
  } else if (dataBytes < 0 || dataBytes > INT64_MAX / 2) {
    why = "range too large for a block";
  } else if ((buffers.data && buffers.data_size < dataBytes) ||
             (buffers.bitmask && bitmaskBytes && buffers.bitmask_size < bitmaskBytes)) {
    why = "buffers smaller than the block";
  } else if (pool) {
    // A pool closed by abort is reopened here. The finished jobs and the notes go together, since
    // both belong to requests made before the close.
    if (!pool->isOpen()) {
      pool->open(url.hostname, url.port, maxConnectedSocket, true);
      finished.clear();
      pending_.clear();
    }
    if (pool->addRequest(makeRequest(field, time, from, to), dataBytes + bitmaskBytes)) {
      // The job just queued is taken to have the id before nextJobId, and waitBlock looks the note
      // up by that id. No other request may be queued between the two lines.
      pending_[pool->nextJobId - 1] = Pending{time, from, to};
      // Only the queuing is timed here; the bytes are counted as read or failed when waitBlock
      // handles the answer.
      endRead(start);
      return 2;
    }
    why = "request refused by the pool";
  } else {
    uint64_t abortsBefore = aborts_.load();
    bool ok = fetch(field, time, from, to, dataBytes, bitmaskBytes, format, &why);
    // The block already sits in this access's own buffers, so disconnecting before the copy loses
    // nothing.
    socket->disconnect();
    if (ok) {
      // The copy happens only once the whole block has arrived and been decoded, so a failed fetch
      // leaves the caller's sample and bitmask buffers as they were.
      if (buffers.data && dataBytes) std::memcpy(buffers.data, data.data, static_cast<size_t>(dataBytes));
      if (buffers.bitmask && bitmaskBytes)
        std::memcpy(buffers.bitmask, bitfield.data, static_cast<size_t>(bitmaskBytes));
      addReadOk(dataBytes + bitmaskBytes);
      endRead(start);
      return 1;
    }
    if (aborts_.load() != abortsBefore) why = nullptr;  // aborted: not worth a line
  }

  if (why) failed(why, from, to);
  // An aborted block has no why and no log line but is still counted here. A negative dataBytes,
  // from a range that was too large, counts as 0.
  addReadFail((dataBytes > 0 ? dataBytes : 0) + bitmaskBytes);
  endRead(start);
  return 0;
}

int NetworkAccess::writeBlock(int /*mode*/, KolvaField* /*field*/, double /*time*/, uint64_t /*from*/,
                              uint64_t /*to*/, int32_t /*format*/, KolvaQueryBuffers /*buffers*/) {
  if (!canWrite()) return 0;
  endWrite(beginWrite());
  return 0;
}

int NetworkAccess::waitBlock(int /*mode*/, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                             int32_t* format, KolvaQueryBuffers buffers) {
  if (!pool) return 2;
  // The finished jobs are dropped here and not in abort, because the list has no lock and belongs
  // to the query thread.
  if (!pool->isOpen()) {
    finished.clear();
    return 2;
  }
  // One pump may finish several jobs. They queue behind those left from earlier calls, and a
  // single one is handed out per call.
  for (auto& job : pool->processJobs(30, 0)) finished.push_back(job);
  if (finished.empty()) return 2;

  SocketPool::RequestResponse::Ptr job = finished.front();
  finished.pop_front();

  // The block this answer is for, exactly as it was asked for.
  auto it = pending_.find(job->id);
  // The note is erased once used, which keeps pending_ from growing. A job without a note falls
  // back to the text of its own request, where the time has passed through a float.
  if (it != pending_.end()) {
    *time = it->second.time;
    *from = it->second.from;
    *to = it->second.to;
    pending_.erase(it);
  } else {
    *time = static_cast<double>(Utils::toFloat(job->request.params["time"]));
    *from = static_cast<uint64_t>(Utils::toInt64(job->request.params["from"]));
    *to = static_cast<uint64_t>(Utils::toInt64(job->request.params["to"]));
  }

  // The sizes follow the field passed to this call, not the one named in the request, so the
  // caller must wait with the same field it read.
  const KolvaField* f = *field;
  int64_t samples = *to > *from ? static_cast<int64_t>(*to - *from) : 0;
  int64_t dataBytes = KolvaGetNumBytes(f->dtype, f->ndtype, samples);
  int64_t bitmaskBytes = f->bitfield ? (samples + 7) / 8 : 0;
  const HttpResponse& response = job->response;
  const MemoryBlock& body = job->body;
  const char* why = nullptr;
  KolvaPoint nsamples;
  int64_t c = 0, m = 0;

  // The order of these tests matters: the block's size limits c and m, and c + m is held against
  // the body before anything is copied out of it.
  if (dataBytes < 0 || dataBytes > INT64_MAX / 2) {
    why = "range too large for a block";
  } else if (response.status != 200 || body.size == 0) {
    why = "no answer 200 with a body";
  } else if (!blockDims(response, samples, &nsamples)) {
    why = "bad kolva-nsamples";
  } else if ((buffers.data && buffers.data_size < dataBytes) ||
             (buffers.bitmask && bitmaskBytes && buffers.bitmask_size < bitmaskBytes)) {
    why = "buffers smaller than the block";
  } else if (response.getHeader("kolva-compression", "").empty()) {
    // A longer body passes, and the bytes beyond the block are not looked at.
    if (body.size < dataBytes + bitmaskBytes) {
      why = "body shorter than the block";
    } else {
      if (buffers.data && dataBytes) std::memcpy(buffers.data, body.data, static_cast<size_t>(dataBytes));
      if (buffers.bitmask && bitmaskBytes)
        std::memcpy(buffers.bitmask, body.data + dataBytes, static_cast<size_t>(bitmaskBytes));
    }
  } else if (!headerSize(response, "kolva-buffer-size", dataBytes, &c) ||
             !headerSize(response, "kolva-bitfield-size", bitmaskBytes, &m)) {
    why = "bad kolva-buffer-size or kolva-bitfield-size";
  } else if (body.size < c + m) {
    why = "body shorter than announced";
  } else if (!compressedData.resize(c) || !compressedBitfield.resize(m)) {
    why = "out of memory";
  } else {
    // The compressed bitmask follows the compressed samples directly. With c 900 and m 40 the body
    // needs at least 940 bytes, and the bitmask starts at offset 900.
    if (c) std::memcpy(compressedData.data, body.data, static_cast<size_t>(c));
    if (m) std::memcpy(compressedBitfield.data, body.data + c, static_cast<size_t>(m));
    // When decoding fails, why has been set by decode, so control reaches the failure branch below
    // with nothing copied to the caller.
    if (decode(response.getHeader("kolva-compression", ""), f, nsamples, dataBytes, bitmaskBytes, &why)) {
      if (buffers.data && dataBytes) std::memcpy(buffers.data, data.data, static_cast<size_t>(dataBytes));
      if (buffers.bitmask && bitmaskBytes)
        std::memcpy(buffers.bitmask, bitfield.data, static_cast<size_t>(bitmaskBytes));
    }
  }

  // The time and range are already written even for a failed block, which lets
  // MultiplexAccess::waitBlock ask its later children for the same one. The format is written only
  // on success.
  if (why) {
    failed(why, *from, *to);
    addReadFail((dataBytes > 0 ? dataBytes : 0) + bitmaskBytes);
    return 0;
  }
  *format = blockFormat(response);
  addReadOk(dataBytes + bitmaskBytes);
  return 1;
}

}  // namespace KolvaCpp
