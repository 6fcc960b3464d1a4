// The configuration tree: a node with a name, text attributes (sorted by
// name) and ordered children, read from and written to XML.
//
// Nodes are held by shared pointers (StringTree::Ptr); a node owns its
// children, and its parent pointer is a plain back link that never owns.
// A tree has no lock: build it on one thread, then any number of threads
// may read it as long as nobody changes it.
//
// Reading XML applies the configuration macros:
//   <alias key="k" value="v"/>   later attribute values of the enclosing
//                                element's remaining children (and their
//                                descendants) have "$(k)" replaced by v; the
//                                alias element itself stays in the tree;
//   <template name="t"><e .../></template>
//                                remembers e under t for the same scope; adds
//                                nothing to the tree;
//   <call template="t"/>         adds a copy of e, read with the aliases and
//                                templates known at the call.
// The aliases "KolvaUserDirectory", "CurrentApplicationFile" and
// "CurrentWorkingDirectory" are predefined with the special folders.
#ifndef KOLVA_KERNEL_CORE_STRINGTREE_H
#define KOLVA_KERNEL_CORE_STRINGTREE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TiXmlElement;

namespace KolvaCpp {

class StringTree {
 public:
  using Ptr = std::shared_ptr<StringTree>;

  // An empty node. parent is recorded as the back link only; the node is not
  // added to the parent's children (use addChild for that).
  explicit StringTree(const std::string& name = std::string(), StringTree* parent = nullptr);
  virtual ~StringTree();

  StringTree(const StringTree&) = delete;
  StringTree& operator=(const StringTree&) = delete;

  std::string getName() const { return name; }

  // The attribute's value (possibly empty), or defaultValue when the node
  // has no such attribute.
  std::string readString(const std::string& key, const std::string& defaultValue) const;

  // The child at index (0-based), or an empty pointer outside the range.
  Ptr getChild(int index) const;
  int getNumberOfChildren() const { return static_cast<int>(children.size()); }

  // The first child whose name equals name exactly, or an empty pointer.
  Ptr findChild(const std::string& name) const;

  // The children called name (every child for an empty name), in order;
  // with recursive, every such node at any depth in depth-first pre-order
  // (a node before its descendants, siblings in order).
  std::vector<Ptr> findChildren(const std::string& name, bool recursive) const;

  // Sets child's parent to this node and appends it.
  void addChild(const Ptr& child);

  // Sets every attribute of other on this node; existing keys take other's
  // value, keys other lacks stay. Children are not touched.
  void copyAttributes(const Ptr& other);

  // A new tree read from XML text, macros applied, or an empty pointer when
  // the text is not well-formed XML ("Failed of open_xml ErrorRow(%d)
  // ErrorCol(%d) ErrorDesc(%s)", STRINGTREE, ERROR), has no root element,
  // or nests elements deeper than kMaxDepth.
  // Macro faults are refused with one ERROR line each, never expanded: a
  // call of a template from inside its own expansion (directly or through
  // other templates), expansion beyond kMaxDepth levels, and more than
  // kMaxTemplateNodes nodes made by calls. Other malformed macros (alias
  // without key or value, template without name or content, call of an
  // unknown template) are ignored silently. A document whose tree would hold
  // more text than expansionBound(text.size()) (textSize: aliases chained to
  // double at every step, templates called over and over) is refused whole,
  // with one ERROR line, before the text is made.
  static Ptr fromXml(const std::string& text);

  // The most text (textSize) a tree read from inputBytes bytes of XML may
  // hold: kMaxExpansionFactor times the input plus kMaxExpansionBytes.
  static int64_t expansionBound(size_t inputBytes);

  // The bytes of the element names, attribute names and attribute values of
  // every node of the tree.
  static int64_t textSize(const Ptr& tree);

  // The XML text of the tree: declaration version "1.0", elements with their
  // attributes sorted by name, one tab per level of indent, "\n" line ends.
  static std::string toXml(const Ptr& tree);

  // The deepest element nesting the reader accepts, and the most nodes that
  // template calls may add in one read.
  static const int kMaxDepth = 256;
  static const int kMaxTemplateNodes = 100000;
  static constexpr int kMaxExpansionFactor = 16;
  static constexpr int kMaxExpansionBytes = 1 << 20;

  std::string name;                               // the element name
  StringTree* parent = nullptr;                   // back link, never owning
  std::map<std::string, std::string> attributes;  // sorted by name, unique
  std::vector<Ptr> children;                      // in insertion order

 private:
  struct ReadContext;
  using Aliases = std::map<std::string, std::string>;
  using Templates = std::map<std::string, const TiXmlElement*>;

  static void fromXmlElement(const TiXmlElement* element, StringTree* node, Templates templates, Aliases aliases,
                             ReadContext& context, int depth);
  static void toXmlElement(const StringTree* node, TiXmlElement* element);
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_STRINGTREE_H
