#include "kernel/stream/kolva_memoryoutputstream.h"

#include <cstdint>
#include <cstring>

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

// Slack added when the block has to grow, so that a run of small writes
// reallocates only every 32 KB.
constexpr int64_t kGrowthSlack = 32768;

}  // namespace

int64_t MemoryOutputStream::write(const void* buffer, int64_t count) {
  if (!block || count < 0) return -1;
  if (count == 0) return 0;
  int64_t oldSize = block->size;
  if (count > INT64_MAX - kGrowthSlack - oldSize) {  // the new size would not be a 64-bit count
    KOLVA_LOG("MEMOUTSTREAM", "ERROR", "Cannot allocate memory");
    block = nullptr;
    return -1;
  }
  int64_t newSize = oldSize + count;
  if (newSize > block->capacity) block->reserve(newSize + kGrowthSlack);
  if (!block->resize(newSize)) {
    KOLVA_LOG("MEMOUTSTREAM", "ERROR", "Cannot allocate memory");
    block = nullptr;
    return -1;
  }
  std::memcpy(block->data + oldSize, buffer, static_cast<size_t>(count));
  return count;
}

std::string MemoryOutputStream::toString() const {
  if (!block || block->size == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(block->data), static_cast<size_t>(block->size));
}

}  // namespace KolvaCpp
