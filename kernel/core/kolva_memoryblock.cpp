/*
 * Grows, shrinks, copies and frees one tracked allocation. Requests for more room pass from resize
 * to reserve, which updates the fields only after the allocator has delivered, so a refusal leaves
 * them as they were. Freeing goes through clear, which requests size 0.
 */
#include "kernel/core/kolva_memoryblock.h"

#include <cstring>
#include <utility>

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

// Every block goes through the tracked allocator; the hook handles the case
// of no Application the same way the storage library's calls do.
unsigned char* reallocate(const char* file, int line, void* old, int64_t size) {
  return static_cast<unsigned char*>(applicationAllocHook(file, line, old, size));
}

}  // namespace

bool MemoryBlock::reserve(int64_t n, const char* file, int line) {
  if (n < 0) return false;
  if (capacity >= n) return true;
  // Here n exceeds a capacity of at least 0, so this never requests size 0, which clear uses to
  // free.
  unsigned char* grown = reallocate(file, line, data, n);
  if (!grown) return false;
  data = grown;
  capacity = n;
  return true;
}

bool MemoryBlock::resize(int64_t n, const char* file, int line) {
  if (n < 0) return false;
  if (n > capacity && !reserve(n, file, line)) return false;
  size = n;
  return true;
}

bool MemoryBlock::fill(unsigned char value) {
  if (size) std::memset(data, value, static_cast<size_t>(size));
  return true;
}

void MemoryBlock::clear() {
  if (data) reallocate(__FILE__, __LINE__, data, 0);
  data = nullptr;
  size = 0;
  capacity = 0;
}

bool MemoryBlock::shrinkToFit(const char* file, int line) {
  if (size == capacity) return true;
  // Size 0 must not reach the reallocation below: its null result would read as a refusal and
  // leave data pointing at freed memory.
  if (size == 0) {
    clear();
    return true;
  }
  unsigned char* shrunk = reallocate(file, line, data, size);
  if (shrunk) {
    data = shrunk;
    capacity = size;
  }
  return true;
}

void MemoryBlock::swap(MemoryBlock& other) noexcept {
  std::swap(size, other.size);
  std::swap(capacity, other.capacity);
  std::swap(data, other.data);
}

bool MemoryBlock::copyFrom(const MemoryBlock& other, const char* file, int line) {
  if (this == &other) return true;
  // Filling a local first keeps this block intact on refusal; after the swap, the local's
  // destructor frees the old data.
  MemoryBlock copy;
  if (!copy.resize(other.size, file, line)) return false;
  if (other.size) std::memcpy(copy.data, other.data, static_cast<size_t>(other.size));
  swap(copy);
  return true;
}

}  // namespace KolvaCpp
