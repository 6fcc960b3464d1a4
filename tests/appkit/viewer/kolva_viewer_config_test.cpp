// The viewer's data set configuration: url box entries and normalised urls,
// finding a data set's node by alias and url, and the keys read into the
// viewer's settings.
#include "appkit/viewer/kolva_viewer_config.h"

#include <gtest/gtest.h>

#include "tests/appkit/viewer/kolva_viewer_test_support.h"

using KolvaCpp::DatasetConfig;
using KolvaCpp::DatasetSettings;
using KolvaCpp::StringTree;

namespace {

class DatasetConfigTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, as ASSERT only works in functions returning void; bad XML is
  // reported and the null node is handed on.
  StringTree::Ptr viewer(const std::string& xml) {
    StringTree::Ptr node = StringTree::fromXml(xml);
    EXPECT_TRUE(node) << xml;
    return node;
  }
  std::vector<std::string> viewerLines() { return KolvaTest::logLines(app.logText(), "VIEWER"); }

  KolvaTest::TestApplication app;
};

TEST_F(DatasetConfigTest, UrlBoxEntriesAndNormalisedUrls) {
  StringTree::Ptr v = viewer(
      "<viewer>"
      "  <dataset url='http://host:80/mod_kolva?dataset=a'/>"
      "  <group><dataset url='file:///C:/d/b.idx' alias='bee'/></group>"
      "  <dataset url='http://host:8080/mod_kolva?dataset=c'/>"
      "  <dataset url='not a url'/>"
      "</viewer>");
  // The entries keep the text as written, or the alias where there is one, while the nodes checked
  // below get the normalised url: port 80, the http default, is dropped, 8080 stays, and text that
  // is no url becomes empty. Both lists follow document order and include the dataset inside the
  // group.
  EXPECT_EQ(DatasetConfig::prepare(v),
            (std::vector<std::string>{"http://host:80/mod_kolva?dataset=a", "bee",
                                      "http://host:8080/mod_kolva?dataset=c", "not a url"}));
  std::vector<StringTree::Ptr> nodes = v->findChildren("dataset", true);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0]->readString("url", "?"), "http://host/mod_kolva?dataset=a");
  EXPECT_EQ(nodes[1]->readString("url", "?"), "file:///C:/d/b.idx");
  EXPECT_EQ(nodes[1]->readString("alias", "?"), "bee");
  EXPECT_EQ(nodes[2]->readString("url", "?"), "http://host:8080/mod_kolva?dataset=c");
  EXPECT_EQ(nodes[3]->readString("url", "?"), "");
  // prepare has already rewritten the node, so the port is gone here although the first entry
  // still shows it.
  EXPECT_EQ(DatasetConfig::firstName(v), "http://host/mod_kolva?dataset=a");
  EXPECT_EQ(DatasetConfig::firstName(viewer("<viewer/>")), "");
  EXPECT_EQ(
      DatasetConfig::firstName(viewer("<viewer><x><dataset url='file:///a.idx' alias='A'/></x></viewer>")),
      "A");
}

TEST_F(DatasetConfigTest, AliasesAreComparedBeforeUrls) {
  // The name b is the alias of the first dataset and the url of the second, so the order of
  // comparison decides which is found.
  StringTree::Ptr v = viewer(
      "<viewer>"
      "  <dataset alias='b' url='a'/>"
      "  <deep><er><dataset url='b'/></er></deep>"
      "  <dataset url='http://h/mod_kolva?dataset=x'/>"
      "</viewer>");
  std::vector<StringTree::Ptr> nodes = v->findChildren("dataset", true);
  app.clearLog();
  EXPECT_EQ(DatasetConfig::find(v, "b", true), nodes[0]);
  // The search stops at the alias, so no url line is logged.
  EXPECT_EQ(viewerLines(), (std::vector<std::string>{"INFO getDatasetConfig(b)",
                                                     "INFO ...comparing with alias(b)", "INFO got it!"}));
  EXPECT_EQ(DatasetConfig::find(v, "a", false), nodes[0]);  // by url
  // A nested node is found, and so is a node whose url was written
  // differently: the url box hands back the text as written.
  EXPECT_EQ(DatasetConfig::find(v, "http://h:80/mod_kolva?dataset=x", false), nodes[2]);
  // The empty name is the first node without an alias.
  EXPECT_EQ(DatasetConfig::find(v, "", false), nodes[1]);

  app.clearLog();
  // A miss gives an empty node that hangs in no tree, not null, so a caller cannot notice it by a
  // null check and has to look at the content.
  StringTree::Ptr none = DatasetConfig::find(v, "zzz", true);
  ASSERT_TRUE(none);
  EXPECT_NE(none, nodes[0]);
  EXPECT_TRUE(none->getName().empty() && none->attributes.empty() && none->children.empty());
  EXPECT_EQ(none->parent, nullptr);
  // Two passes: first the one alias there is, since datasets without one are skipped, then the
  // urls of all three.
  EXPECT_EQ(viewerLines(),
            (std::vector<std::string>{"INFO getDatasetConfig(zzz)", "INFO ...comparing with alias(b)",
                                      "INFO ...comparing with url(a)", "INFO ...comparing with url(b)",
                                      "INFO ...comparing with url(http://h/mod_kolva?dataset=x)",
                                      "INFO getDatasetConfig failed!"}));
  EXPECT_TRUE(DatasetConfig::find(nullptr, "b", false));  // no viewer node: an empty node too
}

TEST_F(DatasetConfigTest, SettingsDefaultsAndLogLines) {
  DatasetSettings s;
  app.clearLog();
  s.read(viewer("<dataset/>"), false, 3);
  // The whole list is compared, so order and wording count. The three limits are 12, 64 and 4
  // times 1024 * 1024.
  EXPECT_EQ(
      viewerLines(),
      (std::vector<std::string>{
          "INFO wait-coarse level false", "INFO auto-refresh false", "INFO vertices-per-render 12582912",
          "INFO pixels-per-render 67108864", "INFO marching-cube-vertices-per-render 4194304",
          "INFO default-palette UserDefined", "INFO number-of-levels 3", "INFO enableRightClickZoom 0"}));
  DatasetSettings defaults;
  EXPECT_EQ(s.numberOfLevels, defaults.numberOfLevels);
  EXPECT_EQ(s.verticesPerRender, defaults.verticesPerRender);
  EXPECT_FALSE(s.enableRightClickZoom || s.marel || s.mirrorX || s.mirrorY || s.waitCoarse || s.autoRefresh);
}

// Flags do not share one rule. wait-coarse and auto-refresh need exactly "true", while
// enableRightClickZoom is also turned on by "no" and by an empty value, and marel by "False".
// Sizes take a suffix, so 1k is 1024 and 1m is 1048576; 8gb, which is 2^33, is expected as 0 and
// inf as -1. Level counts stop at the first character that is no digit, 4x giving 4, and an
// unknown palette name gives 0.
TEST_F(DatasetConfigTest, HowEachKeyIsRead) {
  struct Case {
    const char* attributes;
    // With this set, wait-coarse stays off even when the key says true.
    bool kd;
    // With 2 here auto-refresh is on even when the key says false; with 3 the key decides.
    int dims;
    // A plain function pointer, so the lambdas in the table must not capture.
    void (*check)(const DatasetSettings&);
  } cases[] = {
      {"wait-coarse='true'", false, 3, [](const DatasetSettings& s) { EXPECT_TRUE(s.waitCoarse); }},
      {"wait-coarse='TRUE'", false, 3, [](const DatasetSettings& s) { EXPECT_FALSE(s.waitCoarse); }},
      {"wait-coarse='true'", true, 3, [](const DatasetSettings& s) { EXPECT_FALSE(s.waitCoarse); }},
      {"auto-refresh='true'", false, 3, [](const DatasetSettings& s) { EXPECT_TRUE(s.autoRefresh); }},
      {"auto-refresh='false'", false, 2, [](const DatasetSettings& s) { EXPECT_TRUE(s.autoRefresh); }},
      {"auto-refresh='1'", false, 3, [](const DatasetSettings& s) { EXPECT_FALSE(s.autoRefresh); }},
      {"vertices-per-render='1k'", false, 3,
       [](const DatasetSettings& s) { EXPECT_EQ(s.verticesPerRender, 1024); }},
      {"pixels-per-render='8gb'", false, 3,
       [](const DatasetSettings& s) { EXPECT_EQ(s.pixelsPerRender, 0); }},
      {"pixels-per-render='inf'", false, 3,
       [](const DatasetSettings& s) { EXPECT_EQ(s.pixelsPerRender, -1); }},
      {"marching-cube-vertices-per-render='1m'", false, 3,
       [](const DatasetSettings& s) { EXPECT_EQ(s.marchingCubeVerticesPerRender, 1048576); }},
      {"default-palette='hot2'", false, 3, [](const DatasetSettings& s) { EXPECT_EQ(s.defaultPalette, 8); }},
      {"default-palette='Nope'", false, 3, [](const DatasetSettings& s) { EXPECT_EQ(s.defaultPalette, 0); }},
      {"number-of-levels=''", false, 3, [](const DatasetSettings& s) { EXPECT_EQ(s.numberOfLevels, 0); }},
      {"number-of-levels='4x'", false, 3, [](const DatasetSettings& s) { EXPECT_EQ(s.numberOfLevels, 4); }},
      {"enableRightClickZoom='no'", false, 3,
       [](const DatasetSettings& s) { EXPECT_TRUE(s.enableRightClickZoom); }},
      {"enableRightClickZoom='false'", false, 3,
       [](const DatasetSettings& s) { EXPECT_FALSE(s.enableRightClickZoom); }},
      {"enableRightClickZoom=''", false, 3,
       [](const DatasetSettings& s) { EXPECT_TRUE(s.enableRightClickZoom); }},
      {"marel='False'", false, 3, [](const DatasetSettings& s) { EXPECT_TRUE(s.marel); }},
      {"mirror='xy'", false, 3, [](const DatasetSettings& s) { EXPECT_TRUE(s.mirrorX && s.mirrorY); }},
      {"mirror='Y'", false, 3, [](const DatasetSettings& s) { EXPECT_FALSE(s.mirrorX || s.mirrorY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    DatasetSettings s;
    s.read(viewer(std::string("<dataset ") + c.attributes + "/>"), c.kd, c.dims);
    c.check(s);
  }
}

}  // namespace
