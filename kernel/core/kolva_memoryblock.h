// A growable byte block whose memory comes from the tracked allocator
// (Application::reallocMemory), so it counts against the configured memory
// limit and is refused, not crashed on, when the limit is reached.
//
// Ownership: a MemoryBlock owns its data and frees it when destroyed. It
// cannot be copied implicitly (two owners of one tracked block); it can be
// moved, swapped, or copied explicitly with copyFrom. A block must be freed
// while the Application that allocated it still exists.
//
// Threading: none of its own; one thread at a time per block.
#ifndef KOLVA_KERNEL_CORE_MEMORYBLOCK_H
#define KOLVA_KERNEL_CORE_MEMORYBLOCK_H

#include <cstdint>

namespace KolvaCpp {

class MemoryBlock {
 public:
  MemoryBlock() = default;
  ~MemoryBlock() { clear(); }

  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  // Takes over other's block; other is left empty.
  MemoryBlock(MemoryBlock&& other) noexcept { swap(other); }
  MemoryBlock& operator=(MemoryBlock&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }

  // Makes capacity at least n bytes (exactly n when it has to grow); size is
  // unchanged. False for a negative n or when the allocator refuses, with
  // the block unchanged. file/line name the caller for the allocator.
  bool reserve(int64_t n, const char* file = __builtin_FILE(), int line = __builtin_LINE());

  // Sets size to n, first growing capacity to exactly n when it is smaller.
  // Shrinking keeps capacity and the bytes. False for a negative n or when
  // the allocator refuses, with the block unchanged.
  bool resize(int64_t n, const char* file = __builtin_FILE(), int line = __builtin_LINE());

  // The data, or null while size is 0 (even when bytes are still allocated).
  unsigned char* getData() { return size ? data : nullptr; }
  const unsigned char* getData() const { return size ? data : nullptr; }

  // Sets each of the first size bytes to value. Always true.
  bool fill(unsigned char value);

  // Frees the data and sets size, capacity and data to zero.
  void clear();

  // Makes capacity equal to size: frees the data when size is 0; otherwise
  // reallocates to exactly size bytes (kept as it was when the allocator
  // refuses). Always true.
  bool shrinkToFit(const char* file = __builtin_FILE(), int line = __builtin_LINE());

  // Exchanges all three fields with other.
  void swap(MemoryBlock& other) noexcept;

  // Makes this block an independent copy of other's size bytes (capacity
  // becomes at least other.size). False when the allocator refuses, with
  // this block unchanged.
  bool copyFrom(const MemoryBlock& other, const char* file = __builtin_FILE(), int line = __builtin_LINE());

  int64_t size = 0;              // bytes in use
  int64_t capacity = 0;          // bytes allocated, always at least size
  unsigned char* data = nullptr; // the tracked block, null while nothing is allocated
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_MEMORYBLOCK_H
