// Fuzz target for a block answer of the data server as NetworkAccess takes
// it from its pool: the first byte picks the field, the rest is the response
// head (up to the blank line) and the body. Whatever the server says, the
// block is delivered or failed without a crash, an assertion or a byte
// written outside the caller's buffers (guard bytes after each part).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/access/kolva_access_network.h"
#include "kolvaio/kolva.h"

namespace {

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

KolvaFile* dataset() {
  static KolvaFile* file = [] {
    std::string text =
        "(version)\n6\n(box)\n0 15 0 15\n(fields)\ndata 1*uint8 bitfield + vel 3*float32 + depth 1*uint16\n"
        "(bits)\nV01010101\n(bitsperblock)\n8\n(blocksperfile)\n4\n";
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    return KolvaOpenFromBuffer("/nonexistent/fuzz/hzdata.idx", buffer.data());
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KolvaLogHook = quietLog;
  std::FILE* savedOut = stdout;
  std::FILE* savedErr = stderr;
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull) stdout = stderr = devnull;
  KolvaFile* file = dataset();
  if (!file || size < 1) {
    stdout = savedOut, stderr = savedErr;
    return 0;
  }
  KolvaField* field = &file->fields[data[0] % file->nfields];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t blank = text.find("\r\n\r\n");
  std::string head = text.substr(0, blank);
  std::string body = blank == std::string::npos ? std::string() : text.substr(blank + 4);

  {
    KolvaCpp::NetworkAccess access(KolvaCpp::Url("http://127.0.0.1:1/mod_kolva?dataset=f"), "zip", 8, "r", 2,
                                   false);
    auto job = std::make_shared<KolvaCpp::SocketPool::RequestResponse>();
    job->request = access.makeRequest(field, 0, 0, 256);
    job->response = KolvaCpp::HttpResponse::parse(head);
    if (!job->body.resize(int64_t(body.size()))) std::abort();
    if (!body.empty()) std::memcpy(job->body.data, body.data(), body.size());
    access.finished.push_back(job);

    const size_t dataBytes = size_t(KolvaGetNumBytes(field->dtype, field->ndtype, 256)), maskBytes = 32;
    std::vector<uint8_t> samples(dataBytes + 16, 0xA5), mask(maskBytes + 16, 0xA5);
    KolvaQueryBuffers buffers =
        KolvaMakeQueryBuffers(int64_t(dataBytes), samples.data(), int64_t(maskBytes), mask.data());
    KolvaField* out = field;
    double time = -1;
    uint64_t from = 1, to = 1;
    int32_t format = 0;
    int r = access.waitBlock('r', &out, &time, &from, &to, &format, buffers);
    if (r != 0 && r != 1) std::abort();
    if (from != 0 || to != 256 || time != 0) std::abort();
    for (size_t i = dataBytes; i < samples.size(); ++i)
      if (samples[i] != 0xA5) std::abort();
    for (size_t i = field->bitfield ? maskBytes : 0; i < mask.size(); ++i)
      if (mask[i] != 0xA5) std::abort();
  }
  stdout = savedOut, stderr = savedErr;
  return 0;
}
