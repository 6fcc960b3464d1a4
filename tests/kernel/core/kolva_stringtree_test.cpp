// The configuration tree: node operations, the XML reader with its macros
// and limits, and the exact text of the writer.
#include <gtest/gtest.h>

#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_stringtree.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Path;
using KolvaCpp::StringTree;

namespace {

// Reads XML that must parse.
StringTree::Ptr read(const std::string& xml) {
  StringTree::Ptr tree = StringTree::fromXml(xml);
  EXPECT_TRUE(tree) << xml;
  // After a failed parse the test is already marked as failed. The empty tree lets the caller go
  // on using the returned pointer without a null dereference.
  return tree ? tree : std::make_shared<StringTree>();
}

// Names of the children, joined by ','.
std::string childNames(const StringTree::Ptr& node) {
  std::string out;
  for (const auto& child : node->children) out += (out.empty() ? "" : ",") + child->name;
  return out;
}

// Fixture for tests that read back what the tree code logs. The log is cleared before each test
// body, so messages from setting up the application cannot satisfy or spoil a search.
class StringTreeLogTest : public ::testing::Test {
 protected:
  void SetUp() override { app.clearLog(); }
  std::string logged() const { return app.logText(); }
  KolvaTest::TestApplication app;
};

TEST(StringTreeTest, NodeOperations) {
  auto root = std::make_shared<StringTree>("root");
  auto a = std::make_shared<StringTree>("a");
  auto b = std::make_shared<StringTree>("b");
  auto a2 = std::make_shared<StringTree>("a");
  a2->attributes["n"] = "2";
  root->addChild(a);
  root->addChild(b);
  root->addChild(a2);
  EXPECT_EQ(a->parent, root.get());
  EXPECT_EQ(root->getChild(1), b);
  // Three children make 3 the first index past the end. Out-of-range and negative indexes both
  // give null.
  EXPECT_EQ(root->getChild(3), nullptr);
  EXPECT_EQ(root->getChild(-1), nullptr);
  EXPECT_EQ(root->findChild("a"), a);  // the first of two
  EXPECT_EQ(root->findChild("zz"), nullptr);
  EXPECT_EQ(root->findChildren("a", false).size(), 2u);

  a2->attributes["empty"] = "";
  EXPECT_EQ(a2->readString("n", "d"), "2");
  // The default stands in for a missing attribute, not for one that is present but empty.
  EXPECT_EQ(a2->readString("empty", "d"), "");
  EXPECT_EQ(a2->readString("missing", "d"), "d");

  a->attributes = {{"n", "1"}, {"keep", "k"}};
  a->copyAttributes(a2);
  // Copying overwrites equal keys ("n" becomes 2), adds new ones even when empty, and leaves keys
  // the source lacks.
  EXPECT_EQ(a->attributes, (std::map<std::string, std::string>{{"n", "2"}, {"keep", "k"}, {"empty", ""}}));
}

TEST(StringTreeTest, FindChildrenRecursiveIsDepthFirstPreOrder) {
  auto tree = read("<r><a><b/><c><a/></c></a><d/><a/></r>");
  std::string all;
  for (const auto& node : tree->findChildren("", true)) all += node->name;
  // An empty name matches every node. Each node comes before its own children, and the starting
  // node "r" is not in the result.
  EXPECT_EQ(all, "abcada");
  EXPECT_EQ(tree->findChildren("a", true).size(), 3u);
  // "b" is a grandchild of the root, so a search of direct children misses it.
  EXPECT_EQ(tree->findChildren("b", false).size(), 0u);
  EXPECT_EQ(tree->findChildren("", false).size(), 3u);
}

TEST(StringTreeTest, ReadsElementsAttributesAndSkipsComments) {
  auto tree = read("<?xml version=\"1.0\"?>\n<kolva x=\"1\"><!-- note --><memory limit=\"512mb\"/>text<b/></kolva>");
  EXPECT_EQ(tree->name, "kolva");
  EXPECT_EQ(tree->parent, nullptr);
  EXPECT_EQ(tree->readString("x", ""), "1");
  // Neither the comment nor the loose text becomes a node, so child indexes count elements alone.
  EXPECT_EQ(childNames(tree), "memory,b");
  EXPECT_EQ(tree->getChild(0)->readString("limit", ""), "512mb");
  EXPECT_EQ(tree->getChild(0)->parent, tree.get());
}

TEST(StringTreeTest, AliasScopeIsTheRestOfTheEnclosingElement) {
  auto tree = read(
      "<r>"
      "  <before p=\"$(k)/x\"/>"
      "  <alias key=\"k\" value=\"v\"/>"
      "  <after p=\"$(k)/x\"><deep q=\"[$(k)]\"/></after>"
      "  <inner><alias key=\"j\" value=\"w\"/><use p=\"$(j)$(k)\"/></inner>"
      "  <sibling p=\"$(j)\"/>"
      "  <dollar p=\"cost $5 $(unknown) $(\"/>"
      "</r>");
  // An alias does not reach back to elements that stand before it.
  EXPECT_EQ(tree->findChild("before")->readString("p", ""), "$(k)/x");
  EXPECT_EQ(tree->findChild("after")->readString("p", ""), "v/x");
  EXPECT_EQ(tree->findChild("after")->findChild("deep")->readString("q", ""), "[v]");
  // An inner element sees its own aliases as well as those of the elements around it.
  EXPECT_EQ(tree->findChild("inner")->findChild("use")->readString("p", ""), "wv");
  EXPECT_EQ(tree->findChild("sibling")->readString("p", ""), "$(j)");  // j's scope ended with inner
  // A lone dollar, an unknown name and an unclosed reference pass through unchanged instead of
  // failing the parse.
  EXPECT_EQ(tree->findChild("dollar")->readString("p", ""), "cost $5 $(unknown) $(");
  // The alias element stays in the tree as an ordinary node.
  auto alias = tree->findChild("alias");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->readString("key", ""), "k");
  EXPECT_EQ(alias->readString("value", ""), "v");
}

TEST(StringTreeTest, AliasValuesAreTakenAsWrittenAndLaterAliasesRescan) {
  // Aliases apply in name order, so a replacement made for "a" is searched
  // again for "b", but not the other way round.
  auto tree = read(
      "<r><alias key=\"a\" value=\"$(b)\"/><alias key=\"b\" value=\"B\"/><alias key=\"c\" value=\"$(a)\"/>"
      "<x p=\"$(a)|$(c)\"/></r>");
  // Traced: "$(a)|$(c)" becomes "$(b)|$(c)" by a, "B|$(c)" by b and "B|$(a)" by c, when the turn
  // of a has passed. Had the value of c been expanded at its definition, the end would read
  // "$(b)".
  EXPECT_EQ(tree->findChild("x")->readString("p", ""), "B|$(a)");
}

TEST(StringTreeTest, PredefinedAliasesAreTheSpecialFolders) {
  auto tree = read("<r><logfile url=\"file://$(CurrentWorkingDirectory)/k.log\"/><u p=\"$(KolvaUserDirectory)\"/></r>");
  // These names work without an alias element. The expected text comes from Path because it
  // differs between machines.
  EXPECT_EQ(tree->findChild("logfile")->readString("url", ""),
            "file://" + Path::getSpecialPath(Path::CurrentWorkingDirectory).toString() + "/k.log");
  EXPECT_EQ(tree->findChild("u")->readString("p", ""), Path::getSpecialPath(Path::KolvaUserDirectory).toString());
}

TEST(StringTreeTest, TemplatesAndCalls) {
  auto tree = read(
      "<r>"
      "  <alias key=\"k\" value=\"one\"/>"
      "  <template name=\"t\"><e a=\"$(k)\" b=\"2\"><sub/></e><ignored/></template>"
      "  <call template=\"t\"/>"
      "  <alias key=\"k\" value=\"two\"/>"
      "  <call template=\"t\"/>"
      "  <call template=\"missing\"/>"
      "  <call/>"
      "  <template><x/></template>"
      "  <template name=\"empty\"/>"
      "  <call template=\"empty\"/>"
      "</r>");
  // Templates and calls leave no nodes of their own, while aliases do. A call inserts the first
  // element of the template body, so "ignored" is dropped. Calls with an unknown name, no name or
  // an empty template insert nothing.
  EXPECT_EQ(childNames(tree), "alias,e,alias,e");
  EXPECT_EQ(tree->getChild(1)->readString("a", ""), "one");
  // The body is expanded at each call with the aliases in force there, not at the definition. The
  // same template therefore gives "one" first and "two" after the alias is redefined.
  EXPECT_EQ(tree->getChild(3)->readString("a", ""), "two");
  EXPECT_EQ(tree->getChild(3)->readString("b", ""), "2");
  EXPECT_EQ(childNames(tree->getChild(3)), "sub");
  // The inserted element hangs under the element that held the call, not under the template.
  EXPECT_EQ(tree->getChild(3)->parent, tree.get());
}

TEST(StringTreeTest, TemplateScopeEndsWithItsElement) {
  auto tree = read("<r><g><template name=\"t\"><e/></template><call template=\"t\"/></g><call template=\"t\"/></r>");
  // The second call stands outside "g", where the name is no longer known, so it adds nothing.
  EXPECT_EQ(childNames(tree), "g");
  EXPECT_EQ(childNames(tree->getChild(0)), "e");
}

TEST_F(StringTreeLogTest, RecursiveTemplateCallsAreRefused) {
  auto tree = read(
      "<r>"
      "  <template name=\"self\"><s><call template=\"self\"/></s></template>"
      "  <template name=\"a\"><x><call template=\"b\"/></x></template>"
      "  <template name=\"b\"><y><call template=\"a\"/></y></template>"
      "  <call template=\"self\"/>"
      "  <call template=\"a\"/>"
      "</r>");
  // Each template expands once; the inner call that would repeat it is dropped.
  EXPECT_EQ(childNames(tree), "s,x");
  EXPECT_EQ(childNames(tree->getChild(0)), "");
  // Calling a makes x, whose call to b makes y. The call back to a inside y is refused because a
  // is still being expanded, so y stays empty.
  EXPECT_EQ(childNames(tree->getChild(1)), "y");
  EXPECT_EQ(childNames(tree->getChild(1)->getChild(0)), "");
  std::string text = logged();
  EXPECT_NE(text.find("STRINGTREE ERROR file("), std::string::npos) << text;
  EXPECT_NE(text.find("Template self calls itself, call ignored\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Template a calls itself, call ignored\n"), std::string::npos) << text;
}

TEST_F(StringTreeLogTest, ExponentialTemplateFanOutIsCapped) {
  // t1 holds 10 elements, each next template calls the previous one 10
  // times: 10^8 nodes if nothing stopped it.
  std::string xml = "<r><template name=\"t1\"><g>";
  for (int i = 0; i < 10; ++i) xml += "<leaf/>";
  xml += "</g></template>";
  for (int t = 2; t <= 8; ++t) {
    xml += "<template name=\"t" + std::to_string(t) + "\"><g>";
    for (int i = 0; i < 10; ++i) xml += "<call template=\"t" + std::to_string(t - 1) + "\"/>";
    xml += "</g></template>";
  }
  xml += "<call template=\"t8\"/></r>";
  // Seven levels of ten calls make 10^7 copies of t1 with ten leaves each. Reaching the node limit
  // stops the expansion but still returns a tree, unlike the byte bound, which refuses the
  // document.
  auto tree = read(xml);
  size_t nodes = tree->findChildren("", true).size();
  EXPECT_LE(nodes, size_t(StringTree::kMaxTemplateNodes) + 1);
  // The limit is spelled out in the message, so changing the constant means changing this text
  // too.
  EXPECT_NE(logged().find("Templates expand to more than 100000 nodes"), std::string::npos);
}

// Aliases a01 .. an, each value two references to the next (the names sort
// in their order, so each replacement is searched by the next alias):
// "$(a01)" grows to 2^n references of the alias after an if nothing stops it.
std::string aliasName(int i) { return (i < 10 ? "a0" : "a") + std::to_string(i); }

// The last alias refers to a name that is never defined, so its references remain as text and can
// be counted. Name order holds for two digits; "a100" would sort before "a11", so n must stay
// below 99.
std::string doublingAliases(int n, const std::string& user) {
  std::string xml = "<r>";
  for (int i = 1; i <= n; ++i) {
    std::string next = "$(" + aliasName(i + 1) + ")";
    xml += "<alias key=\"" + aliasName(i) + "\" value=\"" + next + next + "\"/>";
  }
  return xml + user + "</r>";
}

// The bound is on bytes and grows with the input. The node limit would not catch these cases: 2000
// calls of a template with a 20000-byte attribute make 2000 nodes but 40 million bytes, from about
// 60 KB of XML. Likewise 16 doublings give 65536 references of 6 bytes, about 393 KB for each of
// three attributes.
TEST_F(StringTreeLogTest, MacroExpansionIsBoundedByTheTextItMakes) {
  struct Case {
    const char* what;
    std::string xml;
    bool refused;
  } cases[] = {
      {"34 doubling aliases", doublingAliases(34, "<u p=\"$(a01)\"/>"), true},
      {"26 doubling aliases", doublingAliases(26, "<u p=\"$(a01)\"/>"), true},
      {"aliases used by many attributes", doublingAliases(16, "<u p=\"$(a01)\" q=\"$(a01)\" r=\"$(a01)\"/>"), true},
      {"8 doubling aliases", doublingAliases(8, "<u p=\"$(a01)\"/>"), false},
      {"a template of long attributes called many times",
       "<r><template name=\"t\"><e v=\"" + std::string(20000, 'x') + "\"/></template>" +
           [] {
             std::string calls;
             for (int i = 0; i < 2000; ++i) calls += "<call template=\"t\"/>";
             return calls;
           }() +
           "</r>",
       true},
      {"a template called a few times", "<r><template name=\"t\"><e v=\"x\"/></template><call template=\"t\"/></r>",
       false},
  };
  for (const Case& c : cases) {
    // Cleared per case, so a refusal message from an earlier case cannot count for this one.
    app.clearLog();
    StringTree::Ptr tree = StringTree::fromXml(c.xml);
    // Refusal means a null result for the whole document, not a shortened tree.
    EXPECT_EQ(!tree, c.refused) << c.what;
    const std::string text = logged();
    if (c.refused) {
      EXPECT_NE(text.find("STRINGTREE ERROR file("), std::string::npos) << c.what << text;
      EXPECT_NE(text.find("aliases and templates expand to more than " +
                          std::to_string(StringTree::expansionBound(c.xml.size())) + " bytes"),
                std::string::npos)
          << c.what << text;
    } else {
      // Stops the test here, since the size check below needs a tree.
      ASSERT_TRUE(tree) << c.what;
      EXPECT_LE(StringTree::textSize(tree), StringTree::expansionBound(c.xml.size())) << c.what;
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << c.what << text;
    }
  }
  // Within the bound the expansion is exact: 2^8 references of a09.
  StringTree::Ptr tree = StringTree::fromXml(doublingAliases(8, "<u p=\"$(a01)\"/>"));
  ASSERT_TRUE(tree);
  std::string want;
  // Eight aliases double the reference eight times, and a09 has no definition, so 256 copies of
  // its reference remain.
  for (int i = 0; i < 256; ++i) want += "$(a09)";
  EXPECT_EQ(tree->findChild("u")->readString("p", ""), want);
}

TEST_F(StringTreeLogTest, DeepNestingIsRefusedWithoutOverflowingTheStack) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  // The closing tags balance, so depth alone is the reason for the refusal.
  EXPECT_EQ(StringTree::fromXml(deep), nullptr);
  EXPECT_NE(logged().find("XML elements nested deeper than 256 levels, document refused"), std::string::npos);

  // Quoted '>' and '/>' inside attribute values do not hide nesting.
  std::string hidden;
  // A depth count that ignored quotes would take the quoted "/>" for the end of an empty element
  // and never see 300 open levels.
  for (int i = 0; i < 300; ++i) hidden += "<a v=\"/> >\" w='/>'>";
  for (int i = 0; i < 300; ++i) hidden += "</a>";
  EXPECT_EQ(StringTree::fromXml(hidden), nullptr);

  // At the limit it reads.
  std::string ok;
  for (int i = 0; i < StringTree::kMaxDepth; ++i) ok += "<a>";
  for (int i = 0; i < StringTree::kMaxDepth; ++i) ok += "</a>";
  auto tree = StringTree::fromXml(ok);
  ASSERT_TRUE(tree);
  // The root is not part of its own search result, hence one less than the depth.
  EXPECT_EQ(tree->findChildren("a", true).size(), size_t(StringTree::kMaxDepth - 1));

  // Templates that nest calls cannot build a deeper tree either.
  std::string chain = "<r>";
  // Each template wraps one element around a call to the one before, so t299 would expand to 300
  // nested levels. The XML text itself is only four levels deep, so the limit has to be applied
  // during expansion as well.
  for (int t = 0; t < 300; ++t) {
    chain += "<template name=\"t" + std::to_string(t) + "\"><n>";
    if (t > 0) chain += "<call template=\"t" + std::to_string(t - 1) + "\"/>";
    chain += "</n></template>";
  }
  chain += "<call template=\"t299\"/></r>";
  app.clearLog();
  // Here the tree survives: the call that would go too deep is dropped and logged, while a source
  // text nested too deep is refused outright.
  tree = read(chain);
  EXPECT_LE(tree->findChildren("n", true).size(), size_t(StringTree::kMaxDepth));
  EXPECT_NE(logged().find("expands deeper than 256 levels, call ignored"), std::string::npos);
}

TEST_F(StringTreeLogTest, ParseErrorNamesRowAndColumn) {
  EXPECT_EQ(StringTree::fromXml("<a>\n  <b>\n</a>"), nullptr);
  std::string text = logged();
  EXPECT_NE(text.find(" STRINGTREE ERROR file("), std::string::npos) << text;
  // Rows and columns count from 1. The error is placed at "</a>" on the third row, where the end
  // tag of b was expected.
  EXPECT_NE(text.find(") Failed of open_xml ErrorRow(3) ErrorCol(1) ErrorDesc(Error reading end tag.)\n"),
            std::string::npos)
      << text;
  app.clearLog();
  // A comment gives no root element, so there is no tree to return, just as for empty text.
  EXPECT_EQ(StringTree::fromXml("<!-- only a comment -->"), nullptr);
  EXPECT_EQ(StringTree::fromXml(""), nullptr);
  EXPECT_NE(logged().find("ERROR"), std::string::npos);
}

TEST(StringTreeTest, ToXmlIsTinyXmlTextWithSortedAttributes) {
  auto tree = read("<kolva b=\"2\" a=\"1\"><memory limit=\"1g\"/><viewer><dataset url=\"a&amp;b &lt;x&gt;\"/></viewer></kolva>");
  // Attributes come out in key order whatever their order in the source, because they are held in
  // a sorted map. Each level is indented by one tab, and elements without children close
  // themselves. The entities appear escaped once, not twice, so reading and writing do not pile up
  // escapes.
  EXPECT_EQ(StringTree::toXml(tree),
            "<?xml version=\"1.0\" ?>\n"
            "<kolva a=\"1\" b=\"2\">\n"
            "\t<memory limit=\"1g\" />\n"
            "\t<viewer>\n"
            "\t\t<dataset url=\"a&amp;b &lt;x&gt;\" />\n"
            "\t</viewer>\n"
            "</kolva>\n");
  // Reading the text back gives the same text.
  EXPECT_EQ(StringTree::toXml(read(StringTree::toXml(tree))), StringTree::toXml(tree));
  // A tree built by hand is written the same way as a parsed one, with the XML declaration in
  // front.
  EXPECT_EQ(StringTree::toXml(std::make_shared<StringTree>("kolva")), "<?xml version=\"1.0\" ?>\n<kolva />\n");
}

}  // namespace
