// The IDX header: parsing, validation messages, saving, creating and the
// resolution of block-file templates.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::LogCapture;
using KolvaTest::TempDir;

namespace {

// Describes a 512 x 512 x 256 volume. The pattern has 26 digits, 9 for x, 9 for y and 8 for z; 16
// bits per block leave 2^10 = 1024 blocks, numbered 0 to 3ff, which fit the three hex digits of
// the template. ExactBytesOfACreatedHeader expects KolvaCreate to write this same text, so the two
// have to change together.
const char* const kGoodHeader =
    "(version)\n6\n"
    "(box)\n0 511 0 511 0 255 0 0 0 0 \n"
    "(fields)\ndensity 1*uint8 compressed\n+ velocity 3*float32 bitfield\n"
    "(bits)\nV01012012012012012012012012\n"
    "(bitsperblock)\n16\n"
    "(blocksperfile)\n256\n"
    "(filename_template)\n./volume/%03x.bin\n";

// Parses text as the header at path; the log goes to *log when given.
KolvaFile* parse(const std::string& text, const char* path = "/data/volume.idx") {
  // The text is copied into a buffer of its own and closed with a zero byte. Going by length also
  // carries over zero bytes inside the text, which the mutation test inserts. The result belongs
  // to the caller, who passes it to KolvaClose; a null from a refused header may go there too.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back(0);
  return KolvaOpenFromBuffer(path, buf.data());
}

// A header assembled from (keyword, value) lines.
std::string header(const std::string& version, const std::string& box, const std::string& fields,
                   const std::string& bits, const std::string& bpb, const std::string& bpf,
                   const std::string& templ, const std::string& extra = "") {
  // An empty argument leaves out the keyword together with its value, which is how tests get a
  // header with a missing section. extra goes behind the template, so whatever is given there is
  // the last thing in the text.
  std::string t;
  if (!version.empty()) t += "(version)\n" + version + "\n";
  if (!box.empty()) t += "(box)\n" + box + "\n";
  if (!fields.empty()) t += "(fields)\n" + fields + "\n";
  if (!bits.empty()) t += "(bits)\n" + bits + "\n";
  if (!bpb.empty()) t += "(bitsperblock)\n" + bpb + "\n";
  if (!bpf.empty()) t += "(blocksperfile)\n" + bpf + "\n";
  if (!templ.empty()) t += "(filename_template)\n" + templ + "\n";
  return t + extra;
}

std::string small(const std::string& extra = "") {
  // A 4 x 4 image: four pattern digits and 2 bits per block give 4 blocks of 4 samples, and 4
  // blocks per file put them in a single file. Tests that need a header which opens start from
  // this one.
  return header("6", "0 3 0 3", "a 1*uint8", "V0101", "2", "4", "./v/%04x.bin", extra);
}

}  // namespace

TEST(HeaderParse, GoodHeaderFields) {
  LogCapture log;
  KolvaFile* f = parse(kGoodHeader);
  ASSERT_NE(f, nullptr) << log.dump();
  EXPECT_EQ(f->version, 6);
  EXPECT_TRUE(KolvaBoxEqual(f->box, KolvaBoxMake(0, 0, 0, 0, 0, 511, 511, 255, 0, 0)));
  // The header has no (bound), so the bound falls back to the box.
  EXPECT_TRUE(KolvaBoxEqual(f->bound, f->box));
  EXPECT_TRUE(KolvaBoxEqual(f->pow2_box, KolvaBoxMake(0, 0, 0, 0, 0, 511, 511, 255, 0, 0)));
  // maxh is the number of digits after the V, and samplesperblock is 2^bitsperblock, here 2^16 =
  // 65536.
  EXPECT_EQ(f->maxh, 26);
  EXPECT_EQ(f->bitsperblock, 16);
  EXPECT_EQ(f->samplesperblock, 65536);
  EXPECT_EQ(f->blocksperfile, 256);
  EXPECT_STREQ(f->filename, "/data/volume.idx");
  EXPECT_STREQ(f->filename_template, "/data/volume/%03x.bin");
  ASSERT_EQ(f->nfields, 2);
  const KolvaField& d = f->fields[0];
  EXPECT_STREQ(d.name, "density");
  EXPECT_EQ(d.dtype, KOLVA_DTYPE_UINT8);
  EXPECT_EQ(d.ndtype, 1);
  EXPECT_STREQ(d.codec, "zip");
  EXPECT_EQ(d.blockdim, 65536);
  EXPECT_EQ(d.bitfielddim, 0);
  const KolvaField& v = f->fields[1];
  EXPECT_STREQ(v.name, "velocity");
  EXPECT_STREQ(v.dtype_name, "float32");
  EXPECT_EQ(v.ndtype, 3);
  EXPECT_STREQ(v.options, "bitfield");
  EXPECT_EQ(v.bitfield, 1);
  // Block sizes are in bytes: 65536 samples of 3 * 4 = 12 bytes. The bitfield has one bit per
  // sample, not per component, and so takes 65536 / 8 = 8192 bytes; density, without that option,
  // has 0.
  EXPECT_EQ(v.blockdim, 65536 * 12);
  EXPECT_EQ(v.bitfielddim, 8192);
  EXPECT_EQ(v.owner, f);
  // Both maxima come from velocity, since density needs just 65536 bytes per block and no
  // bitfield.
  EXPECT_EQ(f->max_blockdim, 65536 * 12);
  EXPECT_EQ(f->max_bitfielddim, 8192);
  EXPECT_EQ(KolvaFindField(f, "velocity"), &f->fields[1]);
  EXPECT_EQ(KolvaFindField(f, "veloc"), nullptr);
  // The entries run from level 0 to maxh inclusive, 27 of them here, and the slot behind them is
  // null.
  for (int H = 0; H <= f->maxh; ++H) EXPECT_NE(f->fastloop[H], nullptr) << H;
  EXPECT_EQ(f->fastloop[f->maxh + 1], nullptr);
  EXPECT_EQ(log.count("NKOLVAIO INFO fastloop cache built in "), 1) << log.dump();
  KolvaClose(f);
  KolvaClose(nullptr);
}

TEST(HeaderParse, LinesCommentsAndFieldLists) {
  LogCapture log;
  // CR, CR LF, runs of line ends, blanks and comments are all fine; the
  // field list may span lines or share one.
  std::string text =
      "# a comment\r\n\r\n  (version)  \r6\r\n(box)\n\n0 3 0 3\n(fields)\n a 1*uint8 \n+ b float32 bitfield\n"
      "(bits)\nV0101\n(bitsperblock)\n2\n(blocksperfile)\n4\n(filename_template)\n./v/%04x.bin";
  // The last line of this text has no line end, so the end of the text must close a line as well.
  KolvaFile* f = parse(text);
  ASSERT_NE(f, nullptr) << log.dump();
  ASSERT_EQ(f->nfields, 2);
  EXPECT_STREQ(f->fields[0].name, "a");
  EXPECT_STREQ(f->fields[0].options, "");
  EXPECT_STREQ(f->fields[1].name, "b");
  // A type without a count means one component. The + in front of the field is a separator and
  // ends up in neither the name nor the options.
  EXPECT_EQ(f->fields[1].ndtype, 1);
  EXPECT_STREQ(f->fields[1].options, "bitfield");
  KolvaClose(f);

  KolvaFile* g = parse(header("6", "0 3 0 3", "a 1*uint8 + b float32 bitfield", "V0101", "2", "4", "./v/%04x.bin"));
  ASSERT_NE(g, nullptr) << log.dump();
  ASSERT_EQ(g->nfields, 2);
  EXPECT_STREQ(g->fields[1].options, "bitfield");
  KolvaClose(g);
}

TEST(HeaderParse, FieldOptions) {
  LogCapture log;
  // What one field line must yield. Rows with ok false expect no file, so their other columns are
  // not compared. jpg is refused without a format while zip needs none, a codec name keeps its
  // spelling, as ZIP shows, and min and max are 0 unless given.
  struct Case {
    const char* field;
    bool ok;
    const char* codec;
    int format;
    double min, max;
  } cases[] = {
      {"a 1*uint8 compressed", true, "zip", 0, 0, 0},
      {"a 1*uint8 compressed(jpg)", false, "", 0, 0, 0},
      {"a 1*uint8 compressed(jpg) format(1)", true, "jpg", 1, 0, 0},
      {"a 1*uint8 compressed(ZIP)", true, "ZIP", 0, 0, 0},
      {"a 1*float32 min -2.5 max 7", true, "", 0, -2.5, 7},
      {"a 3*uint8", true, "", 0, 0, 0},
      {"a 0*uint8", false, "", 0, 0, 0},
      {"a foo", false, "", 0, 0, 0},
      {"a", false, "", 0, 0, 0},
      {"a 1*uint8 compressed(averyveryverylongcodecnamethatdoesnotfit)", false, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    KolvaFile* f = parse(header("6", "0 3 0 3", c.field, "V0101", "2", "4", "./v/%04x.bin"));
    EXPECT_EQ(f != nullptr, c.ok) << c.field << "\n" << log.dump();
    // A refused header leaves nothing to compare; whether the refusal was expected has just been
    // checked.
    if (!f) continue;
    EXPECT_STREQ(f->fields[0].codec, c.codec) << c.field;
    EXPECT_EQ(f->fields[0].format, c.format) << c.field;
    EXPECT_EQ(f->fields[0].min, c.min) << c.field;
    EXPECT_EQ(f->fields[0].max, c.max) << c.field;
    KolvaClose(f);
  }
  KolvaFile* f = parse(header("6", "0 3 0 3", "a 3*uint8", "V0101", "2", "4", "./v/%04x.bin"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fields[0].dtype, 0x8);
  EXPECT_EQ(f->fields[0].ndtype, 3);
  // 3 components of one byte times 2^2 samples per block give 12 bytes.
  EXPECT_EQ(f->fields[0].blockdim, 3 * 4);
  KolvaClose(f);
}

TEST(HeaderParse, PatternsWithARepeatedGroup) {
  LogCapture log;
  KolvaFile* f = parse(header("6", "0 3 0 3", "a 1*uint8", "V0101{01}*", "2", "4", "./v/%04x.bin"));
  ASSERT_NE(f, nullptr) << log.dump();
  // Digits in braces do not count towards maxh; it covers the four fixed ones.
  EXPECT_EQ(f->maxh, 4);
  EXPECT_EQ(f->bitmask[0], 'V');
  // Index 0 holds the V and 1 to 4 the fixed digits, so the group starts at 5 and repeats to the
  // end of the array: 5 gives 0, 6 gives 1 and 7 gives 0 again.
  for (int p = 5; p < 512; ++p) ASSERT_EQ(f->bitmask[p], (p - 5) % 2) << p;
  KolvaClose(f);
}

TEST(HeaderParse, EveryErrorHasItsMessage) {
  // Valid pieces of a 4 x 4 header. Rows of the table swap out single pieces, so that the expected
  // message can be traced to that one change.
  const std::string v6 = "6", box = "0 3 0 3", fld = "a 1*uint8", bits = "V0101", bpb = "2", bpf = "4",
                    tpl = "./v/%04x.bin";
  // Some limits in the rows can be worked out. With 30 bits per block, 4*float64 needs 32 * 2^30 =
  // 2^35 bytes, beyond 32 bits. 268435456*uint64 comes to 2^28 * 2^6 * 2^30 = 2^64 bits, which a
  // 64-bit product wraps to 0, so a check of the finished product alone would let it pass. A
  // pattern of 32 zeros and 32 ones has 64 positions, one more than supported.
  struct Case {
    std::string text;
    std::string message;  // the cause line, before "parsing file, last line"
  } cases[] = {
      {header("7", box, fld, bits, bpb, bpf, tpl), "version 7 is not valid, it must be between 1 and 6"},
      {header("", box, fld, bits, bpb, bpf, tpl), "version 0 is not valid"},
      {header("six", box, fld, bits, bpb, bpf, tpl), "(version) value is not a number"},
      {"(version)\n", "(version) has no value"},
      {header(v6, "0 3 0", fld, bits, bpb, bpf, tpl), "(box) value is not a valid box"},
      {header(v6, box, fld, bits, bpb, bpf, tpl, "(bound)\n0 3 0\n"),
       "bound wrong, it must be be set to (minx,maxx,miny,maxy,minz,maxz) with min and max included"},
      {header(v6, box, "", bits, bpb, bpf, tpl), "the kolva file has no field set"},
      {header(v6, box, "a 1*foo", bits, bpb, bpf, tpl), "Unknown dtype(foo)"},
      {header(v6, box, "a 0*uint8", bits, bpb, bpf, tpl), "(fields) has no valid field"},
      {header(v6, box, "a 1*uint8 " + std::string(200, 'o'), bits, bpb, bpf, tpl), "(fields) has no valid field"},
      {header(v6, box, std::string(1100, 'a'), bits, bpb, bpf, tpl), "(fields) list is too long"},
      {header(v6, box, fld, "", bpb, bpf, tpl), "wrong KolvaFile bits"},
      {header(v6, box, fld, "X0101", bpb, bpf, tpl), "invaid KolvaFile bits, should start with the V of Kolva!"},
      {header(v6, box, fld, "V0105", bpb, bpf, tpl), "invalid bitmask_pattern V0105"},
      {header(v6, box, fld, "V0a", bpb, bpf, tpl), "invalid bitmask_pattern V0a"},
      {header(v6, box, fld, "V0101{01}", bpb, bpf, tpl), "invalid bitmask_pattern V0101{01}"},
      {header(v6, box, fld, "V0101{01}*0", bpb, bpf, tpl), "invalid bitmask_pattern V0101{01}*0"},
      {header(v6, box, fld, "V0101{}*", bpb, bpf, tpl), "invalid bitmask_pattern V0101{}*"},
      {header(v6, box, fld, "V0101{0a}*", bpb, bpf, tpl), "invalid bitmask_pattern V0101{0a}*"},
      {header(v6, box, fld, "V" + std::string(600, '0'), bpb, bpf, tpl), "(bits) value is too long"},
      {header(v6, box, fld, "V" + std::string(32, '0') + std::string(32, '1'), bpb, bpf, tpl),
       "has 64 positions, at most 63 are supported"},
      {header(v6, "0 3 0 3", fld, "V" + std::string(32, '0') + "1", bpb, bpf, tpl),
       "names axis 0 32 times, at most 30 are supported"},
      {header(v6, "0 3 0 3", fld, "V1" + std::string(31, '0'), bpb, bpf, tpl),
       "names axis 0 31 times, at most 30 are supported"},
      {header(v6, "0 4 0 3", fld, bits, bpb, bpf, tpl), "box does not fit the bitmask_pattern V0101"},
      {header(v6, box, fld, bits, "", bpf, tpl), "wrong bits per block"},
      {header(v6, box, fld, bits, "0", bpf, tpl), "(bitsperblock) must be above 0"},
      {header(v6, box, fld, bits, "5", bpf, tpl), "vf->bitsperblock(5) is greater than maxh=4"},
      {header(v6, "0 0 0 0", fld, "V2" + std::string(30, '1'), "31", bpf, tpl),
       "bitsperblock 31 is too large, blocks must fit in 32 bits"},
      {header(v6, "0 0 0 0", "a 4*float64", "V" + std::string(30, '1'), "30", bpf, tpl),
       "blocks of field a are too large for bitsperblock 30"},
      // Block sizes whose bit count wraps 64 bits, or that are 0.
      {header(v6, "0 0 0 0", "a 268435456*uint64", "V" + std::string(30, '1'), "30", bpf, tpl),
       "blocks of field a are too large for bitsperblock 30"},
      {header(v6, "0 0 0 0", "a 2147483647*uint64", "V" + std::string(30, '1'), "30", bpf, tpl),
       "blocks of field a are too large for bitsperblock 30"},
      {header(v6, "0 0 0 0", "a 2147483647*uint64", "V" + std::string(30, '1'), "1", bpf, tpl),
       "blocks of field a are too large for bitsperblock 1"},
      {header(v6, box, "a 1*float65536", bits, bpb, bpf, tpl), "blocks of field a would hold no byte"},
      {header(v6, box, fld, "V0101{01}*", bpb, bpf, "inside"),
       "Kolva files with embedded data cannot contain regex bitmask_pattern"},
      {header(v6, box, fld, bits, bpb, bpf, "./x/%04d.bin"), "filepath /data/x/%04d.bin is not valid. "},
      {header(v6, box, fld, bits, bpb, bpf, "./x/%00x.bin"), "filepath /data/x/%00x.bin is not valid. "},
      {header("4", box, fld, bits, bpb, bpf, "./x/%s.bin"), "filepath /data/x/%s.bin is not valid. "},
      {header("4", box, fld, bits, bpb, bpf, "./x/%d/%d.bin"), "filepath /data/x/%d/%d.bin is not valid. "},
      {header("5", box, fld, bits, bpb, bpf, "./x/%n.bin"), "filepath /data/x/%n.bin is not valid. "},
      {header(v6, box, fld, bits, bpb, bpf, tpl, "(time)\n0 3 t%s/\n"), "time template t%s/ is not valid"},
      {header(v6, box, fld, bits, bpb, bpf, tpl, "(time)\n0 3\n"),
       "(time) needs first time, last time and a folder template"},
      {header(v6, box, fld, bits, bpb, bpf, tpl, "(time)\n0 3 " + std::string(80, 't') + "%d\n"),
       "(time) folder template is too long"},
      {header(v6, box, fld, bits, bpb, "", tpl), "blocksperfile 0 is not valid"},
      {header(v6, box, fld, bits, bpb, "-3", tpl), "(blocksperfile) must be above 0"},
      {header(v6, box, fld, bits, bpb, "2000000000", tpl), "blocksperfile 2000000000 is not valid"},
      {header(v6, box, fld, bits, bpb, bpf, tpl, "(interleave block)\n-1\n"), "(interleave block) must be 0 or more"},
      {header(v6, box, fld, bits, bpb, bpf, std::string(1100, 'x') + "%04x"), "(filename_template) value is too long"},
      {header(v6, box, fld, bits, bpb, bpf, tpl, "(fields)\nb 1*uint8\n"), "(fields) given twice"},
  };
  for (const auto& c : cases) {
    // A new capture per row keeps messages of earlier rows from satisfying this one.
    LogCapture log;
    KolvaFile* f = parse(c.text);
    EXPECT_EQ(f, nullptr) << c.text;
    KolvaClose(f);
    // A refused header logs its cause and then a closing line, so fewer than two lines means that
    // one is missing. This has to be an ASSERT, because lines.back() below needs at least one
    // line.
    ASSERT_GE(log.lines().size(), 2u) << c.text;
    const auto& lines = log.lines();
    bool found = false;
    // The loop stops before the last line, which is the closing message. Further messages beside
    // the cause are allowed: it is enough that one starts with the error prefix and contains the
    // expected text.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      found |= lines[i].rfind("NKOLVAIO ERROR ", 0) == 0 && lines[i].find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << "want: " << c.message << "\ngot:\n" << log.dump();
    EXPECT_EQ(lines.back().rfind("NKOLVAIO ERROR parsing file, last line ", 0), 0u) << log.dump();
  }
}

TEST(HeaderParse, CodecWithoutFormatFailsWithoutItsOwnMessage) {
  LogCapture log;
  // jpg without a format gives the closing line and nothing else. That line names the template,
  // the last line of the text, so the refusal comes after the text has been read through and not
  // at the field line.
  EXPECT_EQ(parse(header("6", "0 3 0 3", "a 1*uint8 compressed(jpg)", "V0101", "2", "4", "./v/%04x.bin")), nullptr);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0], "NKOLVAIO ERROR parsing file, last line ./v/%04x.bin");
}

TEST(HeaderParse, UnknownKeywordIsPrintedAndFails) {
  LogCapture log;
  // The unknown keyword is reported on standard output and the closing message in the log, so both
  // are captured.
  testing::internal::CaptureStdout();
  KolvaFile* f = parse(small("(colour)\nred\n"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(out, "Unknown param in line [(colour)]\n");
  // Reading stops at the keyword: the closing message names (colour) and not the value red behind
  // it.
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR parsing file, last line (colour)")) << log.dump();
}

TEST(HeaderParse, ValidateChecksDerivedTypes) {
  LogCapture log;
  KolvaFile* f = parse(small());
  ASSERT_NE(f, nullptr);
  KolvaBox good = f->box;
  // The checks break one member of an opened file at a time and put it back before the next, so
  // that a message has a single cause. A result of 0 does not spoil the file; it can be corrected
  // and validated again.
  f->box = KolvaBoxInvalid();
  EXPECT_EQ(KolvaValidate(f), 0);
  EXPECT_TRUE(log.contains(
      "NKOLVAIO ERROR box not set, it must be be set to (minx,maxx,miny,maxy,minz,maxz) with min and max included"))
      << log.dump();
  f->box = good;
  // Validation goes by the type name and not just by the dtype stored while parsing, which is left
  // unchanged here. The name double carries no bit count and therefore stands for no type.
  std::strcpy(f->fields[0].dtype_name, "double");
  EXPECT_EQ(KolvaValidate(f), 0);
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR dtype for field a not set or is not correct")) << log.dump();
  std::strcpy(f->fields[0].dtype_name, "uint8");
  f->fields[0].ndtype = 0;
  EXPECT_EQ(KolvaValidate(f), 0);
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR ndtype wrong for field a, it must be >=1")) << log.dump();
  KolvaClose(f);
}

TEST(HeaderParse, VersionSixTemplatesAndOlderOnes) {
  LogCapture log;
  const std::string box = "0 3 0 3", fld = "a 1*uint8", bits = "V0101";
  // The version decides which conversions a template may hold: %04d is refused in version 6 but
  // accepted in 5, and two hex conversions pass in 5 and 6 but not in 3. Upper-case X is accepted
  // as hex too, and %% is a literal percent sign that may stand beside a conversion.
  struct Case {
    const char* version;
    const char* templ;
    bool ok;
  } cases[] = {{"6", "./x/%04d.bin", false}, {"5", "./x/%04d.bin", true},  {"4", "./x/%d.bin", true},
               {"6", "./x/%01x/%02X.bin", true}, {"5", "./x/%01x/%02x.bin", true}, {"3", "./x/%01x/%02x.bin", false},
               {"6", "./x/%%/%04x.bin", true},  {"2", "./x/%08u.bin", true},  {"1", "./x/%o.bin", true}};
  for (const auto& c : cases) {
    KolvaFile* f = parse(header(c.version, box, fld, bits, "2", "4", c.templ));
    EXPECT_EQ(f != nullptr, c.ok) << c.version << " " << c.templ << "\n" << log.dump();
    KolvaClose(f);
  }
}

TEST(HeaderParse, TemplateResolution) {
  LogCapture log;
  // A relative template is joined to the folder of the header. A leading dot with its separator is
  // dropped, while ../ and .hidden stay part of the path. An absolute template is left alone, and
  // a header path without a folder leaves the template as written. Since the result serves as a
  // format, a percent sign from the folder name has to be doubled: /data/100% becomes /data/100%%.
  struct Case {
    const char* path;
    const char* templ;
    const char* resolved;
  } cases[] = {
      {"C:/data/volume.idx", "./volume/%03x.bin", "C:/data/volume/%03x.bin"},
      {"/data/volume.idx", ".\\volume\\%03x.bin", "/data/volume\\%03x.bin"},
      {"/data/volume.idx", "../x/%03x.bin", "/data/../x/%03x.bin"},
      {"/data/volume.idx", ".hidden/%03x.bin", "/data/.hidden/%03x.bin"},
      {"/data/volume.idx", "blocks/%03x.bin", "/data/blocks/%03x.bin"},
      {"/data/volume.idx", "/abs/%03x.bin", "/abs/%03x.bin"},
      {"volume.idx", "./volume/%03x.bin", "./volume/%03x.bin"},
      {"/data/100%/volume.idx", "./volume/%03x.bin", "/data/100%%/volume/%03x.bin"},
  };
  for (const auto& c : cases) {
    KolvaFile* f = parse(header("6", "0 3 0 3", "a 1*uint8", "V0101", "2", "4", c.templ), c.path);
    ASSERT_NE(f, nullptr) << c.templ << "\n" << log.dump();
    EXPECT_STREQ(f->filename_template, c.resolved) << c.templ;
    KolvaClose(f);
  }
}

TEST(HeaderParse, EmbeddedDataAndItsOffset) {
  LogCapture log;
  // Without a conversion the IDX file holds the blocks; blocksperfile is
  // 2^(maxh - bitsperblock) whatever the header said.
  const std::string base = header("6", "0 3 0 3", "a 1*uint8", "V0101", "1", "77", "");
  // One line end at most belongs to the header, and CR LF counts as one. Where two follow
  // (datablocks), the second is already the first byte of the data; skipping it as well would
  // shift the blocks.
  struct Case {
    std::string end;
    int skip;  // bytes of line end consumed
  } cases[] = {{"\n", 1}, {"\r\n", 2}, {"\r", 1}, {"\n\n", 1}, {"\r\n\r\n", 2}, {"", 0}};
  for (const auto& c : cases) {
    // The data include a zero byte, so the string is built with an explicit length of 4. Taken as
    // a plain literal it would end after two bytes.
    std::string text = base + "(datablocks)" + c.end + (c.end.empty() ? "" : std::string("\x01\x02\x00\x03", 4));
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    KolvaFile* f = KolvaOpenFromBuffer("/data/100%/emb.idx", buf.data());
    ASSERT_NE(f, nullptr) << log.dump();
    // The data start behind the header text, the 12 characters of (datablocks) and the consumed
    // line end.
    EXPECT_EQ(f->datablocks_offset, int(base.size() + std::strlen("(datablocks)") + c.skip));
    // 2^(4 - 1) = 8 blocks exist in total, and the 77 from the header is discarded.
    EXPECT_EQ(f->blocksperfile, 8);
    EXPECT_STREQ(f->filename_template, "/data/100%%/emb.idx");
    KolvaClose(f);
  }
}

TEST(HeaderSave, ExactBytesOfACreatedHeader) {
  LogCapture log;
  TempDir tmp;
  std::string path = tmp.file("volume.idx");
  // The null pattern and the null template are filled in by KolvaCreate: the pattern from the box,
  // the template from the file name without its extension. The 26 - 16 = 10 bits left for the
  // block number lead to three hex digits. In the written list the + moves to the start of the
  // next line.
  ASSERT_EQ(KolvaCreate(path.c_str(), KolvaBoxMake(0, 0, 0, 0, 0, 511, 511, 255, 0, 0),
                        "density 1*uint8 compressed + velocity 3*float32 bitfield", nullptr, 16, 256, nullptr, 0, 0,
                        nullptr),
            1)
      << log.dump();
  std::vector<unsigned char> bytes = KolvaTest::readFileBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "(version)\n6\n"
            "(box)\n0 511 0 511 0 255 0 0 0 0 \n"
            "(fields)\ndensity 1*uint8 compressed\n+ velocity 3*float32 bitfield\n"
            "(bits)\nV01012012012012012012012012\n"
            "(bitsperblock)\n16\n"
            "(blocksperfile)\n256\n"
            "(filename_template)\n./volume/%03x.bin\n");
  // Interleave, time and no options.
  std::string p2 = tmp.file("sub/dir/t.idx");
  // The folders sub and dir do not exist yet and are made on the way. 0 blocks per file is written
  // as 256, and uint8 as 1*uint8 with the blank that separates it from the empty options. The time
  // range 0 to 9 adds a (time) section, which the first header does not have.
  ASSERT_EQ(KolvaCreate(p2.c_str(), KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "a uint8", "V0101", 2, 0,
                        "./t/%01x.bin", 0, 9, "time%04d/"),
            1)
      << log.dump();
  bytes = KolvaTest::readFileBytes(p2);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "(version)\n6\n(box)\n0 3 0 3 0 0 0 0 0 0 \n(fields)\na 1*uint8 \n(bits)\nV0101\n"
            "(bitsperblock)\n2\n(blocksperfile)\n256\n(filename_template)\n./t/%01x.bin\n(time)\n0 9 time%04d/\n");
  // No file named after the header and the process id may be left behind once the call has
  // returned.
  EXPECT_FALSE(KolvaTest::fileExists(p2 + "." + std::to_string(getpid()) + ".tmp"));
}

TEST(HeaderSave, RoundTripReproducesEveryFieldButTheBound) {
  LogCapture log;
  TempDir tmp;
  std::string text = small("(bound)\n0 1 0 1\n(interleave block)\n2\n(time)\n3 8 t%02d/\n");
  // Both headers lie in the same temporary folder, so their resolved templates can be compared as
  // equal text further down.
  KolvaFile* a = parse(text, tmp.file("a.idx").c_str());
  ASSERT_NE(a, nullptr) << log.dump();
  ASSERT_EQ(KolvaSave(a, tmp.file("b.idx").c_str()), 1);
  // Saving under another path also changes the file in memory: its filename follows the save.
  EXPECT_STREQ(a->filename, tmp.file("b.idx").c_str());
  KolvaFile* b = KolvaOpen(tmp.file("b.idx").c_str());
  ASSERT_NE(b, nullptr) << log.dump();
  EXPECT_EQ(b->version, a->version);
  EXPECT_TRUE(KolvaBoxEqual(b->box, a->box));
  EXPECT_TRUE(KolvaBoxEqual(b->bound, a->box));  // the bound is not written
  EXPECT_STREQ(b->bitmask_pattern, a->bitmask_pattern);
  // Compares the whole array, including the part behind the four digits of the pattern.
  EXPECT_EQ(0, std::memcmp(b->bitmask, a->bitmask, sizeof a->bitmask));
  EXPECT_EQ(b->maxh, a->maxh);
  EXPECT_EQ(b->bitsperblock, a->bitsperblock);
  EXPECT_EQ(b->blocksperfile, a->blocksperfile);
  EXPECT_EQ(b->interleave, 2);
  EXPECT_STREQ(b->filename_template, a->filename_template);
  EXPECT_EQ(b->time_from, 3);
  EXPECT_EQ(b->time_to, 8);
  EXPECT_STREQ(b->time_template, "t%02d/");
  ASSERT_EQ(b->nfields, a->nfields);
  for (int i = 0; i < a->nfields; ++i) {
    EXPECT_STREQ(b->fields[i].name, a->fields[i].name);
    EXPECT_STREQ(b->fields[i].options, a->fields[i].options);
    EXPECT_EQ(b->fields[i].dtype, a->fields[i].dtype);
    EXPECT_EQ(b->fields[i].blockdim, a->fields[i].blockdim);
  }
  KolvaClose(a);
  KolvaClose(b);
}

TEST(HeaderSave, EmbeddedDataSetsEndWithTheDataBlocksLine) {
  LogCapture log;
  TempDir tmp;
  std::string path = tmp.file("e.idx");
  // The template text has no conversion, so the blocks belong in the IDX file itself, and the
  // header names its own path as the template.
  ASSERT_EQ(KolvaCreate(path.c_str(), KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "a 1*uint8", "V0101", 2, 0,
                        "inside", 0, 0, nullptr),
            1)
      << log.dump();
  std::vector<unsigned char> bytes = KolvaTest::readFileBytes(path);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("(filename_template)\n" + path + "\n(datablocks)\n"), std::string::npos) << text;
  KolvaFile* f = KolvaOpen(path.c_str());
  ASSERT_NE(f, nullptr) << log.dump();
  // A new file is all header, so the data offset equals the file size. The 0 blocks per file turns
  // into 2^(4 - 2) = 4, all the blocks there are, and not into the 256 used with separate block
  // files.
  EXPECT_EQ(f->datablocks_offset, int(bytes.size()));
  EXPECT_EQ(f->blocksperfile, 4);
  KolvaClose(f);
}

TEST(HeaderOpen, ReadsRegularFilesUpToTheirDataOnly) {
  LogCapture log;
  TempDir tmp;
  // Embedded data behind a header are left on disk, however large.
  const std::string head = header("6", "0 3 0 3", "a 1*uint8", "V0101", "1", "", "") + "(datablocks)\r\n";
  // 3 MiB of data are more than the 1048576 bytes allowed for a header, so the file opens only if
  // the limit counts the text in front of the data.
  std::string embedded = head + std::string(3 << 20, '\x7f');
  ASSERT_TRUE(KolvaTest::writeFile(tmp.file("e.idx"), embedded));
  KolvaFile* f = KolvaOpen(tmp.file("e.idx").c_str());
  ASSERT_NE(f, nullptr) << log.dump();
  EXPECT_EQ(f->datablocks_offset, int(head.size()));
  KolvaClose(f);

  // Header text alone is capped; folders, pipes and devices are refused
  // without reading (or waiting for) a byte.
  ASSERT_TRUE(KolvaTest::writeFile(tmp.file("long.idx"), small() + std::string(KOLVA_MAX_HEADER_TEXT, '\n')));
  // Opening a pipe for reading normally waits for a writer, and none comes here. The type of the
  // file must be known before such an open, or the test would hang.
  ASSERT_EQ(mkfifo(tmp.file("fifo.idx").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.file("dir.idx").c_str(), 0700), 0);
  struct Case {
    std::string path, message;
  } cases[] = {
      {tmp.file("long.idx"), "cannot open IDX file " + tmp.file("long.idx") + ": its header is larger than 1048576 bytes"},
      {tmp.file("fifo.idx"), "cannot open IDX file " + tmp.file("fifo.idx") + ": not a regular file"},
      {tmp.file("dir.idx"), "cannot open IDX file " + tmp.file("dir.idx") + ": not a regular file"},
      {"/dev/zero", "cannot open IDX file /dev/zero: not a regular file"},
      {tmp.file("missing.idx"), "cannot open IDX file " + tmp.file("missing.idx")},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(KolvaOpen(c.path.c_str()), nullptr) << c.path;
    // The whole log is compared, so an additional message fails the check too. That is why it is
    // cleared before each path.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"NKOLVAIO ERROR " + c.message}) << log.dump();
  }
  // Exactly at the cap the header still opens.
  std::string full = small();
  full += std::string(KOLVA_MAX_HEADER_TEXT - full.size(), '\n');
  ASSERT_TRUE(KolvaTest::writeFile(tmp.file("full.idx"), full));
  f = KolvaOpen(tmp.file("full.idx").c_str());
  EXPECT_NE(f, nullptr) << log.dump();
  KolvaClose(f);
}

TEST(HeaderSave, FailureIsReportedAndKeepsTheOldHeader) {
  LogCapture log;
  TempDir tmp;
  KolvaFile* f = parse(small(), tmp.file("a.idx").c_str());
  ASSERT_NE(f, nullptr);
  // plain is a regular file, so a path below it cannot exist and the save fails whatever rights
  // the user has. The file itself must come through with its one byte.
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp.file("plain"), {'x'}));
  EXPECT_EQ(KolvaSave(f, tmp.file("plain/a.idx").c_str()), 0);
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR failed to save kolva file " + tmp.file("plain/a.idx"))) << log.dump();
  EXPECT_EQ(KolvaTest::readFileBytes(tmp.file("plain")), std::vector<unsigned char>{'x'});
  KolvaClose(f);
}

TEST(HeaderCreate, DefaultsAndErrors) {
  LogCapture log;
  TempDir tmp;
  std::string path = tmp.file("vol.idx");
  // Creates the header and opens it again, so that the checks see what reached the disk. Null
  // stands for a failed create as well as a failed open, and the caller closes the result. The
  // calls share one path, so a later one replaces the header of the one before.
  auto created = [&](const char* pattern, int bpb, int bpf, const char* templ) -> KolvaFile* {
    if (!KolvaCreate(path.c_str(), KolvaBoxMake(0, 0, 0, 0, 0, 63, 63, 0, 0, 0), "a 1*uint8", pattern, bpb, bpf,
                     templ, 0, 0, nullptr))
      return nullptr;
    return KolvaOpen(path.c_str());
  };
  KolvaFile* f = created("V010101010101", 0, 0, nullptr);
  ASSERT_NE(f, nullptr) << log.dump();
  EXPECT_EQ(f->bitsperblock, 12);  // 0 means 16, capped at maxh
  EXPECT_EQ(f->blocksperfile, 256);
  // 12 - 12 = 0 bits remain for the block number, and the template still gets one digit.
  EXPECT_STREQ(f->filename_template, (tmp.path() + "/vol/%01x.bin").c_str());
  KolvaClose(f);
  // 12 - 4 = 8 bits of block number take two hex digits.
  f = created("V010101010101", 4, 1, nullptr);  // 8 block bits
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->filename_template, (tmp.path() + "/vol/%02x.bin").c_str());
  KolvaClose(f);
  // 64 is 2^6, so the guess gives six digits to either axis, taken in turn.
  f = created(nullptr, 0, 0, nullptr);  // guessed pattern for 64 x 64
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->bitmask_pattern, "V010101010101");
  KolvaClose(f);

  // The first four rows are refused for an argument. The last one gets as far as the validation of
  // the assembled header, which rejects its field.
  struct Err {
    KolvaBox box;
    const char* fields;
    int bpb, bpf;
    const char* message;
  } errs[] = {{KolvaBoxInvalid(), "a 1*uint8", 0, 0, "Cannot create idx, wrong box"},
              {KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "", 0, 0, "Cannot create idx, wrong fields"},
              {KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "a 1*uint8", -1, 0, "Cannot create idx, wrong bitsperblock"},
              {KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "a 1*uint8", 0, -1,
               "Cannot create idx, wrong blocks per file"},
              {KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "a 1*uint8 compressed(png)", 0, 0,
               "Cannot create idx, cannot validate the file"}};
  for (const auto& e : errs) {
    log.clear();
    EXPECT_EQ(KolvaCreate(tmp.file("e.idx").c_str(), e.box, e.fields, "V0101", e.bpb, e.bpf, nullptr, 0, 0, nullptr), 0);
    EXPECT_TRUE(log.contains(std::string("NKOLVAIO ERROR ") + e.message)) << e.message << "\n" << log.dump();
  }
  // A header that would not open again is not written: here a field list
  // longer than a header's field section may be.
  std::string many = "f0 1*uint8";
  for (int i = 1; i < 1000; ++i) many += " + f" + std::to_string(i) + " 1*uint8";
  log.clear();
  EXPECT_EQ(KolvaCreate(tmp.file("many.idx").c_str(), KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), many.c_str(),
                        "V0101", 0, 0, nullptr, 0, 0, nullptr),
            0);
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR (fields) list is too long")) << log.dump();
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR Cannot create idx, cannot validate the file")) << log.dump();
  EXPECT_FALSE(KolvaTest::fileExists(tmp.file("many.idx")));
  log.clear();
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp.file("plain"), {'x'}));
  EXPECT_EQ(KolvaCreate(tmp.file("plain/e.idx").c_str(), KolvaBoxMake(0, 0, 0, 0, 0, 3, 3, 0, 0, 0), "a 1*uint8",
                        "V0101", 0, 0, nullptr, 0, 0, nullptr),
            0);
  EXPECT_TRUE(log.contains("NKOLVAIO ERROR Cannot create idx, cannot save the file in " + tmp.file("plain/e.idx")))
      << log.dump();
}

TEST(HeaderCreate, DefaultTemplateSuffixes) {
  LogCapture log;
  TempDir tmp;
  // The digits follow from the bits left for the block number, axisBits - bpb: 0 gives one digit,
  // 1 and 8 give two, 9 gives three and 16 gives four. Above that, folders are added: 40 - 16 = 24
  // splits into two digits for a folder and four for the file, and 44 - 12 = 32 into two such
  // folders and the file.
  struct Case {
    int axisBits;  // positions of one axis
    int bpb;
    const char* suffix;
  } cases[] = {{16, 16, "/%01x.bin"}, {17, 16, "/%02x.bin"}, {24, 16, "/%02x.bin"}, {25, 16, "/%03x.bin"},
               {32, 16, "/%04x.bin"}, {40, 16, "/%02x/%04x.bin"}, {44, 12, "/%02x/%02x/%04x.bin"}};
  for (const auto& c : cases) {
    // Two axes, so that no axis needs more than 31 positions.
    int a = c.axisBits / 2, b = c.axisBits - a;
    // An axis with a positions ends at 2^a - 1. 17 splits into 8 and 9, so the maxima are 255 and
    // 511. Shifting in 64 bits and subtracting before the cast keeps the value in range.
    KolvaBox box = KolvaBoxMake(0, 0, 0, 0, 0, int32_t((int64_t(1) << a) - 1), int32_t((int64_t(1) << b) - 1), 0, 0, 0);
    std::string path = tmp.file("my.vol.idx");
    ASSERT_EQ(KolvaCreate(path.c_str(), box, "a 1*uint8", nullptr, c.bpb, 0, nullptr, 0, 0, nullptr), 1) << log.dump();
    std::vector<unsigned char> bytes = KolvaTest::readFileBytes(path);
    std::string text(bytes.begin(), bytes.end());
    // Just the last extension is removed, so my.vol.idx leads to the folder my.vol.
    EXPECT_NE(text.find(std::string("(filename_template)\n./my.vol") + c.suffix + "\n"), std::string::npos)
        << c.axisBits << "\n" << text;
  }
}

TEST(HeaderCreate, GuessedPatterns) {
  char t[512];
  // An axis gets the digits needed for its size rounded up to a power of two: 100 becomes 128 with
  // 7 digits, 50 becomes 64 with 6. The extra digits of longer axes come first, so 8 x 2 gives 00
  // and then the shared 01. An axis of size 1 gets none, which leaves a bare V for a single point.
  struct Case {
    int d[5];
    const char* pattern;
  } cases[] = {{{512, 512, 256, 1, 1}, "V01012012012012012012012012"},
               {{256, 256, 1, 1, 1}, "V0101010101010101"},
               {{4, 4, 4, 1, 1}, "V012012"},
               {{8, 2, 1, 1, 1}, "V0001"},
               {{100, 50, 1, 1, 1}, "V0010101010101"},
               {{1, 1, 1, 1, 1}, "V"}};
  for (const auto& c : cases) {
    KolvaGuessBitmaskPattern(t, c.d[0], c.d[1], c.d[2], c.d[3], c.d[4]);
    EXPECT_STREQ(t, c.pattern);
  }
}

TEST(HeaderParse, NeverCrashesOnTruncatedOrMutatedText) {
  LogCapture log;
  // Broken keywords are printed to standard output. The capture keeps those lines out of the
  // output of the test run.
  testing::internal::CaptureStdout();
  std::string seed = std::string(kGoodHeader) + "(bound)\n0 1 0 1 0 1\n(time)\n0 4 t%03d/\n";
  std::string embedded = header("6", "0 3 0 3", "a 1*uint8 bitfield", "V0101", "2", "4", "") + "(datablocks)\r\n\x01";
  std::mt19937 rng(99);
  int opened = 0;
  for (const std::string& s : {seed, embedded}) {
    // Cuts at each length from 0 to the full text, so the parser meets the end inside keywords,
    // numbers and templates. The last round passes the text unchanged.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      KolvaFile* f = parse(s.substr(0, cut));
      opened += f != nullptr;
      KolvaClose(f);
    }
    const char special[] = {'\0', '\n', '\r', '(', ')', '%', '{', '}', '*', '+', '9', '-', ' ', 'V'};
    for (int i = 0; i < 3000; ++i) {
      std::string m = s;
      int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // Edits replace or insert characters but do not remove them, so m stays non-empty and the
        // remainder is defined.
        size_t pos = rng() % m.size();
        // A replacement puts in one character from the list above, among them a zero byte, line
        // ends and the marks used by templates and patterns. An insertion adds a run of 1 to 40
        // equal characters, from a blank up to y, which stretches names and numbers.
        if (rng() % 2)
          m[pos] = special[rng() % sizeof special];
        else
          m.insert(pos, std::string(1 + rng() % 40, char(' ' + rng() % 90)));
      }
      KolvaFile* f = parse(m);
      opened += f != nullptr;
      KolvaClose(f);
    }
  }
  testing::internal::GetCapturedStdout();
  // Without this the test would also pass if the parser refused everything. The unchanged seeds,
  // parsed in the last cut, take part in the count.
  EXPECT_GT(opened, 0);
}
