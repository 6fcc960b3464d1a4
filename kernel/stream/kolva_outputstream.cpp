/*
 * Builds the typed readers and writers on the byte-level read and write of a subclass, and adds
 * the chunked copy between streams and a stdio file reader. Values pass through readValue and
 * writeValue as raw bytes, and floating-point values take the path of the integer with the same
 * width. readAll joins both sides by copying the remaining input into a MemoryBlock through a
 * MemoryOutputStream. Nothing in the bytes marks a type, so values must be read in the order and
 * with the types they were written.
 */
#include "kernel/stream/kolva_outputstream.h"

#include <cstring>

#include "kernel/core/kolva_memoryblock.h"
#include "kernel/stream/kolva_memoryoutputstream.h"

namespace KolvaCpp {

namespace {

// Reads exactly sizeof(T) bytes into value; false (value untouched) when
// fewer arrive. Values travel as their raw bytes in the machine's order,
// which is little-endian here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "typed stream values are little-endian");

template <typename T>
bool readValue(InputStream& in, T& value) {
  unsigned char bytes[sizeof(T)];
  // A short read still consumes the bytes that did arrive; they are not put back.
  if (in.read(bytes, sizeof(T)) != static_cast<int64_t>(sizeof(T))) return false;
  std::memcpy(&value, bytes, sizeof(T));
  return true;
}

template <typename T>
bool writeValue(OutputStream& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  return out.write(bytes, sizeof(T)) == static_cast<int64_t>(sizeof(T));
}

}  // namespace

// ---- InputStream

int InputStream::readUChar() {
  signed char value = 0;
  return readValue(*this, value) ? value : 0;
}

bool InputStream::readBool() {
  unsigned char value = 0;
  return readValue(*this, value) && value != 0;
}

int16_t InputStream::readShort() {
  int16_t value = 0;
  return readValue(*this, value) ? value : 0;
}

int32_t InputStream::readInt() {
  int32_t value = 0;
  return readValue(*this, value) ? value : 0;
}

int64_t InputStream::readInt64() {
  int64_t value = 0;
  return readValue(*this, value) ? value : 0;
}

float InputStream::readFloat() {
  // A failed readInt gives 0 bits, which are the float 0.0, so no separate check is needed.
  int32_t bits = readInt();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double InputStream::readDouble() {
  int64_t bits = readInt64();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string InputStream::readString() {
  std::string text;
  // One-byte reads leave the stream just after the 0 byte, where the next typed value starts.
  char c;
  while (read(&c, 1) == 1 && c != 0) text += c;
  return text;
}

std::string InputStream::readAll() {
  MemoryBlock block;
  MemoryOutputStream out(&block);
  // The result can be ignored: if the block cannot grow, out detaches and its toString gives the
  // empty text, so a cut-off copy is not returned as the whole input.
  OutputStream::copyStream(*this, out, -1, 65536);
  std::string text = out.toString();
  block.clear();
  return text;
}

// ---- OutputStream

bool OutputStream::writeUChar(int value) { return writeValue(*this, static_cast<unsigned char>(value)); }

bool OutputStream::writeBool(bool value) { return writeUChar(value ? 1 : 0); }

bool OutputStream::writeShort(int16_t value) { return writeValue(*this, value); }

bool OutputStream::writeInt(int32_t value) { return writeValue(*this, value); }

bool OutputStream::writeInt64(int64_t value) { return writeValue(*this, value); }

bool OutputStream::writeString(const std::string& text) {
  int64_t n = static_cast<int64_t>(text.size()) + 1;
  return write(text.c_str(), n) == n;
}

bool OutputStream::writeFloat(float value) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return writeInt(bits);
}

bool OutputStream::writeDouble(double value) {
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return writeInt64(bits);
}

int64_t OutputStream::copyStream(InputStream& input, OutputStream& output, int64_t maximum, int64_t chunkSize) {
  if (chunkSize < 0) return -1;
  MemoryBlock buffer;
  if (chunkSize > 0 && !buffer.resize(chunkSize)) return -1;
  bool limited = maximum >= 0;
  int64_t remaining = maximum, total = 0;
  while (!input.isEof()) {
    int64_t want = chunkSize;
    if (limited) {
      // Tested before reading, so no byte beyond maximum is taken from input: a maximum of 100000
      // with chunks of 65536 reads 65536, then 34464, then stops here.
      if (remaining == 0) break;
      if (remaining < want) want = remaining;
    }
    int64_t r = input.read(buffer.data, want);
    if (r <= 0) break;
    int64_t w = output.write(buffer.data, r);
    if (w <= 0) break;
    total += w;
    // After a short write the input is already ahead of the output, so going on would leave a gap.
    if (w != r) break;
    if (limited) remaining -= w;
  }
  buffer.clear();
  return total;
}

// ---- FileInputStream

FileInputStream::~FileInputStream() {
  if (file) std::fclose(file);
}

bool FileInputStream::open(const std::string& path) {
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  file = std::fopen(path.c_str(), "rb");
  return file != nullptr;
}

// feof turns true only once a read has met the end, so a freshly opened empty file still gives
// false; copyStream then stops on the read that returns 0.
bool FileInputStream::isEof() { return !file || std::feof(file); }

int64_t FileInputStream::tell() {
  if (!file) return -1;
  return static_cast<int64_t>(ftello(file));
}

int64_t FileInputStream::seek(int64_t position) {
  if (!file) return -1;
  // A successful fseeko also clears the end-of-file mark, so isEof is false again after seeking
  // back.
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0 ? 0 : -1;
}

int64_t FileInputStream::read(void* buffer, int64_t count) {
  if (!file || count < 0) return -1;
  if (count == 0) return 0;
  return static_cast<int64_t>(std::fread(buffer, 1, static_cast<size_t>(count), file));
}

}  // namespace KolvaCpp
