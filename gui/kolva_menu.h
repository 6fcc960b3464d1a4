// The menu tree a window publishes: MenuCommand (one command with its title,
// flags and shortcut) and MenuItem (a node of the tree: a submenu, a command
// or a separator).
//
// A window's menu bar is the children of the root submenu answered by
// Window::getMenu; every top-level child is itself a submenu. The window
// peer builds the toolkit's menu bar and command table from the tree.
//
// Ownership: a MenuItem owns its children by value; copies are deep.
// Threading: plain values, used on the message thread.
#ifndef KOLVA_GUI_MENU_H
#define KOLVA_GUI_MENU_H

#include <string>
#include <vector>

#include "gui/kolva_keys.h"
#include "kolvaio/kolva_foundation.h"

// An assertion of the GUI layer that names its source as given (for example
// "gui/kolva_menu") instead of the compiler's path. A failure calls the
// fatal-error hook (KolvaRaiseErrorHook) with the source, the line and the
// expression text; in the programs that logs under "APPL" and ends the
// process.
#define KOLVA_GUI_ASSERT(source, expr) ((expr) ? (void)0 : KolvaAssertFailed((source), __LINE__, #expr))

namespace KolvaCpp {

class MenuCommand {
 public:
  // key and modifiers 0.
  MenuCommand(int id_ = 0, const std::string& title_ = std::string(), bool enabled_ = false,
              bool checked_ = false)
      : id(id_), title(title_), enabled(enabled_), checked(checked_) {}

  // Stores the shortcut (a key code of kolva_keys.h or a character code, and
  // MODIFIER_ flags) only when the command is valid; an invalid command
  // keeps key and modifiers 0. Answers the command itself.
  MenuCommand& setShortcut(int key_, int modifiers_) {
    if (isValid()) {
      key = key_;
      modifiers = modifiers_;
    }
    return *this;
  }

  // True when id is 1 or more and the title is not empty.
  bool isValid() const { return id >= 1 && !title.empty(); }

  int id = 0;         // 1 or more for a command
  std::string title;  // shown in the menu
  bool enabled = false;
  bool checked = false;
  int key = 0;        // shortcut key code, 0 for none
  int modifiers = 0;  // shortcut modifier flags
};

class MenuItem {
 public:
  enum { SEPARATOR = -1, SUBMENU = 0 };

  // A submenu node: id 0, the title, both flags false, no shortcut, no
  // children.
  explicit MenuItem(const std::string& title_ = std::string()) : title(title_) {}

  // Appends a child carrying the command's six fields and no children, only
  // when the command is valid; otherwise nothing.
  void addCommand(const MenuCommand& command) {
    if (!command.isValid()) return;
    MenuItem child(command.title);
    child.id = command.id;
    child.enabled = command.enabled;
    child.checked = command.checked;
    child.key = command.key;
    child.modifiers = command.modifiers;
    children.push_back(child);
  }

  // Appends a child with id -1, an empty title and every other field 0.
  void addSeparator() {
    MenuItem child;
    child.id = SEPARATOR;
    children.push_back(child);
  }

  bool isMenu() const { return id == SUBMENU; }
  bool isCommand() const { return id >= 1; }

  // The number of children; asserts that this node is a submenu.
  int getNumberOfSubMenu() const {
    KOLVA_GUI_ASSERT("gui/kolva_menu", isMenu());
    return int(children.size());
  }

  // The child at subMenuIndex; asserts that this node is a submenu and that
  // the index is in range.
  // The expression texts below are the assertions' messages: kept as written.
  // clang-format off
  const MenuItem& getSubMenu(int subMenuIndex) const {
    KOLVA_GUI_ASSERT("gui/kolva_menu", isMenu() && subMenuIndex>=0 && subMenuIndex<getNumberOfSubMenu());
    return children[size_t(subMenuIndex)];
  }
  MenuItem& getSubMenu(int subMenuIndex) {
    KOLVA_GUI_ASSERT("gui/kolva_menu", isMenu() && subMenuIndex>=0 && subMenuIndex<getNumberOfSubMenu());
    return children[size_t(subMenuIndex)];
  }
  // clang-format on

  int id = SUBMENU;  // 0 submenu, 1 or more command, -1 separator
  std::string title;
  bool enabled = false;
  bool checked = false;
  int key = 0;
  int modifiers = 0;
  std::vector<MenuItem> children;
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_MENU_H
