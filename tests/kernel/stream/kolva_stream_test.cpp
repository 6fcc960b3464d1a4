// Byte streams: typed values on disk and in memory, files, copies and the
// memory stream's growth and failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/stream/kolva_memoryoutputstream.h"
#include "kernel/stream/kolva_outputstream.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::FileInputStream;
using KolvaCpp::InputStream;
using KolvaCpp::MemoryBlock;
using KolvaCpp::MemoryOutputStream;
using KolvaCpp::OutputStream;

namespace {

// Exercises the byte streams through real temporary files and memory blocks, comparing exact bytes
// and return values. Typed values go through a MemoryOutputStream into a block, come out as a
// string here, and are put in a file to be read back by a FileInputStream. Two small streams
// defined below stand at the ends of copyStream, one recording the sizes requested and one running
// out of room. The last test lowers the application's memory limit so that growing a block fails.
std::string bytesOf(const MemoryBlock& block) {
  // The size is tested first, so the data pointer of an empty block is not used.
  return block.size ? std::string(reinterpret_cast<const char*>(block.data), static_cast<size_t>(block.size))
                    : std::string();
}

// Members are destroyed in reverse order, so the streams go before the folder that holds their
// files.
class StreamTest : public ::testing::Test {
 protected:
  // A file holding bytes, opened in a FileInputStream.
  FileInputStream& fileWith(const std::string& bytes) {
    // The counter gives each call its own file (in0, in1), so a stream opened earlier in the test
    // keeps its bytes.
    std::string path = dir.file("in" + std::to_string(files++));
    EXPECT_TRUE(KolvaTest::writeFile(path, bytes));
    // Each stream lives on the heap, so a reference returned earlier stays valid when a later call
    // makes the vector grow.
    streams.emplace_back(new FileInputStream);
    EXPECT_TRUE(streams.back()->open(path));
    return *streams.back();
  }

  KolvaTest::TempDir dir;
  int files = 0;
  std::vector<std::unique_ptr<FileInputStream>> streams;
};

// An input that hands out its bytes at most `step` at a time and records
// every size asked for.
class ChunkedInput : public InputStream {
 public:
  explicit ChunkedInput(std::string data) : data_(std::move(data)) {}
  bool isEof() override { return pos_ >= data_.size(); }
  int64_t tell() override { return static_cast<int64_t>(pos_); }
  int64_t seek(int64_t p) override {
    pos_ = static_cast<size_t>(p);
    return 0;
  }
  int64_t read(void* buffer, int64_t count) override {
    // Records the size as requested, before it is cut to what remains, so a test sees the caller's
    // chunking and not the input's length.
    asked.push_back(count);
    // Gives what is left when less than count remains, and 0 at the end. The unsigned subtraction
    // relies on pos_ not being past the data.
    size_t n = std::min(static_cast<size_t>(count), data_.size() - pos_);
    if (n) std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  std::vector<int64_t> asked;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// An output that accepts at most `room` bytes in total.
class ShortOutput : public OutputStream {
 public:
  explicit ShortOutput(int64_t room) : room_(room) {}
  void flush() override {}
  int64_t seek(int64_t) override { return -1; }
  int64_t tell() override { return static_cast<int64_t>(got.size()); }
  int64_t write(const void* buffer, int64_t count) override {
    // Takes what still fits and reports that number: with room for 5, a write of 4 is taken whole,
    // the next 4 give 1, and later ones give 0.
    int64_t n = std::min(count, room_);
    room_ -= n;
    got.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
  }
  std::string got;

 private:
  int64_t room_;
};

TEST_F(StreamTest, TypedValuesAreRawLittleEndianBytes) {
  MemoryBlock block;
  MemoryOutputStream out(&block);
  EXPECT_TRUE(out.writeShort(-2));
  // 67305985 is 0x04030201, so the low byte first gives 01 02 03 04.
  EXPECT_TRUE(out.writeInt(67305985));
  // Only the low byte of 0x1FF is stored, FF, which reads back as -1 below.
  EXPECT_TRUE(out.writeUChar(0x1FF));
  EXPECT_TRUE(out.writeBool(true));
  EXPECT_TRUE(out.writeBool(false));
  EXPECT_TRUE(out.writeInt64(-3));
  EXPECT_TRUE(out.writeFloat(1.0f));
  EXPECT_TRUE(out.writeDouble(-2.0));
  EXPECT_TRUE(out.writeString("abc"));
  // The length, 33, must be given because the text contains zero bytes. "abc" needs its own
  // literal: joined to \xC0, its letters would be read as more hex digits.
  EXPECT_EQ(bytesOf(block), std::string("\xFE\xFF"
                                        "\x01\x02\x03\x04"
                                        "\xFF"
                                        "\x01\x00"
                                        "\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                        "\x00\x00\x80\x3F"
                                        "\x00\x00\x00\x00\x00\x00\x00\xC0"
                                        "abc\x00",
                                        2 + 4 + 1 + 2 + 8 + 4 + 8 + 4));
  EXPECT_EQ(out.tell(), 33);

  // The bytes carry no type marks, so the reads must follow the order of the writes.
  FileInputStream& in = fileWith(bytesOf(block));
  EXPECT_EQ(in.readShort(), -2);
  EXPECT_EQ(in.readInt(), 67305985);
  EXPECT_EQ(in.readUChar(), -1);  // sign-extended
  EXPECT_TRUE(in.readBool());
  EXPECT_FALSE(in.readBool());
  EXPECT_EQ(in.readInt64(), -3);
  EXPECT_EQ(in.readFloat(), 1.0f);
  EXPECT_EQ(in.readDouble(), -2.0);
  EXPECT_EQ(in.readString(), "abc");
  // Taking exactly the last byte does not yet count as the end; only the read that finds nothing
  // sets it.
  EXPECT_FALSE(in.isEof());
  EXPECT_EQ(in.readInt(), 0);  // nothing left
  EXPECT_TRUE(in.isEof());
}

TEST_F(StreamTest, ReadIntOfFileBytes) {
  EXPECT_EQ(fileWith("\x01\x02\x03\x04").readInt(), 67305985);
  // A value cut short reads as 0, not as the bytes that were there.
  EXPECT_EQ(fileWith("\x01\x02\x03").readInt(), 0);  // short read
  EXPECT_EQ(fileWith("").readDouble(), 0.0);
}

TEST_F(StreamTest, ReadStringStopsAfterTheZeroByte) {
  // The text takes 4 bytes with its zero, so the next short starts at offset 4 and is 05 00, or 5.
  FileInputStream& in = fileWith(std::string("abc\0\x05\x00", 6));
  EXPECT_EQ(in.readString(), "abc");
  EXPECT_EQ(in.tell(), 4);
  EXPECT_EQ(in.readShort(), 5);
  EXPECT_EQ(fileWith("").readString(), "");
  // The end of the file also ends a text that has no zero byte.
  EXPECT_EQ(fileWith("ab").readString(), "ab");
}

TEST_F(StreamTest, FileInputStreamWithoutAFile) {
  FileInputStream in;
  EXPECT_TRUE(in.isEof());
  EXPECT_EQ(in.tell(), -1);
  EXPECT_EQ(in.seek(0), -1);
  char c;
  EXPECT_EQ(in.read(&c, 1), -1);
  // A failed open leaves the stream as it was without a file: at the end, with position -1.
  EXPECT_FALSE(in.open(dir.file("missing")));
  EXPECT_TRUE(in.isEof());
  EXPECT_EQ(in.tell(), -1);
}

TEST_F(StreamTest, SeekTellAndReopen) {
  FileInputStream& in = fileWith("0123456789");
  EXPECT_EQ(in.seek(7), 0);
  EXPECT_EQ(in.tell(), 7);
  char buffer[8];
  // From offset 7 of 10 bytes only 3 remain, and asking for 8 also marks the end.
  EXPECT_EQ(in.read(buffer, 8), 3);
  EXPECT_TRUE(in.isEof());
  EXPECT_EQ(in.seek(-1), -1);
  EXPECT_EQ(in.read(buffer, -5), -1);  // a negative count reads nothing
  // A successful seek clears the end mark, so reading can go on from offset 2.
  EXPECT_EQ(in.seek(2), 0);
  EXPECT_FALSE(in.isEof());
  EXPECT_EQ(in.readUChar(), '2');

  std::string other = dir.file("other");
  KolvaTest::writeFile(other, "Z");
  EXPECT_TRUE(in.open(other));  // closes the first file
  EXPECT_EQ(in.readUChar(), 'Z');
}

TEST_F(StreamTest, PositionsBeyondTwoGigabytes) {
  // A sparse file of 3 GiB + 4 bytes: the last int is readable.
  std::string path = dir.file("big");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The operand is widened before the shift, as 3221225472 does not fit in a signed 32-bit int.
  const int64_t at = int64_t(3) << 30;
  // Seeking past the end before writing leaves a hole, so only the last four bytes are really
  // written.
  ASSERT_EQ(fseeko(f, at, SEEK_SET), 0);
  std::fwrite("\x04\x03\x02\x01", 1, 4, f);
  std::fclose(f);
  FileInputStream in;
  ASSERT_TRUE(in.open(path));
  EXPECT_EQ(in.seek(at), 0);
  EXPECT_EQ(in.tell(), at);
  EXPECT_EQ(in.readInt(), 0x01020304);
  EXPECT_EQ(in.tell(), at + 4);
}

TEST_F(StreamTest, ReadAll) {
  EXPECT_EQ(fileWith("").readAll(), "");
  std::string big(200000, '\0');
  // The step of 7 runs through all 256 byte values, zero included, so stopping at a zero byte or
  // mixing up pieces would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(fileWith(big).readAll(), big);

  FileInputStream& part = fileWith("skip-rest");
  // readAll starts at the current position: skipping the 5 bytes of "skip-" leaves "rest".
  part.seek(5);
  EXPECT_EQ(part.readAll(), "rest");
}

TEST_F(StreamTest, CopyStreamChunksAndMaximum) {
  ChunkedInput in("0123456789ABCDEF");
  MemoryBlock block;
  MemoryOutputStream out(&block);
  EXPECT_EQ(OutputStream::copyStream(in, out, 10, 4), 10);
  // The last request is cut to what the maximum of 10 still allows, 10 - 4 - 4 = 2, although the
  // input has 8 bytes left.
  EXPECT_EQ(in.asked, (std::vector<int64_t>{4, 4, 2}));
  EXPECT_EQ(bytesOf(block), "0123456789");

  ChunkedInput all("abcdefg");
  // A maximum of -1 means no limit, so copying ends with the input. The bytes are appended to
  // those of the first copy.
  EXPECT_EQ(OutputStream::copyStream(all, out, -1, 3), 7);
  EXPECT_EQ(bytesOf(block), "0123456789abcdefg");

  ChunkedInput none("abc");
  // A chunk size or maximum of zero copies nothing and answers 0, while a negative chunk size is
  // an error.
  EXPECT_EQ(OutputStream::copyStream(none, out, -1, 0), 0);
  EXPECT_EQ(OutputStream::copyStream(none, out, -1, -1), -1);
  EXPECT_EQ(OutputStream::copyStream(none, out, 0, 4), 0);

  ChunkedInput toShort("0123456789");
  ShortOutput shortOut(5);
  // The result counts the bytes the output accepted, not those read from the input.
  EXPECT_EQ(OutputStream::copyStream(toShort, shortOut, -1, 4), 5);  // 4, then a short write of 1
  EXPECT_EQ(shortOut.got, "01234");
}

TEST_F(StreamTest, MemoryStreamGrowsWithSlack) {
  MemoryBlock block;
  MemoryOutputStream out(&block);
  EXPECT_EQ(out.write("12345", 5), 5);
  EXPECT_EQ(block.size, 5);
  // 32773 is the 5 bytes written plus 32768 of slack.
  EXPECT_GE(block.capacity, 32773);
  int64_t capacity = block.capacity;
  // These bring the size to 1005, well within the slack, so the capacity must not change.
  for (int i = 0; i < 1000; ++i) out.write("x", 1);
  EXPECT_EQ(block.capacity, capacity);  // no reallocation within the slack
  EXPECT_EQ(out.write("x", 0), 0);
  EXPECT_EQ(out.write("x", -1), -1);
  EXPECT_EQ(out.seek(0), -1);
  // The refused calls above moved nothing: 5 + 1000 bytes are still all there is.
  EXPECT_EQ(out.tell(), 1005);

  // Appends after what the block already held.
  MemoryBlock held;
  held.resize(2);
  held.data[0] = 'h';
  held.data[1] = 'i';
  MemoryOutputStream more(&held);
  more.write("!", 1);
  EXPECT_EQ(more.toString(), "hi!");

  // Without a block the stream refuses data and reports itself empty.
  MemoryOutputStream detached(nullptr);
  EXPECT_EQ(detached.write("x", 1), -1);
  EXPECT_FALSE(detached.writeInt(1));
  EXPECT_EQ(detached.tell(), 0);
  EXPECT_EQ(detached.toString(), "");
}

TEST_F(StreamTest, MemoryStreamDetachesWhenTheAllocatorRefuses) {
  KolvaTest::TestApplication app;
  app.clearLog();
  MemoryBlock block;
  MemoryOutputStream out(&block);
  // This write must succeed before the limit drops, so that the block has bytes to lose.
  ASSERT_EQ(out.write("keep", 4), 4);
  app->memLimit = app->memCurrent + 100;  // no room to grow past the slack
  // 40000 more bytes force the block to grow by more than the 100 that the limit leaves.
  std::string big(40000, 'b');
  EXPECT_EQ(out.write(big.data(), static_cast<int64_t>(big.size())), -1);
  EXPECT_EQ(bytesOf(block), "keep");  // the block keeps its bytes
  // One byte would fit in the existing slack, so its refusal shows that the stream let go of the
  // block and is not merely full.
  EXPECT_EQ(out.write("x", 1), -1);   // and the stream stays detached
  EXPECT_EQ(out.toString(), "");
  EXPECT_NE(app.logText().find("MEMOUTSTREAM ERROR file("), std::string::npos) << app.logText();
  EXPECT_NE(app.logText().find(") Cannot allocate memory\n"), std::string::npos);

  // readAll of an input that does not fit gives the empty text.
  app->memLimit = app->memCurrent + 70000;
  std::string path = dir.file("large");
  KolvaTest::writeFile(path, std::string(200000, 'q'));
  FileInputStream in;
  ASSERT_TRUE(in.open(path));
  // The part already read is dropped, so a caller cannot mistake it for the whole file.
  EXPECT_EQ(in.readAll(), "");
}

}  // namespace
