// Menu trees: commands, separators, deep copies and the assertions of
// submenu access.
#include "gui/kolva_menu.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using KolvaCpp::MenuCommand;
using KolvaCpp::MenuItem;

// A command is valid with a positive id and a title that is not empty. The cases break one
// condition at a time: ids 0 and -1 with a good title, then a good id with an empty title.
TEST(MenuCommandTest, ShortcutOnlyOnValidCommands) {
  struct Case {
    int id;
    const char* title;
    bool valid;
  } cases[] = {{1, "Open", true}, {7, "x", true}, {0, "Open", false}, {-1, "Open", false}, {3, "", false}};
  for (const Case& c : cases) {
    MenuCommand command(c.id, c.title, true, false);
    EXPECT_EQ(c.valid, command.isValid()) << c.id << " " << c.title;
    // On an invalid command the shortcut is ignored, so key and modifiers stay 0.
    command.setShortcut('o', KolvaCpp::MODIFIER_CTRL);
    EXPECT_EQ(c.valid ? 'o' : 0, command.key);
    EXPECT_EQ(c.valid ? KolvaCpp::MODIFIER_CTRL : 0, command.modifiers);
  }
}

TEST(MenuItemTest, InvalidCommandsAddNothing) {
  MenuItem root("menu");
  // Invalid commands are dropped without an error, so a caller can learn of it only from the
  // number of children.
  root.addCommand(MenuCommand(0, "No id", true, false));
  root.addCommand(MenuCommand(5, "", true, false));
  EXPECT_EQ(0, root.getNumberOfSubMenu());

  MenuCommand open(4, "Open", true, true);
  open.setShortcut('o', KolvaCpp::MODIFIER_CTRL | KolvaCpp::MODIFIER_COMMAND);
  root.addCommand(open);
  root.addSeparator();
  // A separator counts as a child and takes an index, so positions in the menu include it.
  ASSERT_EQ(2, root.getNumberOfSubMenu());
  const MenuItem& child = root.getSubMenu(0);
  EXPECT_TRUE(child.isCommand());
  EXPECT_FALSE(child.isMenu());
  EXPECT_EQ(4, child.id);
  EXPECT_EQ("Open", child.title);
  EXPECT_TRUE(child.enabled);
  EXPECT_TRUE(child.checked);
  EXPECT_EQ('o', child.key);
  // Control and command together make 12, the same value getKeyModifiers gives for the control
  // key.
  EXPECT_EQ(12, child.modifiers);
  EXPECT_TRUE(child.children.empty());

  const MenuItem& separator = root.getSubMenu(1);
  // The id of -1 marks a separator. It is neither a menu nor a command, so code that walks the
  // tree has to handle it as a third case.
  EXPECT_EQ(-1, separator.id);
  EXPECT_FALSE(separator.isMenu());
  EXPECT_FALSE(separator.isCommand());
  EXPECT_EQ("", separator.title);
  EXPECT_FALSE(separator.enabled || separator.checked || separator.key || separator.modifiers);
}

TEST(MenuItemTest, CopiedTreeOutlivesItsSource) {
  auto source = std::make_unique<MenuItem>("menu");
  MenuItem file("File");
  file.addCommand(MenuCommand(1, "Open", true, false));
  MenuItem recent("Recent");
  recent.addCommand(MenuCommand(2, "a.idx", true, false));
  // Children are held by value, so adding one copies it with its subtree as it is now. The tree is
  // therefore built from the innermost menu outwards.
  file.children.push_back(recent);
  source->children.push_back(file);

  MenuItem copy(*source);
  // Changing the source shows that the copy shares no nodes with it, and destroying the source
  // shows that the copy keeps no pointers into it.
  source->children[0].children[1].children[0].title = "changed";
  source.reset();

  ASSERT_EQ(1, copy.getNumberOfSubMenu());
  const MenuItem& copiedFile = copy.getSubMenu(0);
  EXPECT_EQ("File", copiedFile.title);
  ASSERT_EQ(2, copiedFile.getNumberOfSubMenu());
  EXPECT_TRUE(copiedFile.getSubMenu(1).isMenu());
  EXPECT_EQ("a.idx", copiedFile.getSubMenu(1).getSubMenu(0).title);
}

// Names ending in DeathTest make googletest run the suite before the others, ahead of tests that
// may leave threads behind.
TEST(MenuItemDeathTest, SubMenuAccessAsserts) {
  MenuItem root("menu");
  root.addCommand(MenuCommand(1, "Open", true, false));
  // The parentheses are escaped because this is a regular expression. The gap after the file name
  // lets the extension and line number vary.
  const char* rangeText =
      "gui/kolva_menu.*isMenu\\(\\) && subMenuIndex>=0 && subMenuIndex<getNumberOfSubMenu\\(\\)";
  // With one child the valid index is 0, so 1 and -1 lie just outside on either side. A command is
  // not a menu, so asking it for a submenu fails even at index 0, and so does asking it for their
  // number.
  EXPECT_DEATH(root.getSubMenu(1), rangeText);
  EXPECT_DEATH(root.getSubMenu(-1), rangeText);
  EXPECT_DEATH(root.getSubMenu(0).getSubMenu(0), rangeText);
  EXPECT_DEATH(root.getSubMenu(0).getNumberOfSubMenu(), "gui/kolva_menu.*isMenu\\(\\)");
}

}  // namespace
