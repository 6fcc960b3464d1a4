// Volume (boxes and matrices of an open data set) and readidx (a local
// header, or the data server's answer, with every way that answer can fail).
#include "db/kolva_volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "kernel/core/kolva_clock.h"
#include "kernel/net/kolva_socket.h"
#include "tests/support/kolva_test_data_server.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::DataFault;
using KolvaTest::TestDataServer;

namespace {

// The header text of a small three-dimensional data set.
std::string volumeHeader(const std::string& bound = std::string()) {
  // The box text lists the range axis by axis (x 0 to 15, y 0 to 7, z 0 to 3), whereas Box3d takes
  // the three minima first, so this box reads back as Box3d(0, 0, 0, 15, 7, 3).
  std::string text = KolvaTest::headerText("0 15 0 7 0 3", "data 1*uint8", "V010120120", 6, 4);
  if (!bound.empty()) text += "(bound)\n" + bound + "\n";
  return text;
}

// Gives up the smart pointer's ownership, so the caller must pass the file on; the tests hand it
// to Volume::setFile, which keeps it.
KolvaFile* parse(const std::string& text) { return KolvaTest::parseHeader(text).release(); }

// Compares within 1e-9 because the points come out of matrix products, where a scale such as 16/7
// is not exact in binary.
void expectPoint(const Point3d& p, double x, double y, double z) {
  EXPECT_NEAR(p.x, x, 1e-9);
  EXPECT_NEAR(p.y, y, 1e-9);
  EXPECT_NEAR(p.z, z, 1e-9);
}

// The message parts of the log lines of category and level, in order.
std::vector<std::string> messages(const std::string& log, const std::string& category,
                                  const std::string& level) {
  std::vector<std::string> out;
  // Category and level go into the pattern unescaped, so pass plain words. Group 1 is the optional
  // source position and group 2 the message: "1.5 QUERY ERROR file(a.cpp) line(7) readidx read
  // failed" yields "readidx read failed".
  std::regex line("^[0-9.]+ +" + category + " +" + level + " (file\\([^)]*\\) line\\(\\d+\\) )?(.*)$");
  size_t from = 0;
  while (from < log.size()) {
    size_t end = log.find('\n', from);
    // A last line without a newline still counts: end becomes the log's size, and from then steps
    // past it and ends the loop.
    if (end == std::string::npos) end = log.size();
    std::smatch m;
    std::string text = log.substr(from, end - from);
    if (std::regex_match(text, m, line)) out.push_back(m[2]);
    from = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Volume

TEST(VolumeTest, EmptyVolume) {
  Volume v;
  EXPECT_FALSE(v.url.isValid());
  EXPECT_EQ(v.url.port, 0);
  EXPECT_EQ(v.name, "");
  EXPECT_EQ(v.vf, nullptr);
  EXPECT_EQ(v.dataBox, Box3d(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(v.logicBox, Box3d(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(v.logicToWorld, Matrix());
  EXPECT_EQ(v.dataToLogic, Matrix());
}

TEST(VolumeTest, BoundEqualToTheBoxKeepsIdentity) {
  KolvaTest::TestApplication app;
  Volume v;
  // Set a matrix other than the identity first, or the reset by setFile checked below could not be
  // seen.
  v.setMatrix(Matrix::translate(1, 2, 3));
  ASSERT_TRUE(v.setFile(parse(volumeHeader())));
  EXPECT_EQ(v.dataBox, Box3d(0, 0, 0, 15, 7, 3));
  EXPECT_EQ(v.logicBox, v.dataBox);
  EXPECT_EQ(v.dataToLogic, Matrix());
  EXPECT_EQ(v.logicToData, Matrix());
  EXPECT_EQ(v.logicToWorld, Matrix());  // reset by setFile
  EXPECT_EQ(v.worldToLogic, Matrix());
}

// With a bound, each axis scales by bound extent over box extent and shifts to the bound's
// minimum: x by 30/15 = 2 from 10, y by 16/7 from 8, z by 3/3 = 1 from 100. So (15, 7, 3) goes to
// (40, 24, 103), and logicToData takes it back.
TEST(VolumeTest, BoundDifferentFromTheBoxMapsCornerToCorner) {
  KolvaTest::TestApplication app;
  Volume v;
  ASSERT_TRUE(v.setFile(parse(volumeHeader("10 40 8 24 100 103"))));
  EXPECT_EQ(v.logicBox, Box3d(10, 8, 100, 40, 24, 103));
  expectPoint(v.dataToLogic.transformPoint(v.dataBox.p1), 10, 8, 100);
  expectPoint(v.dataToLogic.transformPoint(v.dataBox.p2), 40, 24, 103);
  expectPoint(v.logicToData.transformPoint(Point3d(40, 24, 103)), 15, 7, 3);
}

// The box has z from 2 to 2, an extent of 0 to divide by, so the z scale is 0 and z = 2 lands on
// the bound's minimum 0. The other axes still scale normally: 30/15 and 14/7 are both 2.
TEST(VolumeTest, FlatAxisGivesAScaleOfZero) {
  KolvaTest::TestApplication app;
  Volume v;
  ASSERT_TRUE(v.setFile(parse(KolvaTest::headerText("0 15 0 7 2 2", "data 1*uint8", "V010120120", 6, 4) +
                              "(bound)\n0 30 0 14 0 9\n")));
  EXPECT_EQ(v.dataBox, Box3d(0, 0, 2, 15, 7, 2));
  EXPECT_EQ(v.dataToLogic(2, 2), 0);
  expectPoint(v.dataToLogic.transformPoint(Point3d(15, 7, 2)), 30, 14, 0);
  EXPECT_EQ(v.logicToData, Matrix());  // the inverse of a singular matrix
}

TEST(VolumeTest, SetFileWithNullChangesNothing) {
  KolvaTest::TestApplication app;
  Volume v;
  EXPECT_FALSE(v.setFile(nullptr));
  EXPECT_EQ(v.vf, nullptr);
  // Kept only to compare with v.vf later; the volume owns the file once setFile succeeds, so the
  // test must not close it.
  KolvaFile* f = parse(volumeHeader("10 40 8 24 100 103"));
  ASSERT_TRUE(v.setFile(f));
  // A copy taken before the null call, so that a matrix reset on the failing path would show up.
  Matrix before = v.dataToLogic;
  EXPECT_FALSE(v.setFile(nullptr));
  EXPECT_EQ(v.vf, f);
  EXPECT_EQ(v.dataToLogic, before);
  EXPECT_EQ(v.logicBox, Box3d(10, 8, 100, 40, 24, 103));

  // A second file replaces (and frees) the first.
  ASSERT_TRUE(v.setFile(parse(volumeHeader())));
  // Without a bound of its own, the second file falls back to its box; nothing of the first file's
  // 10 40 8 24 100 103 may linger.
  EXPECT_EQ(v.logicBox, Box3d(0, 0, 0, 15, 7, 3));
}

TEST(VolumeTest, WorldBoxIsSpannedByTwoCornersOnly) {
  KolvaTest::TestApplication app;
  Volume v;
  ASSERT_TRUE(v.setFile(parse(volumeHeader())));
  EXPECT_EQ(v.getWorldBox(), Box3d(0, 0, 0, 15, 7, 3));
  // 90 degrees about z: (x, y) -> (-y, x).
  Matrix r(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  v.setMatrix(r);
  // The corners (0, 0, 0) and (15, 7, 3) turn into (0, 0, 0) and (-7, 15, 3). The box must order
  // them again on each axis, as x now runs from -7 to 0.
  Box3d w = v.getWorldBox();
  expectPoint(w.p1, -7, 0, 0);
  expectPoint(w.p2, 0, 15, 3);
  expectPoint(v.worldToLogic.transformPoint(Point3d(-7, 15, 3)), 15, 7, 3);
}

TEST(VolumeDeathTest, MatrixWithANonFiniteEntryIsAFailedAssertion) {
  // Made in the parent process, so the directory and the log in it outlive the child that
  // EXPECT_EXIT runs the block in.
  KolvaTest::TempDir dir;
  std::string logPath = dir.file("volume.log");
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);
        KolvaTest::TestApplication app;
        app->logFile = logPath;
        Volume v;
        Matrix m;
        m(1, 3) = std::numeric_limits<double>::quiet_NaN();
        v.setMatrix(m);
      },
      ::testing::ExitedWithCode(255), "");
  // The child's memory is gone once it exits, so the log file is the way to learn which assertion
  // ended it.
  EXPECT_NE(KolvaTest::readFile(logPath).find("m.isValid()"), std::string::npos);
}

// ---------------------------------------------------------------------------
// readidx from a file

TEST(ReadidxTest, LocalFileAndItsLocCache) {
  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  // Boxes of three, two and four dimensions; cache tells whether readidx should fill loccache at
  // maxh, which is expected for the three-dimensional one alone.
  struct Case {
    const char* box;
    const char* bits;
    bool cache;
  } cases[] = {{"0 15 0 7 0 3", "V010120120", true},
               {"0 15 0 15", "V01010101", false},
               {"0 3 0 3 0 3 0 3", "V01230123", false}};
  for (const Case& c : cases) {
    // The address difference is the case's index, giving d0.idx, d1.idx and d2.idx; it works only
    // while c is a reference into the array.
    std::string path = dir.file(std::string("d") + std::to_string(&c - cases) + ".idx");
    ASSERT_TRUE(KolvaTest::createDataset(path, c.box, "data 1*uint8", c.bits, 4, 4));
    KolvaFile* f = readidx(Url("file://" + path));
    ASSERT_NE(f, nullptr) << c.box;
    EXPECT_EQ(f->loccache[f->maxh] != nullptr, c.cache) << c.box;
    EXPECT_EQ(std::string(f->filename), path);
    // readidx hands the file to its caller, and no Volume takes it here, so the test closes it.
    KolvaClose(f);
  }
}

TEST(ReadidxTest, MissingLocalFile) {
  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  EXPECT_EQ(readidx(Url("file://" + dir.file("none.idx"))), nullptr);
  EXPECT_NE(app.logText().find("cannot open IDX file " + dir.file("none.idx")), std::string::npos);
  // A local failure is not logged as a QUERY error; the server tests below find their failures in
  // that category.
  EXPECT_TRUE(messages(app.logText(), "QUERY", "ERROR").empty());
}

// ---------------------------------------------------------------------------
// readidx from the data server

class ReadidxServerTest : public ::testing::Test {
 protected:
  // The bound differs from the box, so a test can tell that both came through the server's answer.
  void SetUp() override {
    text = volumeHeader("10 40 8 24 100 103");
    ASSERT_TRUE(server.addDataset("ds", text, nullptr));
    ASSERT_TRUE(server.start());
  }
  // Clears the log first, so errors() and infos() afterwards speak of this read alone. The caller
  // owns the file returned.
  KolvaFile* read(int64_t inactivityMs = Socket::kDefaultInactivityTimeout) {
    app.clearLog();
    return readidx(Url(server.url("ds")), inactivityMs);
  }
  std::vector<std::string> errors() { return messages(app.logText(), "QUERY", "ERROR"); }
  std::vector<std::string> infos() { return messages(app.logText(), "QUERY", "INFO"); }
  void fault(DataFault::Kind kind, const std::string& header = "", const std::string& value = "") {
    DataFault f;
    f.kind = kind;
    f.header = header;
    f.value = value;
    // Drops the previous fault, so that one fault at a time is in force when a test goes through
    // several.
    server.clearFaults();
    server.setFault(f);
  }

  // Declared before the server, hence destroyed after it: the application outlives the server
  // object.
  KolvaTest::TestApplication app;
  std::string text;
  TestDataServer server;
};

TEST_F(ReadidxServerTest, HeaderFromTheServer) {
  KolvaFile* f = read();
  ASSERT_NE(f, nullptr) << app.logText();
  // A header from the server has no local path, so the file carries this fixed name.
  EXPECT_EQ(std::string(f->filename), "temp.idx");
  EXPECT_EQ(f->box.max[0], 15);
  EXPECT_EQ(f->bound.min[2], 100);
  EXPECT_EQ(f->nfields, 1);
  EXPECT_EQ(f->loccache[f->maxh], nullptr);  // not for a header from the server
  ASSERT_EQ(server.requestCount(), 1);
  // Compares the whole request byte for byte, so an added header, a changed order or another line
  // ending fails here.
  EXPECT_EQ(server.requests()[0].raw,
            "GET /mod_kolva?action=readidx&dataset=ds HTTP/1.0\r\nkolva-svn-revision: 8746\r\n\r\n");
  ASSERT_EQ(infos().size(), 1u);
  EXPECT_TRUE(std::regex_match(infos()[0], std::regex("/mod_kolva\\?action=readidx done in \\d+ msec ")))
      << infos()[0];
  EXPECT_TRUE(errors().empty());

  // A Volume takes it like a local one.
  Volume v;
  // The volume now owns f, which is why this test has no KolvaClose.
  ASSERT_TRUE(v.setFile(f));
  EXPECT_EQ(v.logicBox, Box3d(10, 8, 100, 40, 24, 103));
}

TEST_F(ReadidxServerTest, DataSetNameIsTheUrlsParameter) {
  app.clearLog();
  // A Url without a dataset parameter is still sent, with the name left empty; the failure comes
  // from the server's answer, not from a check beforehand.
  EXPECT_EQ(readidx(Url("http://127.0.0.1:" + std::to_string(server.port()) + "/mod_kolva")), nullptr);
  ASSERT_EQ(server.requestCount(), 1);
  EXPECT_EQ(server.requests()[0].target, "/mod_kolva?action=readidx&dataset=");
  EXPECT_EQ(errors(), std::vector<std::string>{"readidx readResponse failed"});

  // Characters outside letters and digits go percent-encoded.
  EXPECT_EQ(readidx(Url(server.url("a%20b%2Fc"))), nullptr);
  // Index 1 because the request above was the first. Encoding the given text a second time would
  // show here as %2520 and %252F.
  EXPECT_EQ(server.requests()[1].target, "/mod_kolva?action=readidx&dataset=a%20b%2Fc");
}

TEST_F(ReadidxServerTest, FailuresAndTheirMessages) {
  // The message tells how far the read got: the response head, then the body, then the parsing of
  // the header text. The INFO line is logged between the last two, so timing is true just for
  // parsing failures. A missing Content-Length gets past the body read and fails in parsing, while
  // a huge, negative or malformed one fails in the read.
  struct Case {
    const char* name;
    DataFault::Kind kind;
    const char* header;
    const char* value;
    std::vector<std::string> errors;
    bool timing;  // the INFO line comes before the failure
  } cases[] = {
      {"404", DataFault::NotFound, "", "", {"readidx readResponse failed"}, false},
      {"bad head", DataFault::BadHead, "", "", {"readidx readResponse failed"}, false},
      {"stall", DataFault::Stall, "", "", {"readidx readResponse failed"}, false},
      {"no Content-Length",
       DataFault::DropHeader,
       "Content-Length",
       "",
       {"readidx KolvaOpenFromBuffer(...) failed"},
       true},
      {"bad header text", DataFault::CorruptBody, "", "", {"readidx KolvaOpenFromBuffer(...) failed"}, true},
      {"huge Content-Length",
       DataFault::SetHeader,
       "Content-Length",
       "99999999999",
       {"readidx read failed"},
       false},
      {"negative Content-Length",
       DataFault::SetHeader,
       "Content-Length",
       "-4",
       {"readidx read failed"},
       false},
      {"Content-Length not a number",
       DataFault::SetHeader,
       "Content-Length",
       "12abc",
       {"readidx read failed"},
       false},
      {"early close", DataFault::CloseEarly, "", "", {"readidx read failed"}, false},
      {"stall in the body", DataFault::StallMidBody, "", "", {"readidx read failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.kind, c.header, c.value);
    int64_t start = Clock::now();
    // The two stalls end only through the inactivity limit, so 300 replaces the default to keep
    // the loop short.
    EXPECT_EQ(read(300), nullptr);
    // A loose bound, far above the limit of 300, so a slow machine passes but a read that hangs on
    // does not.
    EXPECT_LT(Clock::now() - start, 5000);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_EQ(infos().size(), c.timing ? 1u : 0u);
  }
  // The server answers again once the fault is gone.
  server.clearFaults();
  // Shows that none of the failed reads left the server unable to answer the next one.
  KolvaFile* f = read();
  EXPECT_NE(f, nullptr);
  KolvaClose(f);
}

TEST(ReadidxNoServerTest, RefusedOrUnreachable) {
  KolvaTest::TestApplication app;
  int port = KolvaTest::HttpTestServer::unusedPort();
  EXPECT_EQ(readidx(Url("http://127.0.0.1:" + std::to_string(port) + "/mod_kolva?dataset=ds")), nullptr);
  std::vector<std::string> e = messages(app.logText(), "QUERY", "ERROR");
  // Must stop the test on failure, since e[0] is read next.
  ASSERT_EQ(e.size(), 1u);
  // A loopback refusal comes from the connect itself or from the first send.
  EXPECT_TRUE(e[0] == "readidx socket->open(\"127.0.0.1\"," + std::to_string(port) + ") failed" ||
              e[0] == "readidx writeRequest(\"/mod_kolva?action=readidx\") failed")
      << e[0];

  // Starts the log afresh, as the comparison below expects exactly one error.
  app.clearLog();
  EXPECT_EQ(readidx(Url("http://127.0.0.1:0/mod_kolva?dataset=ds")), nullptr);
  EXPECT_EQ(messages(app.logText(), "QUERY", "ERROR"),
            std::vector<std::string>{"readidx socket->open(\"127.0.0.1\",0) failed"});

  // An invalid Url is not "file": it takes the server way, with no host.
  app.clearLog();
  EXPECT_EQ(readidx(Url("FILE:///x.idx")), nullptr);
  EXPECT_EQ(messages(app.logText(), "QUERY", "ERROR"),
            std::vector<std::string>{"readidx socket->open(\"\",0) failed"});
}

}  // namespace
