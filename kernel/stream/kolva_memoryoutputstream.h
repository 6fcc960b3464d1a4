// An OutputStream that appends to a MemoryBlock.
//
// The stream does not own the block: whoever made the block frees it, and
// the block must outlive the stream's use. Writes grow the block with 32 KB
// of slack. When the tracked allocator refuses to grow it, the write logs
// "Cannot allocate memory" (MEMOUTSTREAM, ERROR) and the stream detaches:
// the block keeps the bytes it had, and every later write fails.
#ifndef KOLVA_KERNEL_STREAM_MEMORYOUTPUTSTREAM_H
#define KOLVA_KERNEL_STREAM_MEMORYOUTPUTSTREAM_H

#include <string>

#include "kernel/core/kolva_memoryblock.h"
#include "kernel/stream/kolva_outputstream.h"

namespace KolvaCpp {

class MemoryOutputStream : public OutputStream {
 public:
  // Attaches block (null: detached); bytes go after its current size.
  explicit MemoryOutputStream(MemoryBlock* block) : block(block) {}

  void flush() override {}
  // Not supported: -1 whatever the position.
  int64_t seek(int64_t) override { return -1; }
  // The block's size (0 when detached).
  int64_t tell() override { return block ? block->size : 0; }
  // Appends count bytes; returns count, 0 for 0, or -1 when detached, for a
  // negative count, or when the block cannot grow (the stream detaches).
  int64_t write(const void* buffer, int64_t count) override;

  // The block's bytes as a text; empty when detached or empty.
  std::string toString() const;

 private:
  MemoryBlock* block;
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_STREAM_MEMORYOUTPUTSTREAM_H
