// kolvaconvert's command line run as a user runs it: how it is cut into
// actions, the lines of every action, exit codes and every error message of
// the action chain.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/executable/kolva_tool_test.h"

namespace {

using KolvaTest::pattern;

// Each test gets a fresh folder with its own v.raw. Command lines are mostly built by appending
// actions to readVolume, which makes that volume the current image before the action under test
// runs.
class ConvertActionsTest : public KolvaTest::ToolTest {
 protected:
  // A 4 x 4 x 2 uint8 volume in "v.raw".
  void SetUp() override { write("v.raw", pattern(32)); }
  // The sizes must agree with SetUp: 4 * 4 * 2 samples of one byte are the 32 bytes of v.raw.
  const std::vector<std::string> readVolume{"--import", "v.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "4 4 2"};

  // first is taken by value, so readVolume stays as it is and calls can be nested to add several
  // groups of tokens.
  std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  }
};

TEST_F(ConvertActionsTest, NoArgumentsDoNothing) {
  auto run = convert({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(lines(run, "CONVERT").empty());
}

// An action logs an empty line and then the image it was handed, so each state shows the result of
// the action before: zeros ahead of the import, ndtype 1 after it, 3 after the cast. lines joins
// level and message with a space, hence "INFO " for the empty line.
TEST_F(ConvertActionsTest, EveryActionStartsWithTheStateOfTheCurrentImage) {
  auto run = convert(with(readVolume, {"--cast", "3*uint8", "--export", "out.raw"}));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(lines(run, "CONVERT"), (std::vector<std::string>{
                                       "INFO ",
                                       "INFO [--import] Got in input dtype(0) ndtype(0) dims(0 0 0 0 0 ) ******",
                                       "INFO ",
                                       "INFO [--cast] Got in input dtype(8) ndtype(1) dims(4 4 2 1 1 ) ******",
                                       "INFO ",
                                       "INFO [--export] Got in input dtype(8) ndtype(3) dims(4 4 2 1 1 ) ******",
                                   }));
  std::string expected;
  // The cast to three values keeps the old one first and fills the other two with zero, so 32
  // bytes become 96.
  for (char c : pattern(32)) expected += std::string(1, c) + std::string(2, '\0');
  EXPECT_EQ(read("out.raw"), expected);
}

// The bogus word is still announced like an action, with the empty state, before it is refused.
// The absence of IMAGE lines shows that the import later on the same command line was not reached.
TEST_F(ConvertActionsTest, AFirstTokenThatIsNoActionFailsBeforeAnythingIsRead) {
  auto run = convert(with({"bogus", "x"}, readVolume));
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(lines(run, "CONVERT"),
            (std::vector<std::string>{"INFO ", "INFO [bogus] Got in input dtype(0) ndtype(0) dims(0 0 0 0 0 ) ******",
                                      "ERROR bogus::unknow operation"}));
  EXPECT_TRUE(lines(run, "IMAGE").empty());
}

TEST_F(ConvertActionsTest, OptionsBelongToTheirOwnAction) {
  // The import's "--offset 2" skips two bytes of its file; the export
  // writes from byte 0 of its own.
  write("shifted.raw", "xx" + pattern(32));
  auto run = convert({"--read", "shifted.raw", "--offset", "2", "--dtype", "uint8", "--ndtype", "1", "--dims", "4 4 2",
                      "--write", "plain.raw"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(read("plain.raw"), pattern(32));
  // And the export's own offset is its alone.
  run = convert(with(readVolume, {"--export", "late.raw", "--offset", "5"}));
  // Writing from byte 5 of a new file leaves bytes 0 to 4 as a gap that reads back as zeros,
  // giving 37 bytes.
  EXPECT_EQ(read("late.raw"), std::string(5, '\0') + pattern(32));
  // A write action sees no "--dtype": its options are only its own tokens.
  run = convert(with(readVolume, {"--export", "again.raw", "--cast", "uint8"}));
  // --cast ends the export's tokens and runs as an action of its own. Its failure sets the exit
  // code, yet again.raw, written before it, is complete.
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_TRUE(logged(run, "CONVERT", "ERROR", "--cast:: current->cast(\"uint8\") failed"));
  EXPECT_EQ(read("again.raw"), pattern(32));
}

TEST_F(ConvertActionsTest, ActionWordsInOtherCaseAreArguments) {
  auto run = convert(with(readVolume, {"--EXPORT", "never.raw"}));
  EXPECT_EQ(run.exitCode, 0);
  // One action logs two CONVERT lines, the empty one and its state, so 2 proves that --EXPORT
  // opened no action and stayed among the import's tokens.
  EXPECT_EQ(lines(run, "CONVERT").size(), 2u);
  EXPECT_FALSE(KolvaTest::fileExists(file("never.raw")));
}

// --export opens the next action, so no box follows --inplace within the import's tokens. The
// option then counts as not given, and the import succeeds as a plain read.
TEST_F(ConvertActionsTest, InplaceAsTheLastTokenIsAbsent) {
  auto run = convert(with(with(readVolume, {"--inplace"}), {"--export", "out.raw"}));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(read("out.raw"), pattern(32));
}

// Actions take effect one after the other: the failing cast stops the chain before never.raw, but
// the two finished exports are not rolled back.
TEST_F(ConvertActionsTest, AFailureKeepsWhatTheActionsBeforeItWrote) {
  auto run = convert(with(readVolume, {"--export", "first.raw", "--export", "second.bin", "--cast", "int16",
                                       "--export", "never.raw"}));
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(read("first.raw"), pattern(32));
  EXPECT_EQ(read("second.bin"), pattern(32));
  EXPECT_FALSE(KolvaTest::fileExists(file("never.raw")));
  EXPECT_EQ(lines(run, "CONVERT").back(), "ERROR --cast:: current->cast(\"int16\") failed");
}

// back() demands that the error be the last CONVERT line, so no further action is announced after
// it. The message starts with the action that owns the option: a bad --inplace box is reported by
// --import. A box is a FROM TO pair per axis, so "0 3 0" has a number without its partner.
TEST_F(ConvertActionsTest, ErrorMessagesOfTheActions) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {with(readVolume, {"--write", "flat.png"}), "ERROR --write::current->save(\"flat.png\") failed"},
      {with(readVolume, {"--inplace", "0 3 0"}),
       "ERROR --import::KolvaScanfBox(Utils::getShellOption(\"--inplace\",action_argn,action_argv)) the box is wrong"},
      {with(readVolume, {"--crop", "0 2 0"}), "ERROR --crop::KolvaScanfBox(action_argv[1]) the box is wrong"},
      {with(readVolume, {"--crop"}), "ERROR --crop::missing argument"},
      {with(readVolume, {"--mirror", "5"}), "ERROR --mirror::wrong axis(5), use 0 to 4"},
      {with(readVolume, {"--cast", "2*uint16"}), "ERROR --cast:: current->cast(\"2*uint16\") failed"},
      {{"--read"}, "ERROR --read::missing argument"},
      {{"--create", "t.idx", "--fields", "data uint8", "--box", "0 7 0 7", "--time", "0", "3"},
       "ERROR --create::--time needs three values: FROM TO TEMPLATE"},
  };
  for (const auto& c : cases) {
    auto run = convert(c.args);
    EXPECT_EQ(run.exitCode, 255) << c.line;
    EXPECT_EQ(lines(run, "CONVERT").back(), c.line);
  }
  // A read that fails has logged its reason; the converter names the action.
  auto run = convert({"--import", "missing.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "2 2"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_TRUE(logged(run, "IMAGE", "ERROR", "import:Could not open file missing.raw "));
  EXPECT_EQ(lines(run, "CONVERT").back(), "ERROR --import::Image::open(\"missing.raw\") failed");
  // The loader refuses a raw file without its sample description in silence;
  // the failure is still logged once.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--import", "v.raw", "--ndtype", "1", "--dims", "4 4 2"},
        std::vector<std::string>{"--import", "v.raw", "--dtype", "uint8", "--dims", "4 4 2"},
        std::vector<std::string>{"--import", "v.raw", "--dtype", "uint8", "--ndtype", "1"}}) {
    // The three entries leave out --dtype, --ndtype and --dims in turn, as a raw file needs all of
    // them.
    run = convert(args);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(lines(run, "CONVERT").back(), "ERROR --import::Image::open(\"v.raw\") failed");
  }
  // A paste that fails likewise.
  run = convert(with(readVolume, {"--import", "v.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "4 4 2",
                                  "--inplace", "0 3 0 3 0 0"}));
  // The second import would paste 4 x 4 x 2 samples into the box 0 to 3, 0 to 3, 0 to 0, which
  // holds only 4 x 4 x 1.
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_TRUE(logged(run, "IMAGE", "ERROR", "Image::paste the source shape does not match the box"));
}

// Box bounds include both ends, so the box is 16 x 16 x 4 = 2^10 samples, which gives the pattern
// ten digits and the range [0,10]; timesteps 3 to 5 count as 3.
TEST_F(ConvertActionsTest, CreateLogsTheFileThenItsFacts) {
  auto run = convert({"--create", "new.idx", "--box", "0 15 0 15 0 3", "--fields", "data 1*uint8 + m 1*uint8 bitfield",
                      "--bitsperblock", "8", "--blocksperfile", "2", "--time", "3", "5", "t%02d/", "--filename-template",
                      "./blocks/%02x.bin"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(lines(run, "CONVERT").back(), "INFO create::file new.idx created");
  // 2^10 samples, blocks of 2^8, 2 to a file: 2 files; a file holds a table
  // of 40 + 40 * 2 * 2 bytes, 2 data blocks and 2 masked ones (256 + 32).
  std::vector<std::string> info = lines(run, "NKOLVAIO");
  // find compares whole strings, so the trailing blanks matter. From here on the category must
  // match to its last line, shutdown included. The file size adds up as 200 + 2 * 256 + 2 * 288 =
  // 1288 bytes.
  auto first = std::find(info.begin(), info.end(), "INFO Kolva file infos                                             ");
  ASSERT_NE(first, info.end());
  EXPECT_EQ(std::vector<std::string>(first, info.end()),
            (std::vector<std::string>{
                "INFO Kolva file infos                                             ",
                "INFO number of timesteps                                    3    ",
                "INFO bitmask_pattern                                        V0101012012    ",
                "INFO resolution range                                       [0,10]",
                "INFO estimated number of files  for each timestep           2    ",
                "INFO uncompressed file dimension for each timestep          1288    ",
                "INFO estimated uncompressed disk storage for each timestep  0 mb ",
                "INFO Field data dtype(uint8) ndtype(1) blockdim(256) bitfielddim(0)",
                "INFO Field m dtype(uint8) ndtype(1) blockdim(256) bitfielddim(32)", "INFO KolvaShutdown()"}));
  // The created line comes before the facts.
  const std::string out = run.out;
  // lines keeps a single category and so loses the order between CONVERT and NKOLVAIO; the raw
  // output is searched instead.
  EXPECT_LT(out.find("create::file new.idx created"), out.find("Kolva file infos"));
  const std::string header = read("new.idx");
  EXPECT_NE(header.find("(time)\n3 5 t%02d/\n"), std::string::npos) << header;
  EXPECT_NE(header.find("(filename_template)\n./blocks/%02x.bin\n"), std::string::npos) << header;
  EXPECT_NE(header.find("(blocksperfile)\n2\n"), std::string::npos) << header;
}

TEST_F(ConvertActionsTest, CreateWithoutABoxAsksForOneSampleAndAllDefaults) {
  // One sample at the origin has no level to put in a block.
  auto run = convert({"--create", "one.idx", "--fields", "data uint8"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_TRUE(logged(run, "NKOLVAIO", "ERROR", "Cannot create idx, wrong bitsperblock"));
  // The cause is logged under NKOLVAIO; the converter's own line, which names the failed call,
  // comes last under CONVERT.
  EXPECT_EQ(lines(run, "CONVERT").back(), "ERROR --create::KolvaCreate(\"one.idx\",...) failed");
  // Without fields nothing can be created.
  run = convert({"--create", "none.idx", "--box", "0 7 0 7"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_TRUE(logged(run, "NKOLVAIO", "ERROR", "Cannot create idx, wrong fields"));
  // The defaults: pattern from the box, 16 bits per block cut to the levels,
  // 256 blocks per file, the block files beside the header.
  run = convert({"--create", "defaults.idx", "--box", "0 7 0 7", "--fields", "data uint8"});
  // 8 x 8 samples are 2^6, so the pattern has six digits and 16 bits per block drop to 6: one
  // block holds them all.
  EXPECT_EQ(run.exitCode, 0);
  const std::string header = read("defaults.idx");
  EXPECT_NE(header.find("(bits)\nV010101\n"), std::string::npos) << header;
  EXPECT_NE(header.find("(bitsperblock)\n6\n"), std::string::npos) << header;
  EXPECT_NE(header.find("(blocksperfile)\n256\n"), std::string::npos) << header;
  EXPECT_NE(header.find("(filename_template)\n./defaults/%01x.bin\n"), std::string::npos) << header;
}

}  // namespace
