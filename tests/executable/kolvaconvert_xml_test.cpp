// kolvaconvert's XML copy job run as a user runs it: blocks copied between
// data sets through disk and network accesses, re-cut into other block
// sizes, windows with gaps and ends, the lines and counters of the job, and
// every refusal with its exit code.
#include <regex>
#include <string>
#include <vector>

#include "tests/executable/kolva_tool_test.h"
#include "tests/support/kolva_test_data_server.h"

namespace {

using KolvaTest::pattern;

// One side of a job file.
struct SideSpec {
  std::string url;
  // Pasted as it stands into the opening tag, so it must be well-formed attribute text. An empty
  // string leaves all four attributes out of the job.
  std::string range;   // attributes: from, to, step, full
  // Raw XML placed between the tags. An empty string gives a side without an access node, which
  // one of the refused jobs relies on.
  std::string access;  // the "access" child
};

// Fixture for XML jobs. SetUp() writes the samples, dataset() creates data sets and may fill them,
// job() writes the job file, and exported() reads a result back for comparison with volume. The
// data sets must exist before the job runs, except where a test wants the opening to fail.
class ConvertXmlTest : public KolvaTest::ToolTest {
 protected:
  // "name.idx", 32 x 32 x 8 samples (2^13) in blocks of 2^bits, filled from
  // "volume.raw" when fill is set.
  void dataset(const std::string& name, int bits, bool fill, const std::string& fields = "data 1*uint8") {
    // With 8192 samples, bits = 8 gives 32 blocks in 4 files and bits = 6 gives 128 blocks. The
    // windows in the job files have to be chosen to match this number.
    auto run = convert({"--create", name + ".idx", "--box", "0 31 0 31 0 7", "--fields", fields, "--bitsperblock",
                        std::to_string(bits), "--blocksperfile", "8"});
    // A failed ASSERT leaves only this helper and the calling test carries on, so the first
    // failure reported is the one to look at.
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // Unfilled data sets stay without block files, which lets tests take the absence of 00.bin as
    // proof that nothing was written.
    if (!fill) return;
    // The import names no field and supplies 1*uint8 samples, so fill goes with a fields string
    // whose field has that type. The callers that pass other fields leave fill off.
    run = convert({"--import", "volume.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "32 32 8", "--export",
                   name + ".idx", "--box", "0 31 0 31 0 7"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
  }
  // Runs before each test body, so dataset() can count on volume.raw being there. The volume
  // member is already built by then, as the fixture is constructed first.
  void SetUp() override { write("volume.raw", volume); }

  std::string url(const std::string& name) const { return "file://" + file(name + ".idx"); }
  // Sources are given "r". A destination needs the default "rw", and the test of failed writes
  // passes "r" there on purpose.
  static std::string disk(const std::string& chmod = "rw") { return "<access type=\"disk\" chmod=\"" + chmod + "\"/>"; }

  // Each call with the same name overwrites the earlier job file, so a test with several jobs must
  // run one before writing the next.
  void job(const SideSpec& source, const SideSpec& destination, const std::string& name = "job.xml") {
    write(name, "<job>\n <source url=\"" + source.url + "\" " + source.range + ">" + source.access +
                    "</source>\n <destination url=\"" + destination.url + "\" " + destination.range + ">" +
                    destination.access + "</destination>\n</job>\n");
  }
  // The whole data set as raw bytes.
  std::string exported(const std::string& name) {
    // Reading goes through a box query rather than the block files, so the bytes come out in x, y,
    // z order whatever the block size. That makes data sets with different blocks comparable to
    // the same volume.
    auto run = convert({"--read", name + ".idx", "--box", "0 31 0 31 0 7", "--write", name + "-out.raw"});
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return read(name + "-out.raw");
  }
  // 8192 samples of one byte each, so sample counts and byte counts agree: a block of 256 samples
  // adds 0.25kb to the job's counters.
  const std::string volume = pattern(32 * 32 * 8);
};

// The simplest job: both sides use windows of exactly one block. The destination field has another
// name than the source field, which shows that names need not match, while types must.
TEST_F(ConvertXmlTest, BlockForBlockCopy) {
  dataset("src", 8, true);
  dataset("dst", 8, false, "copy 1*uint8");
  job({url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
      {url("dst"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk()});
  // The tokens after the job file would be no valid commands; the run must succeed in spite of
  // them.
  auto run = convert({"job.xml", "--these", "tokens", "are", "ignored"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // Comparing the whole list also rules out warnings and progress lines. The double space after
  // "read" belongs to the expected text.
  EXPECT_EQ(lines(run, "SPLIT"),
            (std::vector<std::string>{"INFO Finished conversion", "INFO samples read  without headers 8kb",
                                      "INFO samples write without headers 8kb"}));
  // No line from the ordinary command chain may appear: a job file as first argument takes the run
  // down a separate path.
  EXPECT_TRUE(lines(run, "CONVERT").empty());
  EXPECT_EQ(exported("dst"), volume);
  // The same blocks, stored the same way: the block files are equal byte
  // for byte.
  for (const char* blockFile : {"00.bin", "08.bin", "10.bin", "18.bin"}) {
    // Guards the comparison below, since two empty reads would be equal too. The names are the
    // hexadecimal numbers of each file's first block: 32 blocks, 8 to a file, start at 0, 8, 16
    // (10) and 24 (18).
    EXPECT_FALSE(read(std::string("src/") + blockFile).empty()) << blockFile;
    EXPECT_EQ(read(std::string("dst/") + blockFile), read(std::string("src/") + blockFile)) << blockFile;
  }
}

// A block holds a consecutive HZ range, so it can be cut without reordering samples: the source
// window [256,512) supplies the destination blocks starting at 256, 320, 384 and 448.
TEST_F(ConvertXmlTest, ReCutIntoSmallerBlocksAndAJobNamedInCapitals) {
  dataset("src", 8, true);
  dataset("dst", 6, false);
  // Every source window of 256 samples gives four destination blocks of 64.
  job({url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
      {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()}, "JOB.XML");
  auto run = convert({"JOB.XML"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // 128 writes of 64 samples add up to 8192, so no quarter of a source window was dropped.
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples write without headers 8kb"));
  EXPECT_EQ(exported("dst"), volume);
}

// The opposite of re-cutting into smaller blocks: a destination window of 256 samples never fits
// inside one source window of 64, and the job does not gather several reads into one write.
TEST_F(ConvertXmlTest, WindowsLargerThanTheSourceWindowAreNeverWritten) {
  dataset("src", 6, true);
  dataset("dst", 8, false);
  job({url("src"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk("r")},
      {url("dst"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  // Writing nothing is not counted as a failure here; only the counters below tell that the copy
  // is empty.
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(lines(run, "SPLIT"),
            (std::vector<std::string>{"INFO Finished conversion", "INFO samples read  without headers 8kb",
                                      "INFO samples write without headers 0"}));
  // The written counter alone would not show a block file created and left empty.
  EXPECT_FALSE(KolvaTest::fileExists(file("dst/00.bin")));
}

TEST_F(ConvertXmlTest, EndsGapsAndAnEmptyRange) {
  dataset("src", 8, true);
  // A destination that ends at 4096: the source stops there too.
  dataset("half", 8, false);
  job({url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
      {url("half"), "from=\"0\" to=\"4096\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // 4096 / 256 = 16 windows. A count of 8kb would mean that the source was read to its own end and
  // the surplus thrown away.
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples read  without headers 4kb"));
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples write without headers 4kb"));

  // Source windows every 512 samples: the blocks in the gaps are never read
  // nor written.
  dataset("gaps", 8, false);
  // The step is twice the window size, so [0,256) is copied, [256,512) is skipped, [512,768) is
  // copied and so on: 8192 / 512 = 16 windows of 256 samples, or 4kb. The destination windows in
  // the gaps are passed over without an error.
  job({url("src"), "from=\"0\" to=\"8192\" step=\"512\" full=\"256\"", disk("r")},
      {url("gaps"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk()});
  run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples read  without headers 4kb"));
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples write without headers 4kb"));
  EXPECT_EQ(lines(run, "SPLIT").size(), 3u);  // a short job logs no progress line

  // "to" equal to "from" and no step: no window at all.
  job({url("src"), "from=\"256\" to=\"256\"", disk("r")}, {url("gaps"), "", disk()});
  // With from and to both 256 the job has no work and succeeds, although no step is given. A step
  // of 0 on a range that is not empty is refused instead.
  run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // A count of zero is printed without a unit.
  EXPECT_EQ(lines(run, "SPLIT"),
            (std::vector<std::string>{"INFO Finished conversion", "INFO samples read  without headers 0",
                                      "INFO samples write without headers 0"}));
}

TEST_F(ConvertXmlTest, FromANetworkSourceWithAFailedBlock) {
  dataset("src", 8, true);
  dataset("dst", 8, false);
  KolvaTest::TestDataServer server;
  ASSERT_TRUE(server.addDataset("ds", file("src.idx")));
  ASSERT_TRUE(server.start());
  // Answers come after a wait (a pool of two connections); the third block
  // fails, and only its window is lost.
  KolvaTest::DataFault fault;
  // Two block requests pass, the third is answered with an error, and later ones pass again. The
  // third is the window [512,768), as 2 * 256 = 512.
  fault.kind = KolvaTest::DataFault::NotFound;
  fault.action = "hzdata";
  fault.skip = 2;
  fault.count = 1;
  // Must be in place before the converter starts, or the requests could go by without the fault.
  server.setFault(fault);
  job({server.url("ds"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"",
       "<access type=\"network\" maxConnectedSocket=\"2\" verbose=\"0\" compression=\"\"/>"},
      {url("dst"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  // The job goes on past the lost window, then says what is missing.
  EXPECT_EQ(run.exitCode, 255) << run.out;
  // 31 windows of 256 samples are 7936 bytes, and 7936 / 1024 = 7.75.
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples read  without headers 7.75kb"));
  EXPECT_TRUE(logged(run, "SPLIT", "INFO", "samples write without headers 7.75kb"));
  // The totals differ because a window that could not be read is never offered for writing: 32
  // reads were tried but only 31 writes.
  EXPECT_EQ(lines(run, "SPLIT").back(),
            "ERROR the copy is incomplete: 1 of 32 source windows could not be read, 0 of 31 destination windows "
            "could not be written");
  // One request for each block, so the failed one was not asked for again.
  EXPECT_EQ(server.requests("hzdata").size(), 32u);

  // The block of HZ range [512, 768) is missing from the copy: it reads
  // back as zeros where the source has samples.
  std::string copy = exported("dst");
  // The loop indexes volume with positions from copy, so the sizes have to agree before it starts.
  ASSERT_EQ(copy.size(), volume.size());
  int differences = 0, zeros = 0;
  for (size_t i = 0; i < copy.size(); ++i) {
    if (copy[i] != volume[i]) {
      ++differences;
      zeros += copy[i] == 0;
    }
  }
  // Each sample that differs must be zero in the copy; any other value would mean damaged or
  // misplaced data, not a missing block.
  EXPECT_EQ(zeros, differences);
  // The lost block has 256 samples, but those that are zero in the source as well do not show as
  // differences. Hence a range instead of an exact count.
  EXPECT_GT(differences, 200);
  EXPECT_LE(differences, 256);
}

TEST_F(ConvertXmlTest, AJobLongerThanASecondLogsItsProgress) {
  dataset("src", 8, true);
  dataset("dst", 8, false);
  KolvaTest::TestDataServer server;
  ASSERT_TRUE(server.addDataset("ds", file("src.idx")));
  ASSERT_TRUE(server.start());
  KolvaTest::DataFault slow;
  slow.kind = KolvaTest::DataFault::Delay;
  slow.action = "hzdata";
  // The job has 1024 / 256 = 4 blocks. Taken one after another, four answers held for 400 ms make
  // 1.6 seconds, past the second after which progress is logged.
  slow.delayMs = 400;
  server.setFault(slow);
  job({server.url("ds"), "from=\"0\" to=\"1024\" step=\"256\" full=\"256\"", "<access type=\"network\" verbose=\"0\"/>"},
      {url("dst"), "from=\"0\" to=\"1024\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::vector<std::string> split = lines(run, "SPLIT");
  // Three closing lines and at least one progress line. How many more appear depends on timing, so
  // the count is left open.
  ASSERT_GE(split.size(), 4u);
  // Percentage and remaining time vary from run to run, so any digits will do. The positions are
  // limited to multiples of the window size of 256, and the doubled closing parenthesis is part of
  // the line.
  const std::regex progress(R"(INFO \d+% ETA \d+sec  SFrom/Sto\((256|512|768)/1024\) DFrom/DTo\((512|768|1024)/1024\)\))");
  EXPECT_TRUE(std::regex_match(split[0], progress)) << split[0];
  // Counting from the end keeps the check independent of the number of progress lines before it.
  EXPECT_EQ(std::vector<std::string>(split.end() - 3, split.end()),
            (std::vector<std::string>{"INFO Finished conversion", "INFO samples read  without headers 1kb",
                                      "INFO samples write without headers 1kb"}));
}

// Each case has one bad setting and expects the message that names it. An exit status keeps only
// the low 8 bits, so -1 is seen as 255.
TEST_F(ConvertXmlTest, RefusedJobsExitWithMinusOne) {
  dataset("src", 8, true);
  dataset("dst", 6, false);
  // A network access that would only be asked once the job runs.
  const std::string network = "<access type=\"network\" url=\"http://127.0.0.1:9/mod_kolva?dataset=ds\"/>";
  // The largest windows are picked for their arithmetic. 2305843009213693984 is 2^61 + 32; at 8
  // bits a sample that is 2^64 + 256, which wraps to 256 bits, or 32 bytes. A check made after the
  // multiplication would take it for a small window.
  const struct {
    SideSpec source, destination;
    std::string line;  // the last SPLIT line
  } cases[] = {
      // Source windows of 320 samples cannot lie inside blocks of 256.
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"320\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source windows (from 0, step 256, full 320) do not fit the blocks of 256 samples of its disk "
       "access"},
      // Windows of 128 moving by 64 straddle a block every other time.
      {{url("src"), "from=\"192\" to=\"8192\" step=\"64\" full=\"128\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source windows (from 192, step 64, full 128) do not fit the blocks of 256 samples of its disk "
       "access"},
      // A destination window must be one whole block of its data set.
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"32\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the destination windows (from 32, step 64, full 64) are not whole blocks of 64 samples of its disk "
       "access"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"128\" full=\"128\"", disk()},
       "ERROR the destination windows (from 0, step 128, full 128) are not whole blocks of 64 samples of its disk "
       "access"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"0\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source step(0) and full(256) must be positive"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"-64\"", disk()},
       "ERROR the destination step(64) and full(-64) must be positive"},
      // An empty destination range inside the source's: its windows of 0
      // samples would be written for ever.
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"256\" to=\"256\" step=\"0\" full=\"0\"", disk()},
       "ERROR the destination step(0) and full(0) must be positive"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"512\" to=\"256\" step=\"64\" full=\"-300\"", network},
       "ERROR the destination step(64) and full(-300) must be positive"},
      {{url("src"), "from=\"0\" to=\"-1\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source range [0,-1) has a negative end"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", ""},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source has no usable access (its \"access\" node builds none)"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", "<access type=\"lruam\"/>"},
       "ERROR the destination has no usable access (its \"access\" node builds none)"},
      {{"file://" + file("missing.idx"), "from=\"0\" to=\"8192\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR cannot open the source data set"},
      {{url("src"), "from=\"0\" to=\"8192\"", disk("r")},
       {"file://" + file("missing.idx"), "from=\"0\" to=\"8192\"", disk()},
       "ERROR cannot open the destination data set"},
      // Windows whose bytes do not fit a block, whatever the access: a bit
      // count that wraps 64 bits must not size the buffers.
      {{url("src"), "from=\"0\" to=\"8192\" step=\"2305843009213693984\" full=\"2305843009213693984\"", network},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source windows of 2305843009213693984 samples are larger than a block can be"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"9223372036854775807\" full=\"9223372036854775807\"", network},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source windows of 9223372036854775807 samples are larger than a block can be"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"2147483648\"", network},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source windows of 2147483648 samples are larger than a block can be"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"4294967296\"", network},
       "ERROR the destination windows of 4294967296 samples are larger than a block can be"},
      // Ranges that start beyond the data set (2^13 samples) have nothing to
      // move.
      {{url("src"), "from=\"2305843009213693952\" to=\"9223372036854775807\" step=\"256\" full=\"256\"",
        disk("r")},
       {url("dst"), "from=\"0\" to=\"8192\" step=\"64\" full=\"64\"", disk()},
       "ERROR the source range [2305843009213693952,9223372036854775807) lies beyond its data set's HZ range [0,8192)"},
      {{url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
       {url("dst"), "from=\"8192\" to=\"8193\" step=\"64\" full=\"64\"", disk()},
       "ERROR the destination range [8192,8193) lies beyond its data set's HZ range [0,8192)"},
  };
  for (const auto& c : cases) {
    // The cases share job.xml and both data sets, so they depend on no earlier case having written
    // anything.
    job(c.source, c.destination);
    auto run = convert({"job.xml"});
    EXPECT_EQ(run.exitCode, 255) << c.line << "\n" << run.out;
    std::vector<std::string> split = lines(run, "SPLIT");
    // back() on an empty vector is undefined. A failure here ends the whole test, and the
    // remaining cases are not run.
    ASSERT_FALSE(split.empty()) << c.line;
    EXPECT_EQ(split.back(), c.line);
    // The refusal has to come before the copy, not as a complaint after a job that ran to its end.
    EXPECT_FALSE(logged(run, "SPLIT", "INFO", "Finished conversion"));
  }
  // One check covers all the cases, since they share dst and a block written by any of them at its
  // start would leave this file behind.
  EXPECT_FALSE(KolvaTest::fileExists(file("dst/00.bin")));

  auto run = convert({"nothere.xml"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(lines(run, "SPLIT"), std::vector<std::string>{"ERROR cannot open the job file nothere.xml"});
  // The source here has neither range nor access, yet the only complaint is about the missing
  // node: both nodes are looked for before their contents are judged.
  write("half.xml", "<job><source url=\"" + url("src") + "\"/></job>");
  run = convert({"half.xml"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(lines(run, "SPLIT"), std::vector<std::string>{"ERROR the job file has no \"destination\" node"});
  // The source element is still open when the job element closes, so parsing itself fails and the
  // message comes from STRINGTREE instead of SPLIT.
  write("broken.xml", "<job><source></job>");
  run = convert({"broken.xml"});
  EXPECT_EQ(run.exitCode, 255);
  ASSERT_FALSE(lines(run, "STRINGTREE").empty());
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // reported row open.
  EXPECT_EQ(lines(run, "STRINGTREE").back().rfind("ERROR Failed of open_xml ErrorRow(", 0), 0u);
}

// An end beyond the data set is cut with a warning and the job succeeds, whereas a start beyond it
// is refused, as nothing would be left to copy.
TEST_F(ConvertXmlTest, RangesBeyondTheDataSetAreCutToIt) {
  dataset("src", 8, true);
  dataset("dst", 8, false);
  // Ends at 2^63 - 1 on both sides: the 32 windows inside the data set are
  // copied, none of the 2^55 beyond it is tried.
  job({url("src"), "from=\"0\" to=\"9223372036854775807\" step=\"256\" full=\"256\"", disk("r")},
      {url("dst"), "from=\"0\" to=\"9223372036854775807\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // The order counts as well: the source is cut first, then the destination, both before any
  // copying.
  EXPECT_EQ(lines(run, "SPLIT"),
            (std::vector<std::string>{
                "WARNING the source range [0,9223372036854775807) is cut to its data set's HZ range [0,8192)",
                "WARNING the destination range [0,9223372036854775807) is cut to its data set's HZ range [0,8192)",
                "INFO Finished conversion", "INFO samples read  without headers 8kb",
                "INFO samples write without headers 8kb"}));
  EXPECT_EQ(exported("dst"), volume);
}

TEST_F(ConvertXmlTest, FailedWritesMakeTheJobFail) {
  dataset("src", 8, true);
  dataset("dst", 8, false);
  // A destination that may not be written: every window fails.
  job({url("src"), "from=\"0\" to=\"1024\" step=\"256\" full=\"256\"", disk("r")},
      {url("dst"), "from=\"0\" to=\"1024\" step=\"256\" full=\"256\"", disk("r")});
  auto run = convert({"job.xml"});
  // The read-only access is no reason to refuse the job at the start; it shows only when the
  // windows are written.
  EXPECT_EQ(run.exitCode, 255) << run.out;
  std::vector<std::string> split = lines(run, "SPLIT");
  ASSERT_GE(split.size(), 4u);
  // Windows are taken in ascending order, so the first failure names the first block.
  EXPECT_EQ(split[0], "WARNING Failed to write Range[0,256)");
  // 1024 / 256 = 4 windows, all read and all tried for writing: the job does not stop at the first
  // failure.
  EXPECT_EQ(split.back(),
            "ERROR the copy is incomplete: 0 of 4 source windows could not be read, 4 of 4 destination windows could "
            "not be written");
}

TEST_F(ConvertXmlTest, FieldsOfDifferentTypesAreFatal) {
  dataset("src", 8, true);
  // Same field name and sample count as the source, but two bytes a sample, so only the type can
  // be what stops the job.
  dataset("wide", 8, false, "data 1*uint16");
  job({url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
      {url("wide"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 255);
  ASSERT_FALSE(lines(run, "APPL").empty());
  // The message is the text of the condition that failed, so rewording that condition in the tool
  // changes this line.
  EXPECT_EQ(lines(run, "APPL").back(),
            "ERROR src.field->dtype == dst.field->dtype && src.field->ndtype == dst.field->ndtype");
  // The types are compared before any block is written.
  EXPECT_FALSE(KolvaTest::fileExists(file("wide/00.bin")));
}

// The source has no mask to copy, so the job must mark the samples it writes as present in the
// destination.
TEST_F(ConvertXmlTest, AMaskedDestinationOfAnUnmaskedSourceKeepsEverySample) {
  dataset("src", 8, true);
  dataset("masked", 8, false, "data 1*uint8 bitfield");
  job({url("src"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk("r")},
      {url("masked"), "from=\"0\" to=\"8192\" step=\"256\" full=\"256\"", disk()});
  auto run = convert({"job.xml"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  auto back = convert({"--read", "masked.idx", "--box", "0 31 0 31 0 7", "--write", "masked-out.raw"});
  ASSERT_EQ(back.exitCode, 0) << back.out;
  // Equality over the full box shows that no sample was lost to the mask on the way in or out.
  EXPECT_EQ(read("masked-out.raw"), volume);
}

}  // namespace
