// Pieces shared by the two halves of the test data server: the protocol
// (kolva_test_data_server.cpp) and the parts that run the storage library's
// disk access and query engine (kolva_test_data_server_engine.cpp).
#ifndef KOLVA_TESTS_SUPPORT_TEST_DATA_SERVER_INTERNAL_H
#define KOLVA_TESTS_SUPPORT_TEST_DATA_SERVER_INTERNAL_H

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_io.h"
#include "tests/support/kolva_test_data_server.h"

namespace KolvaTest {

using DataServerHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestDataServer::Dataset {
  std::string headerText;
  KolvaFile* file = nullptr;         // the server's own parse, owned
  KolvaAccess* blocks = nullptr;     // the block source; not owned unless it is ownedDisk
  KolvaAccess* ownedDisk = nullptr;  // a disk access the server made
};

struct TestDataServer::Answer {
  int status = 200;
  std::string reason = "OK";
  DataServerHeaders headers;  // after "Content-Length" and the revision header
  std::string body;
};

namespace DataServerDetail {

// Largest grid a "query" answer is made for (samples).
constexpr int64_t kMaxQuerySamples = int64_t(1) << 26;

// Whole-text decimal numbers; false for anything else.
inline bool parseUInt64(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0) return false;
  *value = v;
  return true;
}

inline bool parseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < INT_MIN || v > INT_MAX) return false;
  *value = int(v);
  return true;
}

inline bool parseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != 0) return false;
  *value = v;
  return true;
}

// The part coded with codec when that makes it smaller, else the raw bytes.
inline std::string codePart(const std::string& codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims,
                            const std::string& raw) {
  if (raw.empty() || raw.size() > size_t(INT32_MAX / 2)) return raw;
  int32_t length = static_cast<int32_t>(raw.size());
  std::vector<uint8_t> out(static_cast<size_t>(KolvaCompressBound(length)));
  int32_t outLength = static_cast<int32_t>(out.size());
  if (!KolvaCompress(codec.c_str(), dtype, ndtype, dims, length, reinterpret_cast<const uint8_t*>(raw.data()),
                     &outLength, out.data()))
    return raw;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(outLength));
}

// Ends and frees a disk access the server made (null is fine).
void freeDiskAccess(KolvaAccess* disk);

}  // namespace DataServerDetail
}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_DATA_SERVER_INTERNAL_H
