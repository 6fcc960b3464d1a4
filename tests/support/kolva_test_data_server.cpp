// The protocol half of the test data server: requests, faults, the
// actions "readidx", "hzdata" and "createsession".
#include "tests/support/kolva_test_data_server.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "tests/support/kolva_test_data_server_internal.h"

namespace KolvaTest {

using namespace DataServerDetail;

namespace {

using Headers = DataServerHeaders;

// Five components separated by single spaces, the form sent in the kolva-nsamples header.
std::string pointText(const KolvaPoint& p) {
  return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " +
         std::to_string(p[3]) + " " + std::to_string(p[4]);
}

// The comparison is exact and case-sensitive. spoil() uses it to learn whether handle() added a
// Connection header, that is, whether the client asked for keep-alive.
bool hasHeader(const Headers& headers, const std::string& name) {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

}  // namespace

// The handler captures this, so the server object must stay at one address while http_ can call
// it.
TestDataServer::TestDataServer() : http_([this](const HttpTestRequest& r) { return handle(r); }) {}

TestDataServer::~TestDataServer() {
  // Serving stops before the datasets are released, since request handlers work on their files and
  // block accesses.
  stop();
  for (auto& entry : datasets_) {
    Dataset& ds = *entry.second;
    freeDiskAccess(ds.ownedDisk);
    KolvaClose(ds.file);
  }
}

// The blocks pointer is only stored, and the destructor does not free it as such, so it has to
// stay valid while requests are served. Handlers look datasets up without taking mutex_, so add
// them before start().
bool TestDataServer::addDataset(const std::string& name, const std::string& headerText, KolvaAccess* blocks) {
  // Parsing gets a writable copy, which leaves the original text intact for "readidx" to serve
  // byte for byte.
  std::string copy = headerText;
  KolvaFile* file = KolvaOpenFromBuffer("served.idx", &copy[0]);
  if (!file) return false;
  auto ds = std::make_unique<Dataset>();
  ds->headerText = headerText;
  ds->file = file;
  ds->blocks = blocks;
  datasets_[name] = std::move(ds);
  return true;
}

KolvaFile* TestDataServer::file(const std::string& name) const {
  auto it = datasets_.find(name);
  return it == datasets_.end() ? nullptr : it->second->file;
}

bool TestDataServer::start() { return http_.start(); }

void TestDataServer::stop() { http_.stop(); }

// Both arguments go in as they are, so they must already be URL-encoded: dataset "a" with extra
// "compression=zip" ends in "?dataset=a&compression=zip".
std::string TestDataServer::url(const std::string& dataset, const std::string& extra) const {
  std::string text = "http://127.0.0.1:" + std::to_string(port()) + "/mod_kolva?dataset=" + dataset;
  if (!extra.empty()) text += "&" + extra;
  return text;
}

// faults_ and used_ run in parallel: used_[i] counts the requests charged to faults_[i], so both
// lists must change together under the lock.
void TestDataServer::setFault(const DataFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
  used_.push_back(0);
}

void TestDataServer::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  used_.clear();
}

std::vector<HttpTestRequest> TestDataServer::requests(const std::string& action) const {
  std::vector<HttpTestRequest> out;
  for (const HttpTestRequest& r : http_.requests())
    if (r.param("action", "") == action) out.push_back(r);
  return out;
}

std::vector<std::string> TestDataServer::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

// Faults are tried in the order they were set. With skip 1 and count 2, the first matching request
// passes, the second and third are spoilt, and from the fourth on the fault is spent and later
// faults get their turn. A negative count never runs out.
bool TestDataServer::takeFault(const HttpTestRequest& request, DataFault* fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string action = request.param("action", "");
  for (size_t i = 0; i < faults_.size(); ++i) {
    const DataFault& f = faults_[i];
    if (!f.action.empty() && f.action != action) continue;
    int seen = used_[i];
    // A spent fault is passed over without counting, so its counter stays at skip + count.
    if (f.count >= 0 && seen >= f.skip + f.count) continue;
    ++used_[i];
    // Ends the search, so faults further down the list neither see nor count a request that this
    // one lets through.
    if (seen < f.skip) return false;  // this one passes unspoilt
    *fault = f;
    return true;
  }
  return false;
}

HttpTestReply TestDataServer::handle(const HttpTestRequest& request) {
  Answer answer;
  // The answer is worked out before a fault is picked, so side effects happen even when the reply
  // is spoilt: a "createsession" that hits a fault still adds its session.
  if (!this->answer(request, &answer)) {
    // Starts afresh, so nothing a refused action may have filled in leaks into the 404.
    answer = Answer();
    answer.status = 404;
    answer.reason = "NotFound";
  }
  bool keepAlive = request.header("Connection", "") == "Keep-Alive";
  if (keepAlive) answer.headers.emplace_back("Connection", "Keep-Alive");

  DataFault fault;
  // Returns before keepAlive is set below; spoil() decides for itself whether the connection stays
  // open.
  if (takeFault(request, &fault)) return spoil(fault, answer);

  HttpTestReply reply = HttpTestReply::ok(answer.body, answer.headers, false);
  if (answer.status != 200) {
    Headers all;
    all.emplace_back("Content-Length", std::to_string(answer.body.size()));
    all.emplace_back("kolva-svn-revision", "8746");
    all.insert(all.end(), answer.headers.begin(), answer.headers.end());
    reply = HttpTestReply::status(answer.status, answer.reason, all, answer.body);
  }
  reply.keepAlive = keepAlive;
  return reply;
}

HttpTestReply TestDataServer::spoil(const DataFault& fault, const Answer& answer) const {
  Headers headers;
  // Content-Length must stay first, because TruncateBody rewrites headers[0].
  headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  headers.emplace_back("kolva-svn-revision", "8746");
  headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
  std::string body = answer.body;
  int status = answer.status;
  std::string reason = answer.reason;

  // Renders the head without a body, so each case can append all, half or none of it.
  auto head = [&](const Headers& h) { return HttpTestReply::status(status, reason, h).bytes; };
  HttpTestReply reply;
  switch (fault.kind) {
    case DataFault::NotFound:
      return HttpTestReply::status(404, "NotFound",
                                   {{"Content-Length", "0"}, {"kolva-svn-revision", "8746"}});
    case DataFault::BadHead:
      return HttpTestReply::raw("garbage\r\nmore garbage\r\n\r\n");
    case DataFault::Stall:
      return HttpTestReply::stalled();
    // The head announces the full length but half the body follows: of 1001 bytes, 500 are sent
    // before the stall.
    case DataFault::StallMidBody:
      return HttpTestReply::stalled(head(headers) + body.substr(0, body.size() / 2));
    // Sends the same bytes as StallMidBody, but as a raw reply instead of a stalled one.
    case DataFault::CloseEarly:
      return HttpTestReply::raw(head(headers) + body.substr(0, body.size() / 2));
    case DataFault::Reset:
      reply = HttpTestReply::raw(head(headers));
      reply.reset = true;
      return reply;
    case DataFault::Delay:
      reply = HttpTestReply::raw(head(headers) + body, hasHeader(headers, "Connection"));
      reply.delayMs = fault.delayMs;
      return reply;
    case DataFault::DropHeader: {
      Headers kept;
      for (const auto& h : headers)
        if (h.first != fault.header) kept.push_back(h);
      // Looks in kept, not headers, so dropping Connection itself also gives up keep-alive.
      return HttpTestReply::raw(head(kept) + body, hasHeader(kept, "Connection"));
    }
    case DataFault::SetHeader: {
      bool found = false;
      for (auto& h : headers)
        if (h.first == fault.header) h.second = fault.value, found = true;
      if (!found) headers.emplace_back(fault.header, fault.value);
      // A spoilt length leaves the stream out of step: never keep it.
      bool keep = hasHeader(headers, "Connection") && fault.header != "Content-Length";
      return HttpTestReply::raw(head(headers) + body, keep);
    }
    // Here the length is corrected to match the cut body, so 1001 bytes become a well-formed reply
    // of 500. The HTTP layer sees nothing odd, and only a reader that knows the expected size or
    // decodes the data can notice.
    case DataFault::TruncateBody: {
      body.resize(body.size() / 2);
      headers[0].second = std::to_string(body.size());
      return HttpTestReply::raw(head(headers) + body, hasHeader(headers, "Connection"));
    }
    case DataFault::Trickle:
      reply = HttpTestReply::raw(head(headers) + body, hasHeader(headers, "Connection"));
      reply.pieceBytes = 1;
      reply.pieceDelayMs = fault.delayMs;
      return reply;
    case DataFault::CorruptBody:
      // Inverting the bits changes every byte but not the length, so the head still fits the body.
      for (char& c : body) c = static_cast<char>(~c);
      return HttpTestReply::raw(head(headers) + body, hasHeader(headers, "Connection"));
  }
  return HttpTestReply::raw(head(headers) + body);
}

// A false result becomes the 404 in handle().
bool TestDataServer::answer(const HttpTestRequest& request, Answer* out) {
  if (request.method != "GET" || request.path != "/mod_kolva") return false;
  std::string action = request.param("action", "");
  // Handled before the dataset lookup, so a session needs no dataset parameter.
  if (action == "createsession") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids count from 1, taken from the size before the push. The lock also covers the header
    // below, so back() is still this request's id.
    sessions_.push_back(std::to_string(sessions_.size() + 1));
    out->headers.emplace_back("session", sessions_.back());
    return true;
  }
  auto it = datasets_.find(request.param("dataset", ""));
  if (it == datasets_.end()) return false;
  Dataset& ds = *it->second;
  if (action == "readidx") {
    out->body = ds.headerText;
    return true;
  }
  if (action == "hzdata") return answerHzdata(request, ds, out);
  if (action == "query") return answerQuery(request, ds, out);
  return false;
}

bool TestDataServer::answerHzdata(const HttpTestRequest& request, Dataset& ds, Answer* out) {
  KolvaFile* file = ds.file;
  KolvaField* field = KolvaFindField(file, request.param("field", "").c_str());
  uint64_t from = 0, to = 0;
  double time = 0;
  if (!field || !ds.blocks || !parseUInt64(request.param("from", ""), &from) ||
      !parseUInt64(request.param("to", ""), &to) || !parseDouble(request.param("time", ""), &time))
    return false;
  // Any part of one stored block.
  if (to <= from || to - from > uint64_t(file->samplesperblock) ||
      (from >> file->bitsperblock) != ((to - 1) >> file->bitsperblock))
    return false;
  // The range is now known to be nonempty and inside one block. With bitsperblock 16, 65536 to
  // 131072 has both ends in block 1, while 65535 to 65537 touches blocks 0 and 1 and was refused.
  int64_t n = static_cast<int64_t>(to - from);
  // Zero-filled, so samples that the access does not write go out as zeros.
  std::string data(static_cast<size_t>(KolvaGetNumBytes(field->dtype, field->ndtype, n)), '\0');
  std::string bitmask(field->bitfield ? static_cast<size_t>((n + 7) / 8) : 0, '\0');
  KolvaQueryBuffers buffers =
      KolvaMakeQueryBuffers(static_cast<int64_t>(data.size()), reinterpret_cast<uint8_t*>(&data[0]),
                            static_cast<int64_t>(bitmask.size()),
                            bitmask.empty() ? nullptr : reinterpret_cast<uint8_t*>(&bitmask[0]));

  KolvaAccess* blocks = ds.blocks;
  int32_t format = 0;
  int result = blocks->read(blocks, 'r', field, time, from, to, &format, buffers);
  // Bounds the polling, so a block that never completes cannot hold the request for good.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  while (result == 2 && std::chrono::steady_clock::now() < deadline) {
    // wait() gets copies because it can write through these pointers, and the requested range is
    // still needed for the dims below.
    KolvaField* f = field;
    double t = time;
    uint64_t a = from, b = to;
    result = blocks->wait(blocks, 'r', &f, &t, &a, &b, &format, buffers);
    // Pauses between polls, so an access that keeps answering 2 does not spin the thread.
    if (result == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Runs on success and failure alike, before the result is judged. The access must therefore
  // accept another read after a close.
  blocks->close(blocks);
  // A read still pending at the deadline is refused like a failed one.
  if (result != 1) return false;

  KolvaPoint dims = KolvaGetHzRangeDims(file, from, to);
  out->headers.emplace_back("kolva-format", std::to_string(format));
  out->headers.emplace_back("kolva-nsamples", pointText(dims));
  std::string codec = request.param("compression", "");
  // Without a codec the samples and bitmask are simply joined and no size headers are sent, so the
  // client has to work out the split from the sample count.
  if (codec.empty()) {
    out->body = data + bitmask;
    return true;
  }
  std::string codedData = codePart(codec, field->dtype, field->ndtype, dims, data);
  // The bitmask is coded apart from the samples and with "zip" whatever codec was asked for.
  std::string codedBitmask = codePart("zip", KOLVA_DTYPE_BIT, 1, dims, bitmask);
  out->headers.emplace_back("kolva-compression", codec);
  // The coded sizes tell the client where to split the body: with 300 and 20, the bitmask starts
  // at byte 300 of 320.
  out->headers.emplace_back("kolva-buffer-size", std::to_string(codedData.size()));
  out->headers.emplace_back("kolva-bitfield-size", std::to_string(codedBitmask.size()));
  out->body = codedData + codedBitmask;
  return true;
}

}  // namespace KolvaTest
