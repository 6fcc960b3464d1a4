// Byte streams with typed readers and writers.
//
// InputStream and OutputStream are abstract: a subclass gives the byte
// operations (read/write, position, end, flush) and inherits the typed ones,
// which move the raw little-endian bytes of a value with no length prefix or
// padding; a text is its characters followed by one 0 byte. FileInputStream
// reads a file; MemoryOutputStream (kolva_memoryoutputstream.h) appends to a
// MemoryBlock.
//
// Streams have no lock: one thread at a time per stream.
#ifndef KOLVA_KERNEL_STREAM_OUTPUTSTREAM_H
#define KOLVA_KERNEL_STREAM_OUTPUTSTREAM_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace KolvaCpp {

class InputStream {
 public:
  virtual ~InputStream() = default;

  // True at the end of the input (or when there is no input).
  virtual bool isEof() = 0;
  // The position, -1 when the stream is not open.
  virtual int64_t tell() = 0;
  // Moves to position from the start; 0 when done, -1 when refused.
  virtual int64_t seek(int64_t position) = 0;
  // Reads up to count bytes into buffer; returns the number read (0 at the
  // end), or -1 when the stream is not open or count is negative.
  virtual int64_t read(void* buffer, int64_t count) = 0;

  // Typed readers: each asks read for exactly the value's size and gives 0
  // (false, 0.0, the empty text) when fewer bytes arrive. A reader cannot
  // tell a 0 value from a failed read; check isEof or tell when it matters.
  // readUChar gives the byte sign-extended: 0xFF reads as -1.
  virtual int readUChar();
  virtual bool readBool();
  virtual int16_t readShort();
  virtual int32_t readInt();
  virtual int64_t readInt64();
  virtual float readFloat();
  virtual double readDouble();
  // The bytes up to, not including, the next 0 byte (read one at a time);
  // at the end of the input, the bytes read so far.
  virtual std::string readString();

  // The whole remaining input as a text (empty when it does not fit in
  // memory: the tracked allocator refused it).
  std::string readAll();
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;

  virtual void flush() = 0;
  // Moves to position; returns the new position, or -1 when not supported.
  virtual int64_t seek(int64_t position) = 0;
  virtual int64_t tell() = 0;
  // Writes count bytes from buffer; returns the number written, -1 on
  // failure.
  virtual int64_t write(const void* buffer, int64_t count) = 0;

  // Typed writers: true exactly when the whole value was written.
  virtual bool writeUChar(int value);  // the low byte
  virtual bool writeBool(bool value);  // one byte, 1 or 0
  virtual bool writeShort(int16_t value);
  virtual bool writeInt(int32_t value);
  virtual bool writeInt64(int64_t value);
  virtual bool writeString(const std::string& text);  // the characters and a 0 byte
  virtual bool writeFloat(float value);
  virtual bool writeDouble(double value);

  // Copies from input to output in chunks of chunkSize bytes (a buffer from
  // the tracked allocator), at most maximum bytes (negative: no maximum),
  // until the input ends, a read gives nothing or a write falls short.
  // Returns the number of bytes written, or -1 when chunkSize is negative or
  // the buffer cannot be had. A chunkSize of 0 copies nothing.
  static int64_t copyStream(InputStream& input, OutputStream& output, int64_t maximum, int64_t chunkSize);
};

// Reads a file through one buffered stdio handle, which it owns.
class FileInputStream : public InputStream {
 public:
  FileInputStream() = default;
  ~FileInputStream() override;

  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  // Closes the file that is open, then opens path for reading ("rb"); true
  // when it opened. Afterwards without a file: isEof true, tell -1, read -1.
  bool open(const std::string& path);

  // Positions are 64-bit: files beyond 2 GiB work.
  bool isEof() override;
  int64_t tell() override;
  int64_t seek(int64_t position) override;
  int64_t read(void* buffer, int64_t count) override;

 private:
  FILE* file = nullptr;
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_STREAM_OUTPUTSTREAM_H
