#include "appkit/utils/kolva_centerlines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/kolva_test_support.h"

namespace {

using KolvaCpp::Centerlines;

class CenterlinesTest : public ::testing::Test {
 protected:
  // Loads text from a file, with standard error captured in `err`.
  Centerlines::Ptr load(const std::string& text) {
    const std::string path = dir.file("graph.swc");
    EXPECT_TRUE(KolvaTest::writeFile(path, text));
    ::testing::internal::CaptureStderr();
    Centerlines::Ptr g = Centerlines::load(path);
    err = ::testing::internal::GetCapturedStderr();
    return g;
  }

  // "a->b value" of every edge.
  static std::string edges(const Centerlines& g) {
    std::string s;
    for (const auto& e : g.edges) {
      s += std::to_string(e.a) + "->" + std::to_string(e.b) + " " + std::to_string(int(e.value)) + ";";
    }
    return s;
  }

  KolvaTest::TempDir dir;
  std::string err;
};

TEST_F(CenterlinesTest, OneChainFromRootToEnd) {
  Centerlines::Ptr g = load("1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 6 2 0 0 1 2\n4 3 3 0 0 1 3\n");
  ASSERT_TRUE(g);
  ASSERT_EQ(4u, g->nodes.size());
  // The end point closed the chain: line 4 starts no edge.
  EXPECT_EQ("1->0 1;2->1 1;", edges(*g));
  EXPECT_EQ(0, g->nodes[1].lastEdge);
  EXPECT_EQ(1, g->nodes[2].lastEdge);
  EXPECT_EQ(-1, g->nodes[0].lastEdge);
  EXPECT_EQ(0, g->nodes[0].edges[0]);
  EXPECT_EQ(-1, g->nodes[0].edges[1]);
  EXPECT_EQ(1, g->nodes[1].edges[0]);
  EXPECT_EQ(-1, g->nodes[3].lastEdge);
  EXPECT_FALSE(g->edges[0].removed);
  EXPECT_EQ(2.0, g->nodes[2].x);
  EXPECT_EQ("", err);
}

TEST_F(CenterlinesTest, ForksStartBranchesAndTreesTakeTheRootId) {
  Centerlines::Ptr g = load(
      "7 1 0 0 0 1 -1\n"     // node 0, tree 7
      "8 5 1 0 0 1 7\n"      // node 1, fork 8, chain ends
      "9 3 2 0 0 1 8\n"      // node 2 from the fork
      "10 6 3 0 0 1 9\n"     // node 3, end
      "11 3 2 1 0 1 8\n"     // node 4 from the fork again
      "12 3 2 2 0 1 11\n"    // node 5
      "20 1 9 9 9 1 -1\n"    // node 6, tree 20: no edge to the previous chain
      "21 3 9 9 8 1 20\n");  // node 7
  ASSERT_TRUE(g);
  EXPECT_EQ("1->0 7;2->1 7;3->2 7;4->1 7;5->4 7;7->6 20;", edges(*g));
  EXPECT_EQ(1, g->nodes[1].edges[0]);
  EXPECT_EQ(3, g->nodes[1].edges[1]);
  EXPECT_EQ("WARNING: isolated soma encountered (id=20). Just adding it.\n", err);
}

TEST_F(CenterlinesTest, EndOrForkWithoutChainIsReportedAndForkRemembered) {
  Centerlines::Ptr g = load(
      "1 1 0 0 0 1 -1\n"
      "2 6 1 0 0 1 1\n"    // end of the chain
      "3 5 2 0 0 1 2\n"    // fork without an open chain
      "4 6 3 0 0 1 2\n"    // end without an open chain
      "5 3 4 0 0 1 3\n");  // continues from fork 3
  ASSERT_TRUE(g);
  EXPECT_EQ("1->0 1;4->2 1;", edges(*g));
  EXPECT_EQ(
      "ERROR: isolated endpoint or branchpoint encountered (id=3).\n"
      "ERROR: isolated endpoint or branchpoint encountered (id=4).\n",
      err);
}

TEST_F(CenterlinesTest, NodeListsAtMostSixContinuingEdges) {
  std::string text = "1 1 0 0 0 1 -1\n2 5 1 0 0 1 1\n";
  for (int k = 0; k < 7; ++k) text += std::to_string(10 + k) + " 6 2 " + std::to_string(k) + " 0 1 2\n";
  Centerlines::Ptr g = load(text);
  ASSERT_TRUE(g);
  ASSERT_EQ(8u, g->edges.size());
  const Centerlines::Node& fork = g->nodes[1];
  for (int s = 0; s < 6; ++s) EXPECT_EQ(s + 1, fork.edges[s]) << s;
  EXPECT_EQ(8, g->edges[7].a);  // the seventh branch exists
  EXPECT_EQ(1, g->edges[7].b);
  EXPECT_EQ(7, g->nodes[8].lastEdge);

  // addEdge of nodes that do not exist does nothing.
  g->addEdge(0, 99, 1);
  g->addEdge(-1, 0, 1);
  EXPECT_EQ(8u, g->edges.size());
}

TEST_F(CenterlinesTest, LinesAreTrimmedFilteredAndReadAsFloats) {
  Centerlines::Ptr g = load(
      "# a comment\n"
      "\n"
      "  \t1 1 0.1 -2.5 3 0.75 -1 extra fields\r\n"
      "2 3 1 2 3\n"               // too few fields
      "#3 3 1 2 3 4 1\n"          // commented out
      "4 3 abc 1e40 -1e40 2 1\n"  // unreadable and out-of-range numbers
      "5   3  7  8  9  1  4\n");  // several blanks
  ASSERT_TRUE(g);
  ASSERT_EQ(3u, g->nodes.size());
  EXPECT_EQ(double(0.1f), g->nodes[0].x);
  EXPECT_EQ(-2.5, g->nodes[0].y);
  EXPECT_EQ(0.75, g->nodes[0].radius);
  EXPECT_EQ(0.0, g->nodes[1].x);
  EXPECT_EQ(HUGE_VAL, g->nodes[1].y);  // beyond a float: infinite, never undefined
  EXPECT_EQ(-HUGE_VAL, g->nodes[1].z);
  EXPECT_EQ(9.0, g->nodes[2].z);
  EXPECT_EQ("1->0 1;2->1 1;", edges(*g));
}

TEST_F(CenterlinesTest, MissingFileGivesNoGraph) {
  EXPECT_FALSE(Centerlines::load(dir.file("absent.swc")));
  Centerlines::Ptr g = load("");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->nodes.empty());
  EXPECT_GE(g->nodes.capacity(), 250000u);
  EXPECT_GE(g->edges.capacity(), 50000u);
}

}  // namespace
