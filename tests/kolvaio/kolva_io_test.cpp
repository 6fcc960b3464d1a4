// Block files: placement and names, version-6 tables and blocks byte by
// byte, version 1 to 5 files read back, damaged files, lock files between
// processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_platform.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::LogCapture;
using KolvaTest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// Big-endian words and little-endian values, for building files by hand.
void be32(Bytes& b, uint32_t v) {
  // The top byte goes first whatever the host's byte order, so 0x01020304 becomes 01 02 03 04, the
  // layout of the table words on disk.
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The two arguments must be different vectors, because insert reads through iterators into the
// second while the first may reallocate.
void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Compresses test data with the library's own zip codec, for building files by hand. len goes in
// as the capacity of the output buffer and comes back as the number of bytes used, which the final
// resize cuts the buffer down to.
Bytes zipped(const Bytes& in) {
  Bytes out(size_t(KolvaCompressBound(int32_t(in.size()))));
  int32_t len = int32_t(out.size());
  EXPECT_TRUE(KolvaCompress("zip", 8, 1, KolvaPointFill(1), int32_t(in.size()), in.data(), &len, out.data()));
  out.resize(size_t(len));
  return out;
}

// A data set in a temporary folder plus the buffers a disk access keeps.
class BlockFiles : public testing::Test {
 protected:
  // The descriptor and the lock go first, while state_.file still points at a live data set; only
  // then is the data set itself closed.
  void TearDown() override {
    closeFile();
    KolvaClose(file_);
  }

  // Opens header text as <tmp>/ds.idx; "(version)" and the rest come from
  // the caller.
  KolvaFile* open(const std::string& text) {
    // A test may call this more than once, so the previous access and data set are released first.
    // On the first call file_ is still null.
    closeFile();
    KolvaClose(file_);
    // The text is copied because the library is handed a writable, zero-terminated buffer, which
    // the const string cannot supply.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    LogCapture quiet;
    // The path places the data set in the temporary folder: a template such as "./blocks/%02x.bin"
    // then resolves to <tmp>/blocks/00.bin.
    file_ = KolvaOpenFromBuffer(tmp_.file("ds.idx").c_str(), buf.data());
    EXPECT_NE(file_, nullptr) << text << quiet.dump();
    // Callers wrap this function in ASSERT_TRUE, so the null return ends their test before they
    // touch the missing data set.
    if (!file_) return nullptr;
    // The buffers are sized from the header just parsed: one whole table, one block with its
    // bitmask for the largest field, and the room the codecs ask for. The assigns may reallocate,
    // so the pointers in state_ have to be set after them.
    table_.assign(size_t(KolvaGetHeaderSize(file_)), 0);
    block_.assign(size_t(file_->max_blockdim + file_->max_bitfielddim), 0);
    cbuf_.assign(size_t(KolvaGetCompressedBufferSize(file_)), 0);
    // This wipes the whole access state, including write_lock and lock_timeout. A test that
    // changes those fields must do so after open(), or its settings are lost.
    std::memset(&state_, 0, sizeof state_);
    state_.file = file_;
    state_.table = table_.data();
    state_.block = block_.data();
    state_.compressed = cbuf_.data();
    // Descriptor 0 is a valid number, so the zero left by memset cannot mean "nothing open"; -1
    // does.
    state_.fd = -1;
    // Block 0 is a real block, so all bits set stands for no block yet.
    state_.last_block = ~uint64_t(0);
    state_.lock_timeout = 10;
    state_.lock_poll = 2;
    return file_;
  }

  // Builds IDX header text. The box follows from the bit string: each digit names an axis, and an
  // axis named n times gets 2^n samples. "V0101" names axes 0 and 1 twice each, giving the box "0
  // 3 0 3 0 0 0 0 0 0", that is 16 samples, or 4 blocks at 2 bits per block.
  static std::string header(int version, const std::string& fields, const std::string& bits, int bpb, int bpf,
                            const std::string& templ, const std::string& extra = "") {
    int count[5] = {0, 0, 0, 0, 0};
    // Starts at 1 to skip the leading "V", which is not an axis digit. The digits must lie in 0 to
    // 4, since they index count directly.
    for (size_t i = 1; i < bits.size(); ++i) count[bits[i] - '0']++;
    std::string box;
    for (int k = 0; k < 5; ++k) box += "0 " + std::to_string((1 << count[k]) - 1) + " ";
    return "(version)\n" + std::to_string(version) + "\n(box)\n" + box + "\n(fields)\n" + fields + "\n(bits)\n" + bits +
           "\n(bitsperblock)\n" + std::to_string(bpb) + "\n(blocksperfile)\n" + std::to_string(bpf) +
           "\n(filename_template)\n" + templ + "\n" + extra;
  }

  // Can be called repeatedly, because it resets both the descriptor and the lock flag. The file is
  // closed before the lock is released, so the next holder does not get the lock while this
  // descriptor is still open. Only a lock marked as held is removed, which leaves other processes'
  // locks alone.
  void closeFile() {
    if (state_.fd >= 0) KolvaPlatformClose(state_.fd);
    state_.fd = -1;
    if (state_.lock_held) KolvaUnlockFile(state_.binfile, 0);
    state_.lock_held = 0;
  }

  // One write cycle as the disk access does it: open (and lock), store the
  // block, write the table back, close (and unlock).
  int writeBlock(int fieldIndex, uint64_t block, const Bytes& samples, const Bytes& mask = {}, int format = 0) {
    KolvaField* f = &file_->fields[fieldIndex];
    closeFile();
    if (!KolvaOpenBinFileWrite(&state_, file_, 0, block)) {
      // A failed open may already have set the descriptor or the lock in state_, so both are
      // released here too.
      closeFile();
      return 0;
    }
    std::memcpy(block_.data(), samples.data(), size_t(f->blockdim));
    // The bitmask sits directly behind the samples in the one block buffer, the same arrangement
    // that readBlock returns.
    if (f->bitfield) std::memcpy(block_.data() + f->blockdim, mask.data(), size_t(f->bitfielddim));
    // The block is stored first and changes only the table in memory. The table goes to disk
    // afterwards, and only if the block succeeded, so a failed write leaves the entry on disk as
    // it was.
    int ok = KolvaWriteBlockV6(state_.fd, table_.data(), file_, f, block, format, block_.data(), cbuf_.data());
    if (ok) ok = KolvaWriteHeaderV6(state_.fd, table_.data(), file_);
    closeFile();
    return ok;
  }

  // Reads one block back through a fresh open; empty on failure.
  Bytes readBlock(int fieldIndex, uint64_t block, int32_t* format = nullptr) {
    KolvaField* f = &file_->fields[fieldIndex];
    closeFile();
    Bytes out;
    int32_t fmt = -1;
    // The order matters: the open fills table_ from the file, and the block read then finds its
    // entry there.
    if (KolvaOpenBinFileRead(&state_, file_, 0, block) &&
        KolvaReadBlockFromFile(state_.fd, table_.data(), file_, f, block, &fmt, block_.data(), cbuf_.data()))
      out.assign(block_.begin(), block_.begin() + f->blockdim + f->bitfielddim);
    if (format) *format = fmt;
    closeFile();
    return out;
  }

  // Blocks that share a file give the same name, so bin(0) and bin(1) are equal when a file holds
  // two consecutive blocks.
  std::string bin(uint64_t block) {
    char name[KOLVA_MAX_PATH];
    EXPECT_TRUE(KolvaGetBinFilename(file_, block, name, ""));
    return name;
  }

  TempDir tmp_;
  KolvaFile* file_ = nullptr;
  KolvaDiskAccess state_{};
  Bytes table_, block_, cbuf_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Placement and names

TEST_F(BlockFiles, PlacementWithInterleave) {
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V" + std::string(20, '0'), 2, 256, "./d/%04x.bin",
                          "(interleave block)\n4\n")));
  // With 256 blocks per file and an interleave of 4, a group of 1024 consecutive blocks is dealt
  // out over 4 files. Block 1029 is in the group starting at 1024, at position 5; 5 mod 4 is 1, so
  // its file is named after block 1025. The invalid block number maps to itself.
  const uint64_t cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}, {1023, 3}, {1024, 1024}, {1029, 1025}};
  for (const auto& c : cases) EXPECT_EQ(KolvaGetFileFirstBlock(file_, c[0]), c[1]) << c[0];
  EXPECT_EQ(KolvaGetFileFirstBlock(file_, ~uint64_t(0)), ~uint64_t(0));
  // One field with 256 blocks per file: a 40-byte preamble plus 256 entries of 40 bytes, 10280
  // bytes in all. Interleaving does not change the table size.
  EXPECT_EQ(KolvaGetHeaderSize(file_), 40 + 40 * 256);
}

TEST_F(BlockFiles, NamesOfVersionSixFiles) {
  LogCapture quiet;
  std::vector<char> text;
  // An ASSERT inside a lambda returns only from the lambda, so the test body would carry on after
  // a failed open.
  auto openAt = [&](const std::string& h) {
    text.assign(h.begin(), h.end());
    text.push_back(0);
    KolvaClose(file_);
    file_ = KolvaOpenFromBuffer("ds.idx", text.data());  // no folder: templates stay as written
    ASSERT_NE(file_, nullptr) << quiet.dump();
  };
  char name[KOLVA_MAX_PATH];
  // Hex digits are handed out from the right: "%02x" takes the last two and the first placeholder
  // gets the rest. Digits that do not fit there become extra folders, so 0x1234 ends in
  // "1/2/34.bin", while missing digits are filled with zeros.
  openAt(header(6, "a 1*uint8", "V" + std::string(20, '0'), 2, 1, "./data/%01x/%02x.bin", "(time)\n0 9 time%04d/\n"));
  const std::pair<uint64_t, const char*> plain[] = {
      {0x234, "./data/2/34.bin"}, {0x1234, "./data/1/2/34.bin"}, {0x100, "./data/1/00.bin"}, {0, "./data/0/00.bin"}};
  for (const auto& c : plain) {
    ASSERT_TRUE(KolvaGetBinFilename(file_, c.first, name, nullptr));
    EXPECT_STREQ(name, c.second);
  }
  char folder[KOLVA_MAX_TIME_TEMPLATE];
  // The time is cut to a whole number, 3.7 to 3, and values outside the header's range 0 to 9 are
  // moved to the nearer end, as -5 and 50 show below.
  ASSERT_TRUE(KolvaGetTimeFolder(file_, 3.7f, folder));
  EXPECT_STREQ(folder, "time0003/");
  ASSERT_TRUE(KolvaGetBinFilename(file_, 0x100, name, folder));
  // The time folder goes in front of the path part that holds the first placeholder, not at the
  // start of the path.
  EXPECT_STREQ(name, "./data/time0003/1/00.bin");
  ASSERT_TRUE(KolvaGetTimeFolder(file_, -5, folder));
  EXPECT_STREQ(folder, "time0000/");
  ASSERT_TRUE(KolvaGetTimeFolder(file_, 50, folder));
  EXPECT_STREQ(folder, "time0009/");
  // The invalid block number has no file, so no name is made and the result is 0.
  EXPECT_EQ(KolvaGetBinFilename(file_, ~uint64_t(0), name, ""), 0);

  openAt(header(6, "a 1*uint8", "V" + std::string(20, '0'), 2, 1, "./d/%02X_%%_%01x.bin"));
  ASSERT_TRUE(KolvaGetBinFilename(file_, 0xABC, name, ""));
  EXPECT_STREQ(name, "./d/ab_%_c.bin");  // digits in lower case, "%%" stands for "%"

  // Here the range is 1 to 1, so time 0 is moved up to 1 and gives "t1/". Version 4 templates
  // print the block number in decimal.
  openAt(header(4, "a 1*uint8", "V" + std::string(20, '0'), 2, 1, "d/%d.bin", "(time)\n1 1 t%d/\n"));
  ASSERT_TRUE(KolvaGetTimeFolder(file_, 0, folder));
  ASSERT_TRUE(KolvaGetBinFilename(file_, 512, name, folder));
  EXPECT_STREQ(name, "d/t1/512.bin");
  openAt(header(5, "a 1*uint8", "V" + std::string(20, '0'), 2, 1, "d/%05u.bin"));
  // A percent sign in the folder is copied as it stands. If the folder were joined to the template
  // before formatting, "%y" would be taken for a placeholder.
  ASSERT_TRUE(KolvaGetBinFilename(file_, 77, name, "x%y/"));
  EXPECT_STREQ(name, "d/x%y/00077.bin");

  // Embedded data: the IDX file itself.
  text.clear();
  // The template line is empty and "(datablocks)" marks the blocks as stored in the IDX file. The
  // name of that file is not a template, so the "%" in its path must survive.
  std::string h = header(6, "a 1*uint8", "V0101", 2, 1, "") + "(datablocks)\n";
  text.assign(h.begin(), h.end());
  text.push_back(0);
  KolvaClose(file_);
  file_ = KolvaOpenFromBuffer("/x/100%/e.idx", text.data());
  ASSERT_NE(file_, nullptr);
  ASSERT_TRUE(KolvaGetBinFilename(file_, 3, name, ""));
  EXPECT_STREQ(name, "/x/100%/e.idx");
}

// ---------------------------------------------------------------------------
// Version 6: exact bytes, fills, rewrites

TEST_F(BlockFiles, ExactBytesOfAVersionSixFile) {
  // 4 samples per block, 2 blocks per file, fields a (uint8) and b (uint16
  // with bitmask): entries a/0, a/1, b/0, b/1 behind the 40-byte preamble.
  ASSERT_TRUE(open(header(6, "a 1*uint8 + b 1*uint16 bitfield", "V0101", 2, 2, "./blocks/%02x.bin")));
  // Block 1 is written before block 0 on purpose: data is placed in the order of writing, so a/1
  // lands right behind the table at 40 + 4 * 40 = 200.
  ASSERT_EQ(writeBlock(0, 1, {1, 2, 3, 4}), 1);
  // The samples are little-endian, so 02 01 is 0x0102. The mask 0x05 marks some but not all of the
  // four samples, which forces it to be stored.
  ASSERT_EQ(writeBlock(1, 0, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}, {0x05}), 1);
  EXPECT_EQ(bin(1), tmp_.file("blocks/00.bin"));

  Bytes want(40, 0);
  // An entry is ten words: two zeros, then offset low word, offset high word, size and flags for
  // the data, then the same four for the bitmask. The high words are zero because this file is
  // small.
  auto entry = [&](uint32_t dof, uint32_t ds, uint32_t df, uint32_t mof, uint32_t ms, uint32_t mf) {
    for (uint32_t w : {0u, 0u, dof, 0u, ds, df, mof, 0u, ms, mf}) be32(want, w);
  };
  entry(0, 0, 0, 0, 0, 0);          // a, block 0: never written
  entry(200, 4, 0, 0, 0, 0);        // a, block 1
  entry(204, 8, 0, 212, 1, 0);      // b, block 0: raw data then raw bitmask
  entry(0, 0, 0, 0, 0, 0);          // b, block 1
  put(want, {1, 2, 3, 4});
  put(want, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x05});
  EXPECT_EQ(KolvaTest::readFileBytes(tmp_.file("blocks/00.bin")), want);

  int32_t format = -1;
  EXPECT_EQ(readBlock(0, 1, &format), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(format, 0);
  EXPECT_EQ(readBlock(1, 0), (Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x05}));
  EXPECT_TRUE(readBlock(0, 0).empty());  // never written
  EXPECT_TRUE(readBlock(0, 2).empty());  // its file does not exist
  // These calls look only at table_, which still holds the table of the first file, since the file
  // of block 2 could not be opened.
  EXPECT_TRUE(KolvaIsBlockStored(table_.data(), file_, &file_->fields[0], 1));
  EXPECT_FALSE(KolvaIsBlockStored(table_.data(), file_, &file_->fields[0], 0));

  // Format 1 is recorded in the data flags.
  ASSERT_EQ(writeBlock(0, 0, {9, 9, 9, 9}, {}, 1), 1);
  EXPECT_EQ(readBlock(0, 0, &format), (Bytes{9, 9, 9, 9}));
  EXPECT_EQ(format, 1);
  // Byte 20 of an entry starts its sixth word, the data flags. The word is big-endian, so its low
  // byte, where the flag lies, is 3 bytes further on.
  EXPECT_EQ(KolvaTest::readFileBytes(tmp_.file("blocks/00.bin"))[40 + 20 + 3], KOLVA_FORMAT_FLAG);
}

TEST_F(BlockFiles, BitmaskFillsAndAbsentBlocks) {
  ASSERT_TRUE(open(header(6, "b 1*uint16 bitfield", "V0101", 2, 2, "./blocks/%02x.bin")));
  ASSERT_EQ(writeBlock(0, 1, Bytes(8, 0x11), {0xFF}), 1);  // every sample valid
  Bytes file = KolvaTest::readFileBytes(tmp_.file("blocks/00.bin"));
  // The table takes 40 + 2 * 40 = 120 bytes and the block 8. A full bitmask is recorded as a code
  // in the entry and rebuilt on reading.
  EXPECT_EQ(file.size(), 120u + 8u);  // no bitmask stored
  EXPECT_EQ(readBlock(0, 1), (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xFF}));

  ASSERT_EQ(writeBlock(0, 0, Bytes(8, 0x22), {0x00}), 1);  // no sample valid
  Bytes after = KolvaTest::readFileBytes(tmp_.file("blocks/00.bin"));
  EXPECT_EQ(after.size(), file.size());  // nothing written but the table
  Bytes entry(after.begin() + 40, after.begin() + 80);
  Bytes only(40, 0);
  // Byte 39 is the low byte of the entry's last word, the bitmask flags. The other 39 bytes stay
  // zero, so the entry says "no valid sample" without pointing at any data.
  only[39] = KOLVA_BITMASK_NONE_VALID;
  EXPECT_EQ(entry, only);
  EXPECT_TRUE(readBlock(0, 0).empty());
  EXPECT_FALSE(KolvaIsBlockStored(table_.data(), file_, &file_->fields[0], 0));

  // Fill codes are read without touching the file.
  closeFile();
  ASSERT_TRUE(KolvaOpenBinFileRead(&state_, file_, 0, 0));
  // Once opened, the table is in host byte order, so its words can be set directly. The offset of
  // 40 skips the preamble to the entry of block 0. These edits stay in memory because the table is
  // not written back.
  uint32_t* w = reinterpret_cast<uint32_t*>(table_.data() + 40);
  w[5] = KOLVA_CODEC_ZEROS;
  w[9] = KOLVA_BITMASK_ALL_VALID;
  int32_t format;
  // The filler proves that the reader sets all 9 bytes itself. Assigning the same size does not
  // reallocate, so state_.block stays valid.
  block_.assign(block_.size(), 0x77);
  ASSERT_EQ(KolvaReadBlockV6(state_.fd, table_.data(), file_, &file_->fields[0], 0, &format, block_.data(), cbuf_.data()), 1);
  EXPECT_EQ(block_, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
  w[5] = KOLVA_CODEC_ONES;
  ASSERT_EQ(KolvaReadBlockV6(state_.fd, table_.data(), file_, &file_->fields[0], 0, &format, block_.data(), cbuf_.data()), 1);
  EXPECT_EQ(block_, Bytes(9, 0xFF));
}

TEST_F(BlockFiles, RewritesInPlaceWhenTheBlockFits) {
  // 256 samples per block: zip shrinks regular data.
  ASSERT_TRUE(open(header(6, "c 1*uint8 compressed bitfield", "V0101010101", 8, 4, "./z/%01x.bin")));
  // Four blocks of one field, so the table is 40 + 4 * 40 = 200 bytes.
  const int64_t table = KolvaGetHeaderSize(file_);
  Bytes mask(32, 0);
  // A mask that is neither full nor empty has to be stored; either extreme would be replaced by a
  // code in the entry.
  mask[0] = 0x0F;
  ASSERT_EQ(writeBlock(0, 1, Bytes(256, 0), mask), 1);
  const size_t size1 = KolvaTest::readFileBytes(bin(1)).size();
  // Uncompressed, the block would add 256 + 32 = 288 bytes, so staying below 100 shows that both
  // parts shrank.
  EXPECT_LT(size1, size_t(table + 100));  // data and bitmask both zipped
  ASSERT_EQ(writeBlock(0, 1, Bytes(256, 7), mask), 1);  // same compressed size: same place
  EXPECT_EQ(KolvaTest::readFileBytes(bin(1)).size(), size1);
  Bytes want(256, 7);
  put(want, mask);
  EXPECT_EQ(readBlock(0, 1), want);

  // A fixed seed gives the same bytes on each run. Random bytes do not shrink under zip, so the
  // writer has to fall back to raw storage.
  std::mt19937 rng(3);
  Bytes noise(256);
  for (auto& b : noise) b = uint8_t(rng());
  ASSERT_EQ(writeBlock(0, 1, noise, mask), 1);  // raw and larger: appended
  Bytes file = KolvaTest::readFileBytes(bin(1));
  // The file grows by more than the 256 bytes of data because the bitmask is appended along with
  // it.
  EXPECT_GT(file.size(), size1 + 256);
  // Entry 1 starts at 40 + 40, and its data offset is the third word, 8 bytes in; the flags read
  // below are 20 bytes in.
  uint32_t offset = KolvaInternal::loadBigEndian32(&file[40 + 40 + 8]);
  EXPECT_EQ(offset, uint32_t(size1));  // the entry moved to the end
  uint32_t flags = KolvaInternal::loadBigEndian32(&file[40 + 40 + 20]);
  EXPECT_EQ(flags, uint32_t(KOLVA_CODEC_RAW));
  want = noise;
  put(want, mask);
  EXPECT_EQ(readBlock(0, 1), want);
}

TEST_F(BlockFiles, RewritesInPlaceOnlyBytesThatAreTheBlocksOwn) {
  // Raw blocks of 256 bytes, two in one file: block 0 behind the table, then
  // block 1. An entry of block 0 damaged to point elsewhere must not have
  // those bytes overwritten: the rewrite goes to the end of the file.
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V0101010101", 8, 4, "./r/%01x.bin")));
  const uint32_t table = uint32_t(KolvaGetHeaderSize(file_));
  ASSERT_EQ(writeBlock(0, 0, Bytes(256, 1)), 1);
  ASSERT_EQ(writeBlock(0, 1, Bytes(256, 2)), 1);
  const Bytes good = KolvaTest::readFileBytes(bin(0));
  // The table is 40 + 4 * 40 = 200 bytes, so block 0 covers 200 to 456, block 1 covers 456 to 712,
  // and the file ends at 712.
  ASSERT_EQ(good.size(), table + 512u);
  struct Damage {
    const char* what;
    // Only the offset is damaged. The size in the entry still says 256, so a check on size alone
    // would accept each of these places. For example, "across block 1" points at 300 and would
    // overwrite up to 556, cutting into block 1 from 456 on.
    uint32_t offset;  // block 0's new data offset
  } damages[] = {{"into the table", 40}, {"onto block 1", table + 256}, {"across block 1", table + 100},
                 {"past the end", table + 300}, {"at the end", table + 512}};
  for (const Damage& d : damages) {
    Bytes bad = good;
    KolvaInternal::storeBigEndian32(&bad[40 + 8], d.offset);
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), bad));
    ASSERT_EQ(writeBlock(0, 0, Bytes(256, 3)), 1) << d.what;
    const Bytes after = KolvaTest::readFileBytes(bin(0));
    EXPECT_EQ(after.size(), good.size() + 256) << d.what;  // appended
    // The new entry points at 712, the old end of the file, whatever the damaged offset said.
    EXPECT_EQ(KolvaInternal::loadBigEndian32(&after[40 + 8]), uint32_t(good.size())) << d.what;
    EXPECT_EQ(readBlock(0, 0), Bytes(256, 3)) << d.what;
    EXPECT_EQ(readBlock(0, 1), Bytes(256, 2)) << d.what;
    // The table words of block 1 are untouched.
    EXPECT_TRUE(std::equal(good.begin() + 80, good.begin() + 120, after.begin() + 80)) << d.what;
  }
  // The undamaged entry is still rewritten in place.
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), good));
  ASSERT_EQ(writeBlock(0, 0, Bytes(256, 4)), 1);
  EXPECT_EQ(KolvaTest::readFileBytes(bin(0)).size(), good.size());
  EXPECT_EQ(readBlock(0, 0), Bytes(256, 4));
}

TEST_F(BlockFiles, CodecsThatCannotBeRecorded) {
  // png validates (format 1) but has no codec number: a block that png would
  // shrink fails to write, one that does not shrink is stored raw.
  ASSERT_TRUE(open(header(6, "d 1*uint8 compressed(png) format(1)", "V0101010101", 8, 4, "./p/%01x.bin")));
  Bytes gradient(256);
  // Runs of 16 equal bytes, which png compresses well, so the writer reaches the case it cannot
  // record.
  for (size_t i = 0; i < 256; ++i) gradient[i] = uint8_t(i / 16);
  EXPECT_EQ(writeBlock(0, 0, gradient), 0);
  // The failed write had already created the file with an empty table, so this read opens the file
  // and then finds no entry for the block.
  EXPECT_TRUE(readBlock(0, 0).empty());
  std::mt19937 rng(4);
  Bytes noise(256);
  for (auto& b : noise) b = uint8_t(rng());
  EXPECT_EQ(writeBlock(0, 0, noise), 1);
  EXPECT_EQ(readBlock(0, 0), noise);

  // jpg is recorded (codec 4) and read back, lossy.
  ASSERT_TRUE(open(header(6, "e 1*uint8 compressed(jpg) format(1)", "V01010101010101", 12, 4, "./j/%01x.bin")));
  Bytes big(4096);
  for (size_t i = 0; i < 4096; ++i) big[i] = uint8_t(i % 64 + i / 64);  // 64 x 64, smooth
  ASSERT_EQ(writeBlock(0, 0, big, {}, 1), 1);
  Bytes file = KolvaTest::readFileBytes(bin(0));
  // Codec number and format flag share the one data flags word, so a reader must separate them
  // before it compares the codec.
  EXPECT_EQ(KolvaInternal::loadBigEndian32(&file[40 + 20]), uint32_t(KOLVA_CODEC_JPG) | KOLVA_FORMAT_FLAG);
  EXPECT_LT(file.size(), size_t(KolvaGetHeaderSize(file_)) + 4096);
  int32_t format = -1;
  Bytes back = readBlock(0, 0, &format);
  EXPECT_EQ(format, 1);
  ASSERT_EQ(back.size(), 4096u);
  // jpg does not restore the exact values, so each sample may differ by up to 8. The input is
  // smooth because sharp edges would raise the error.
  for (size_t i = 0; i < 4096; ++i) ASSERT_NEAR(back[i], big[i], 8) << i;
}

TEST_F(BlockFiles, SixtyFourBitOffsets) {
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V0101", 2, 2, "./big/%02x.bin")));
  // The table is 40 + 2 * 40 = 120 bytes, so block 0 occupies 120 to 124, far below the part that
  // is about to be skipped.
  ASSERT_EQ(writeBlock(0, 0, {1, 2, 3, 4}), 1);
  // Grow the file past 4 GiB (sparse) so the next block is appended there.
  int fd = KolvaPlatformOpen(bin(0).c_str(), KOLVA_OPEN_READWRITE, 0);
  ASSERT_GE(fd, 0);
  const int64_t far = (int64_t(1) << 32) + 100;
  ASSERT_EQ(KolvaPlatformSeek(fd, far - 1, KOLVA_SEEK_SET), far - 1);
  // Writes the zero byte that ends the empty string literal. One byte at position far - 1 makes
  // the file exactly far bytes long.
  ASSERT_EQ(KolvaPlatformWrite(fd, "", 1), 1);
  KolvaPlatformClose(fd);
  ASSERT_EQ(writeBlock(0, 1, {5, 6, 7, 8}), 1);
  EXPECT_EQ(readBlock(0, 1), (Bytes{5, 6, 7, 8}));
  EXPECT_EQ(readBlock(0, 0), (Bytes{1, 2, 3, 4}));
  Bytes head(200);
  fd = KolvaPlatformOpen(bin(0).c_str(), KOLVA_OPEN_READ, 0);
  ASSERT_EQ(KolvaPlatformRead(fd, head.data(), 200), 200);
  KolvaPlatformClose(fd);
  // far is 2^32 + 100, so the entry of block 1, which starts at byte 80, must hold 100 in its low
  // word and 1 in its high word. An offset cut to 32 bits would point at 100, inside the table.
  EXPECT_EQ(KolvaInternal::loadBigEndian32(&head[80 + 8]), uint32_t(far));      // low word
  EXPECT_EQ(KolvaInternal::loadBigEndian32(&head[80 + 12]), uint32_t(far >> 32));  // high word
}

// ---------------------------------------------------------------------------
// Versions 1 to 5, built byte by byte

TEST_F(BlockFiles, VersionOneAndTwoFloatsAreBigEndian) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(open(header(version, "f 1*float32 + g 1*float32 bitfield", "V0101", 2, 2, "./old/%d.bin")));
    const float values[4] = {1.5f, -2.0f, 3.25f, 100.0f};
    // Version 1 starts directly with the table, version 2 has 16 bytes before it. The filler 0xAB
    // would cause a failure if it were taken for table data.
    Bytes file(version == 1 ? 0 : 16, 0xAB);  // the preamble is never read
    // Entries here have three words: offset, size and flags. Two fields with two blocks each make
    // 4 * 12 = 48 bytes of table, so the data starts at 48 in version 1 and at 64 in version 2.
    const uint32_t dataAt = uint32_t(file.size() + 4 * 12);
    be32(file, dataAt);  // f, block 0: raw
    be32(file, 16);
    be32(file, 0);
    be32(file, 0);  // f, block 1: absent
    be32(file, 0);
    be32(file, 0);
    be32(file, dataAt);  // g, block 0: a bitmask field is always absent here
    be32(file, 16);
    // Flags 6 set both bitmask bits known from versions 3 to 5, yet the block must stay absent;
    // block 1 below has flags 0 and must be absent as well.
    be32(file, 6);
    be32(file, dataAt);  // g, block 1
    be32(file, 16);
    be32(file, 0);
    for (float v : values) {
      uint32_t w;
      // Copies the bit pattern of the float, so be32 can store it big-endian. The reader must swap
      // it back into host order for the comparison below to hold.
      std::memcpy(&w, &v, 4);
      be32(file, w);
    }
    ASSERT_TRUE(KolvaMakeDirs(tmp_.file("old").c_str()));
    ASSERT_TRUE(KolvaTest::writeFileBytes(tmp_.file("old/0.bin"), file));
    Bytes got = readBlock(0, 0);
    ASSERT_EQ(got.size(), 16u);
    float back[4];
    std::memcpy(back, got.data(), 16);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], values[i]);
    EXPECT_TRUE(readBlock(0, 1).empty());
    EXPECT_TRUE(readBlock(1, 0).empty());
    EXPECT_TRUE(readBlock(1, 1).empty());
  }
}

TEST_F(BlockFiles, VersionTwoNonzeroFlagsMeanZip) {
  ASSERT_TRUE(open(header(2, "a 1*uint8", "V0101010101", 8, 1, "./old/%d.bin")));
  Bytes data(256);
  for (size_t i = 0; i < 256; ++i) data[i] = uint8_t(i % 3);
  Bytes z = zipped(data);
  Bytes file(16, 0);
  // One block per file, so the table is a single 12-byte entry and the data begins at 16 + 12 =
  // 28.
  be32(file, 28);
  be32(file, uint32_t(z.size()));
  be32(file, 0x55);  // any nonzero value
  put(file, z);
  ASSERT_TRUE(KolvaMakeDirs(tmp_.file("old").c_str()));
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp_.file("old/3.bin"), file));
  EXPECT_EQ(readBlock(0, 3), data);
}

TEST_F(BlockFiles, VersionsThreeToFiveWithBitmasks) {
  Bytes data(256), mask(32);
  for (size_t i = 0; i < 256; ++i) data[i] = uint8_t(i / 8);
  for (size_t i = 0; i < 32; ++i) mask[i] = uint8_t((i % 4) * 0x11);
  Bytes zd = zipped(data), zm = zipped(mask);
  struct Case {
    int version;
    const char* templ;
    // In these versions bit 1 means zip, bit 2 a bitmask stored behind the data, and bit 4 a
    // bitmask with all samples valid that is not stored. The cases cover zipped and raw data with
    // each kind of bitmask.
    uint32_t flags;
  } cases[] = {{3, "./old/%d.bin", 1 | 2}, {4, "./old/%d.bin", 2}, {5, "./old/%04x.bin", 4}, {5, "./old/%04x.bin", 1 | 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " flags " + std::to_string(c.flags));
    ASSERT_TRUE(open(header(c.version, "m 1*uint8 bitfield", "V0101010101", 8, 1, c.templ)));
    Bytes file(16, 0);
    const bool zip = c.flags & 1;
    const Bytes& d = zip ? zd : data;
    be32(file, 28);
    be32(file, uint32_t(d.size()));
    be32(file, c.flags);
    put(file, d);
    if (c.flags & 2) {
      if (zip) {
        // A zipped bitmask needs its own length in front, since the entry has room only for the
        // size of the data. A raw one has a known size, 32 bytes here, and follows directly.
        be32(file, uint32_t(zm.size()));
        put(file, zm);
      } else {
        put(file, mask);
      }
    }
    KolvaMakeDirs(tmp_.file("old").c_str());
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), file));
    Bytes want = data;
    // Bit 4 makes the reader fill the bitmask with 0xFF; otherwise the stored one has to come back
    // unchanged.
    put(want, (c.flags & 4) ? Bytes(32, 0xFF) : mask);
    EXPECT_EQ(readBlock(0, 0), want);

    // The same entry without either bitmask bit is absent; without offset or
    // size too.
    for (int damage = 0; damage < 3; ++damage) {
      Bytes bad = file;
      // Byte 11 of the entry is the low byte of its flags word. Only the zip bit is kept, so
      // nothing says where the bitmask is.
      if (damage == 0) bad[16 + 11] = uint8_t(c.flags & 1);
      if (damage == 1) std::memset(&bad[16], 0, 4);
      if (damage == 2) std::memset(&bad[20], 0, 4);
      ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), bad));
      EXPECT_TRUE(readBlock(0, 0).empty()) << damage;
    }
  }
}

TEST_F(BlockFiles, WritingNeedsVersionSix) {
  ASSERT_TRUE(open(header(5, "a 1*uint8", "V0101", 2, 2, "./v5/%04x.bin")));
  // The version is refused before the folder or the file is made, which the next check relies on.
  EXPECT_EQ(writeBlock(0, 0, {1, 2, 3, 4}), 0);
  EXPECT_FALSE(KolvaTest::fileExists(tmp_.file("v5")));  // nothing created
}

// ---------------------------------------------------------------------------
// Damaged files

TEST_F(BlockFiles, DamagedVersionSixEntriesFailTheirBlock) {
  ASSERT_TRUE(open(header(6, "c 1*uint8 compressed bitfield", "V0101010101", 8, 4, "./z/%01x.bin")));
  Bytes mask(32, 0x3C);
  ASSERT_EQ(writeBlock(0, 0, Bytes(256, 1), mask), 1);
  const Bytes good = KolvaTest::readFileBytes(bin(0));
  Bytes want(256, 1);
  put(want, mask);
  ASSERT_EQ(readBlock(0, 0), want);
  // Word numbers count from the start of the first entry, behind the preamble: word 2, the low
  // half of the data offset, is at byte 40 + 8 = 48.
  auto setWord = [](Bytes& b, int word, uint32_t v) { KolvaInternal::storeBigEndian32(&b[size_t(40 + 4 * word)], v); };
  struct Damage {
    const char* what;
    int word;
    uint32_t value;
  } damages[] = {{"data offset past the end", 2, uint32_t(good.size())},
                 {"data offset high word", 3, 1},
                 {"data offset near 2^64", 3, 0xFFFFFFFF},
                 {"huge data size", 4, 0x7FFFFFFF},
                 {"negative data size", 4, 0x80000000},
                 {"data size beyond the buffer", 4, 2000},
                 {"unknown codec", 5, 7},
                 {"raw codec with a coded size", 5, 0},
                 {"bitmask offset past the end", 6, 0x10000000},
                 {"bitmask size beyond the buffer", 8, 100000},
                 {"bitmask size 0", 8, 0},
                 {"bitmask absent", 9, 1},
                 {"raw bitmask of the wrong size", 9, 0}};
  for (const auto& d : damages) {
    Bytes bad = good;
    setWord(bad, d.word, d.value);
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), bad));
    EXPECT_TRUE(readBlock(0, 0).empty()) << d.what;
  }
  // Corrupt compressed bytes.
  Bytes bad = good;
  // The table is left intact, so the entry passes the range checks and the failure has to come
  // from decompressing.
  for (size_t i = size_t(KolvaGetHeaderSize(file_)); i < bad.size(); ++i) bad[i] ^= 0x5A;
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), bad));
  EXPECT_TRUE(readBlock(0, 0).empty());
  // Every truncation: a short table fails the open, a short block its read.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), Bytes(good.begin(), good.begin() + long(cut))));
    EXPECT_TRUE(readBlock(0, 0).empty()) << cut;
  }
}

TEST_F(BlockFiles, DamagedOldEntriesFailTheirBlock) {
  ASSERT_TRUE(open(header(3, "m 1*uint8 bitfield", "V0101010101", 8, 1, "./old/%d.bin")));
  Bytes data(256, 9);
  Bytes zd = zipped(data), zm = zipped(Bytes(32, 1));
  Bytes good(16, 0);
  be32(good, 28);
  be32(good, uint32_t(zd.size()));
  // Flags 3 combine zip with a stored bitmask, so the file is the entry, the zipped data, a 4-byte
  // length and the zipped bitmask.
  be32(good, 3);
  put(good, zd);
  be32(good, uint32_t(zm.size()));
  put(good, zm);
  KolvaMakeDirs(tmp_.file("old").c_str());
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), good));
  ASSERT_EQ(readBlock(0, 0).size(), 256u + 32u);
  // Each pair is an entry word and its new value: word 0 is the offset, word 1 the size. An offset
  // of 0xFFFFFFF0 plus a size of 16 or more would wrap around in 32 bits. A size of 5 stays inside
  // the file but cuts the zipped data short.
  const uint32_t values[][2] = {{0, 0xFFFFFFF0}, {0, 0x7FFFFFFF}, {0, uint32_t(good.size())}, {1, 0x7FFFFFFF},
                                {1, 100000}, {1, 5}};
  for (const auto& v : values) {
    Bytes bad = good;
    KolvaInternal::storeBigEndian32(&bad[16 + 4 * v[0]], v[1]);
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), bad));
    EXPECT_TRUE(readBlock(0, 0).empty()) << v[0] << " " << v[1];
  }
  Bytes bad = good;  // bitmask length negative / huge
  for (uint32_t len : {0x80000000u, 0x7FFFFFFFu, 100000u}) {
    // The length of the bitmask follows the zipped data, which starts at byte 28. The entry itself
    // stays valid, so this length needs its own check.
    KolvaInternal::storeBigEndian32(&bad[28 + zd.size()], len);
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), bad));
    EXPECT_TRUE(readBlock(0, 0).empty()) << len;
  }
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0), Bytes(good.begin(), good.begin() + long(cut))));
    EXPECT_TRUE(readBlock(0, 0).empty()) << cut;
  }
}

TEST_F(BlockFiles, OpeningForWriteNeverClobbersAFile) {
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V0101", 2, 2, "./w/%02x.bin")));
  // Missing folder and file: both created, with an empty table.
  ASSERT_TRUE(KolvaOpenBinFileWrite(&state_, file_, 0, 0));
  // Mode 2 marks an access opened for writing, mode 1 one opened for reading.
  EXPECT_EQ(state_.mode, 2);
  closeFile();
  // A table of zeros means that none of its blocks is stored, so a new file can be read before
  // anything is written to it.
  EXPECT_EQ(KolvaTest::readFileBytes(bin(0)), Bytes(size_t(KolvaGetHeaderSize(file_)), 0));
  // An empty file gets its table.
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin(2), {}));
  ASSERT_TRUE(KolvaOpenBinFileWrite(&state_, file_, 0, 2));
  closeFile();
  EXPECT_EQ(KolvaTest::readFileBytes(bin(2)).size(), size_t(KolvaGetHeaderSize(file_)));
  // A file too short for its table is left alone.
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin(2), {1, 2, 3}));
  // A file with some content but less than a full table cannot be told from damaged data, so the
  // open is refused instead of writing a table over it.
  EXPECT_EQ(KolvaOpenBinFileWrite(&state_, file_, 0, 2), 0);
  closeFile();
  EXPECT_EQ(KolvaTest::readFileBytes(bin(2)), (Bytes{1, 2, 3}));
  EXPECT_EQ(KolvaOpenBinFileRead(&state_, file_, 0, 2), 0);
  // The mode is set although the open failed, so it does not show that a file is open.
  EXPECT_EQ(state_.mode, 1);
  closeFile();
}

// ---------------------------------------------------------------------------
// Lock files

TEST_F(BlockFiles, LockAndUnlock) {
  LogCapture log;
  std::string name = tmp_.file("sub/dir/f.bin");  // the lock's folder is created
  // A result of 1 means the lock was taken, 0 that the wait ran out, and -1 that the lock cannot
  // be made at all.
  ASSERT_EQ(KolvaLockFile(nullptr, name.c_str(), 1, 10, 1), 1);
  Bytes pid = KolvaTest::readFileBytes(name + ".lock");
  ASSERT_EQ(pid.size(), 4u);
  int32_t holder;
  // The lock file holds the process number as 4 bytes in host order, so it is copied straight into
  // an integer.
  std::memcpy(&holder, pid.data(), 4);
  EXPECT_EQ(holder, int32_t(getpid()));
  EXPECT_TRUE(log.contains("NKOLVAIO INFO OK file lock " + name + ".lock")) << log.dump();
  EXPECT_EQ(KolvaUnlockFile(name.c_str(), 1), 1);
  EXPECT_TRUE(log.contains("NKOLVAIO INFO OK file unlocked " + name + ".lock")) << log.dump();
  // The first unlock removed the lock file, so a second one finds nothing and reports failure.
  EXPECT_EQ(KolvaUnlockFile(name.c_str(), 1), 0);
  EXPECT_TRUE(log.contains("NKOLVAIO INFO ERROR file unlocked " + name + ".lock")) << log.dump();
  EXPECT_EQ(KolvaLockFile(nullptr, "", 1, 10, 1), -1);
  EXPECT_EQ(KolvaUnlockFile(nullptr, 1), 0);
}

TEST_F(BlockFiles, LockThatCannotBeCreatedFailsAtOnce) {
  // A file where the lock's folder should be: no wait can make the lock.
  LogCapture log;
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp_.file("plain"), {1}));
  const std::string name = tmp_.file("plain/f.bin");
  // The limit is 60 seconds with a poll each second, so a call that waited would hold up the test
  // for a minute. The result is -1 and not 0, which tells a hopeless lock from a busy one.
  EXPECT_EQ(KolvaLockFile(nullptr, name.c_str(), 60, 1000, 0), -1);
  EXPECT_EQ(log.count("Waiting for lock"), 0) << log.dump();
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR cannot create the lock file " + name + ".lock: Not a directory"))
      << log.dump();

  // A writer asking for that lock fails at once too, without a second wait.
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V0101", 2, 2, tmp_.file("plain") + "/%02x.bin")));
  // Set after open(), which clears state_.
  state_.write_lock = 1;
  log.clear();
  EXPECT_EQ(KolvaOpenBinFileWrite(&state_, file_, 0, 0), 0);
  EXPECT_EQ(state_.lock_held, 0);
  EXPECT_EQ(log.count("cannot create the lock file"), 1) << log.dump();
}

TEST_F(BlockFiles, HeldLockTimesOut) {
  LogCapture log;
  std::string name = tmp_.file("held.bin");
  // The four bytes are the number 1 in little-endian order, a process that exists, so the time-out
  // line must end without a remark about a missing process.
  ASSERT_TRUE(KolvaTest::writeFileBytes(name + ".lock", {1, 0, 0, 0}));
  EXPECT_EQ(KolvaLockFile(nullptr, name.c_str(), 1, 50, 1), 0);  // one second, polled every 50 ms
  const std::string waiting = "NKOLVAIO INFO [PID=" + std::to_string(getpid()) + "] Waiting for lock on " + name;
  EXPECT_GE(log.count(waiting), 1) << log.dump();
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR file lock " + name + ".lock")) << log.dump();
  // The time-out names the lock file and the process inside it, verbose or
  // not; a holder that runs nowhere on this host is pointed out.
  EXPECT_EQ(log.lines().back(),
            "NKOLVAIO ERROR gave up waiting 1 seconds for the lock file " + name + ".lock held by process 1");
  log.clear();
  // A limit of 0 gives up without a long wait. With the last argument 0 the lock result line is
  // missing, but the line naming the holder is still logged.
  EXPECT_EQ(KolvaLockFile(nullptr, name.c_str(), 0, 5, 0), 0);
  EXPECT_EQ(log.count("ERROR file lock"), 0);
  EXPECT_EQ(log.count("gave up waiting 0 seconds for the lock file " + name + ".lock held by process 1"), 1);
  EXPECT_EQ(KolvaTest::readFileBytes(name + ".lock"), (Bytes{1, 0, 0, 0}));  // never taken over
  // Makes a process number that is no longer in use. The child must be waited for, because until
  // then it remains a zombie and its number still counts as existing. _exit keeps the child from
  // running the rest of the test program.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  int32_t dead = int32_t(gone);
  Bytes deadPid(4);
  std::memcpy(deadPid.data(), &dead, 4);
  ASSERT_TRUE(KolvaTest::writeFileBytes(name + ".lock", deadPid));
  log.clear();
  EXPECT_EQ(KolvaLockFile(nullptr, name.c_str(), 0, 5, 0), 0);
  EXPECT_EQ(log.count("held by process " + std::to_string(dead) + " (no such process on this host"), 1)
      << log.dump();
  // Even the lock of a dead process is left in place, since the check covers only this host and
  // the holder may run on another one that shares the folder.
  EXPECT_EQ(KolvaTest::readFileBytes(name + ".lock"), deadPid);

  // Opening a block file for writing under a held lock fails.
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V0101", 2, 2, "./l/%02x.bin")));
  KolvaMakeDirs(tmp_.file("l").c_str());
  // An empty lock file still counts as held: its existence is the lock, and the number inside only
  // informs.
  ASSERT_TRUE(KolvaTest::writeFileBytes(bin(0) + ".lock", {}));
  state_.write_lock = 1;
  state_.lock_timeout = 0;
  log.clear();
  EXPECT_EQ(KolvaOpenBinFileWrite(&state_, file_, 0, 0), 0);
  // The flag must stay 0 after a failed attempt, or closeFile would delete a lock that belongs to
  // someone else.
  EXPECT_EQ(state_.lock_held, 0);
  // The lock is asked for before the block file is opened or created, so a failed lock leaves no
  // new file behind.
  EXPECT_FALSE(KolvaTest::fileExists(bin(0)));
}

TEST_F(BlockFiles, TwoProcessesWritingUnderTheLockLoseNothing) {
  // 64 blocks in one file; each process writes every other block, each in
  // its own open-write-close cycle, so without the lock the tables written
  // back would overwrite each other.
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V" + std::string(10, '0'), 4, 64, "./shared/%02x.bin")));
  state_.write_lock = 1;
  // Multiplying by 3 gives each block its own bytes, so a block stored in the wrong place shows
  // up. The largest value is 63 * 3 + 15 = 204, which fits a byte.
  auto pattern = [](uint64_t b) {
    Bytes d(16);
    for (size_t i = 0; i < 16; ++i) d[i] = uint8_t(b * 3 + i);
    return d;
  };
  // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of pending
  // output, which could then be printed twice.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  const uint64_t parity = child == 0 ? 1 : 0;
  // Failures are counted and not asserted, because the child's test results do not reach the
  // parent; its exit status is the only report.
  int failures = 0;
  {
    LogCapture quiet;  // waiting lines
    // Each writeBlock takes the lock, reads the table, writes and unlocks, so a process always
    // adds its entry to a table that holds the other's latest blocks.
    for (uint64_t b = parity; b < 64; b += 2) failures += writeBlock(0, b, pattern(b)) == 1 ? 0 : 1;
  }
  // _exit skips the fixture's teardown and the remaining tests, so the child cannot clean up the
  // temporary folder that the parent still uses.
  if (child == 0) _exit(failures == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0);
  // Read back only after the child has ended, so all 64 blocks must be there, from both processes.
  for (uint64_t b = 0; b < 64; ++b) EXPECT_EQ(readBlock(0, b), pattern(b)) << b;
  EXPECT_FALSE(KolvaTest::fileExists(bin(0) + ".lock"));
}

TEST_F(BlockFiles, FailedWritesAreReportedAndChangeNothing) {
  ASSERT_TRUE(open(header(6, "a 1*uint8", "V0101", 2, 2, "./ro/%02x.bin")));
  ASSERT_EQ(writeBlock(0, 0, {1, 2, 3, 4}), 1);
  // The open loads the table and leaves a descriptor on which writes are refused, a simple way to
  // make the calls below fail.
  ASSERT_TRUE(KolvaOpenBinFileRead(&state_, file_, 0, 0));  // read-only descriptor
  const Bytes before = table_;
  std::memcpy(block_.data(), "\x09\x09\x09\x09", 4);
  EXPECT_EQ(KolvaWriteBlockV6(state_.fd, table_.data(), file_, &file_->fields[0], 1, 0, block_.data(), cbuf_.data()), 0);
  // The entry may change only once the data is on disk. Changed earlier, it would point at bytes
  // that were not written, and a later table write would make that permanent.
  EXPECT_EQ(table_, before);  // the entry is unchanged
  EXPECT_EQ(KolvaWriteHeaderV6(state_.fd, table_.data(), file_), 0);
  // The table is big-endian on disk but in host order in memory, so the failure path must undo the
  // swap too, or later reads through table_ would use reversed words.
  EXPECT_EQ(table_, before);  // and back in host order
  EXPECT_EQ(KolvaWriteHeader(state_.fd, table_.data(), file_), 0);
  closeFile();
  EXPECT_EQ(readBlock(0, 0), (Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(readBlock(0, 1).empty());
}
