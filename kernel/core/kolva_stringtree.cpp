#include "kernel/core/kolva_stringtree.h"

#include <tinyxml.h>

#include <algorithm>
#include <vector>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// An upper bound of the element nesting of an XML text, found with the same
// tokenising as the XML parser but without recursion, so that a deeply
// nested text is refused before the (recursive) parser sees it. Every tag
// is counted as opening unless it closes or is self-closing; a markup
// construct that is not an element ends at its first '>' (earlier than the
// parser may end it, which can only make the bound larger).
constexpr size_t kParsePadding = 64;

int nestingBound(const std::string& s) {
  const size_t n = s.size();
  int depth = 0, deepest = 0;
  size_t i = 0;
  auto skipPast = [&](const char* end, size_t from) {
    size_t at = s.find(end, from);
    return at == std::string::npos ? n : at + std::char_traits<char>::length(end);
  };
  while (i < n) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      i = skipPast("-->", i + 4);
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i = skipPast("]]>", i + 9);
    } else if (s.compare(i, 2, "<!") == 0 || s.compare(i, 2, "<?") == 0) {
      i = skipPast(">", i + 2);
    } else {
      bool closing = i + 1 < n && s[i + 1] == '/';
      size_t j = i + 1;
      char quote = 0;
      for (; j < n; ++j) {
        char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      bool selfClosing = !closing && j < n && s[j - 1] == '/';
      if (closing) {
        if (depth > 0) --depth;
      } else if (!selfClosing) {
        deepest = std::max(deepest, ++depth);
      }
      i = j + 1;
    }
  }
  return deepest;
}

std::string attributeOf(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

// State shared by one whole read: the template elements being expanded (the
// chain of calls now under way), the number of nodes calls have made, and
// the bytes of text (element names, attribute names and values) the tree
// may still take before the read is refused.
struct StringTree::ReadContext {
  std::vector<const TiXmlElement*> expanding;
  int templateNodes = 0;
  int64_t budget = 0;
  bool refused = false;

  // Takes n bytes of the budget; false (the read refused, logged once)
  // when they do not fit.
  bool take(int64_t n) {
    if (refused) return false;
    if (n <= budget) {
      budget -= n;
      return true;
    }
    refused = true;
    return false;
  }
};

int64_t StringTree::expansionBound(size_t inputBytes) {
  return static_cast<int64_t>(inputBytes) * kMaxExpansionFactor + kMaxExpansionBytes;
}

int64_t StringTree::textSize(const Ptr& tree) {
  int64_t total = 0;
  if (!tree) return total;
  std::vector<const StringTree*> stack{tree.get()};
  while (!stack.empty()) {
    const StringTree* node = stack.back();
    stack.pop_back();
    total += static_cast<int64_t>(node->name.size());
    for (const auto& attribute : node->attributes)
      total += static_cast<int64_t>(attribute.first.size() + attribute.second.size());
    for (const Ptr& child : node->children) stack.push_back(child.get());
  }
  return total;
}

StringTree::StringTree(const std::string& nodeName, StringTree* parentNode) : name(nodeName), parent(parentNode) {}

StringTree::~StringTree() = default;

std::string StringTree::readString(const std::string& key, const std::string& defaultValue) const {
  auto it = attributes.find(key);
  return it == attributes.end() ? defaultValue : it->second;
}

StringTree::Ptr StringTree::getChild(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= children.size()) return Ptr();
  return children[static_cast<size_t>(index)];
}

StringTree::Ptr StringTree::findChild(const std::string& childName) const {
  for (const Ptr& child : children) {
    if (child->name == childName) return child;
  }
  return Ptr();
}

std::vector<StringTree::Ptr> StringTree::findChildren(const std::string& childName, bool recursive) const {
  std::vector<Ptr> found;
  // Depth-first pre-order with an explicit stack, so no tree is too deep.
  std::vector<std::pair<const StringTree*, size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.second >= top.first->children.size()) {
      stack.pop_back();
      continue;
    }
    const Ptr& child = top.first->children[top.second++];
    if (childName.empty() || child->name == childName) found.push_back(child);
    if (recursive) stack.push_back({child.get(), 0});
  }
  return found;
}

void StringTree::addChild(const Ptr& child) {
  child->parent = this;
  children.push_back(child);
}

void StringTree::copyAttributes(const Ptr& other) {
  if (!other) return;
  for (const auto& attribute : other->attributes) attributes[attribute.first] = attribute.second;
}

StringTree::Ptr StringTree::fromXml(const std::string& text) {
  if (nestingBound(text) > kMaxDepth) {
    KOLVA_LOG("STRINGTREE", "ERROR", "XML elements nested deeper than %d levels, document refused", kMaxDepth);
    return Ptr();
  }
  // TinyXML steps over a whole UTF-8 sequence at a time, so a lead byte just
  // before the terminator takes it up to 3 bytes past the end of the text.
  // Zero padding keeps every such step inside the buffer, where it stops.
  std::vector<char> padded(text.begin(), text.end());
  padded.resize(text.size() + kParsePadding, '\0');
  TiXmlDocument document;
  document.Parse(padded.data());
  if (document.Error()) {
    KOLVA_LOG("STRINGTREE", "ERROR", "Failed of open_xml ErrorRow(%d) ErrorCol(%d) ErrorDesc(%s)",
              document.ErrorRow(), document.ErrorCol(), document.ErrorDesc());
    return Ptr();
  }
  const TiXmlElement* rootElement = document.RootElement();
  if (!rootElement) {
    KOLVA_LOG("STRINGTREE", "ERROR", "XML document has no root element");
    return Ptr();
  }

  Ptr tree = std::make_shared<StringTree>();
  Aliases aliases;
  aliases["KolvaUserDirectory"] = Path::getSpecialPath(Path::KolvaUserDirectory).toString();
  aliases["CurrentApplicationFile"] = Path::getSpecialPath(Path::CurrentApplicationFile).toString();
  aliases["CurrentWorkingDirectory"] = Path::getSpecialPath(Path::CurrentWorkingDirectory).toString();
  ReadContext context;
  context.budget = expansionBound(text.size());
  fromXmlElement(rootElement, tree.get(), Templates(), aliases, context, 0);
  if (context.refused) {
    KOLVA_LOG("STRINGTREE", "ERROR",
              "aliases and templates expand to more than %lld bytes (%d times the %lld bytes of the document plus "
              "%d), document refused",
              static_cast<long long>(expansionBound(text.size())), kMaxExpansionFactor,
              static_cast<long long>(text.size()), kMaxExpansionBytes);
    return Ptr();
  }
  return tree;
}

namespace {

// Occurrences of pattern in text.
int64_t occurrences(const std::string& text, const std::string& pattern) {
  int64_t n = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + pattern.size())) ++n;
  return n;
}

}  // namespace

void StringTree::fromXmlElement(const TiXmlElement* element, StringTree* node, Templates templates,
                                Aliases aliases, ReadContext& context, int depth) {
  node->name = element->Value() ? element->Value() : "";
  if (!context.take(static_cast<int64_t>(node->name.size()))) return;

  for (const TiXmlAttribute* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next()) {
    std::string value = attribute->Value() ? attribute->Value() : "";
    std::string key = attribute->Name() ? attribute->Name() : "";
    if (value.find('$') != std::string::npos) {
      // Each replacement's size is known before it is made: a value that
      // would outgrow what is left of the budget refuses the read.
      const int64_t room = context.budget - static_cast<int64_t>(key.size());
      for (const auto& alias : aliases) {
        const std::string reference = "$(" + alias.first + ")";
        const int64_t n = occurrences(value, reference);
        if (n == 0) continue;
        const int64_t grows = static_cast<int64_t>(alias.second.size()) - static_cast<int64_t>(reference.size());
        if (grows > 0 && n > (room - static_cast<int64_t>(value.size())) / grows) {
          context.refused = true;
          return;
        }
        value = Utils::replaceAll(value, reference, alias.second);
      }
    }
    if (!context.take(static_cast<int64_t>(key.size() + value.size()))) return;
    node->attributes[key] = value;
  }

  for (const TiXmlNode* childNode = element->FirstChild(); childNode; childNode = childNode->NextSibling()) {
    if (context.refused) return;
    const TiXmlElement* child = childNode->ToElement();
    if (!child) continue;  // comments, text, declarations
    std::string childName = child->Value() ? child->Value() : "";

    if (childName == "alias") {
      std::string key = attributeOf(child, "key"), value = attributeOf(child, "value");
      if (!key.empty() && !value.empty()) aliases[key] = value;
      // and it stays in the tree as an ordinary child, below
    } else if (childName == "template") {
      std::string templateName = attributeOf(child, "name");
      const TiXmlElement* content = child->FirstChildElement();
      if (!templateName.empty() && content) templates[templateName] = content;
      continue;
    } else if (childName == "call") {
      std::string templateName = attributeOf(child, "template");
      auto found = templateName.empty() ? templates.end() : templates.find(templateName);
      if (found == templates.end()) continue;
      const TiXmlElement* content = found->second;
      if (std::find(context.expanding.begin(), context.expanding.end(), content) != context.expanding.end()) {
        KOLVA_LOG("STRINGTREE", "ERROR", "Template %s calls itself, call ignored", templateName.c_str());
        continue;
      }
      if (depth + 1 >= kMaxDepth) {
        KOLVA_LOG("STRINGTREE", "ERROR", "Template %s expands deeper than %d levels, call ignored",
                  templateName.c_str(), kMaxDepth);
        continue;
      }
      if (context.templateNodes >= kMaxTemplateNodes) {
        KOLVA_LOG("STRINGTREE", "ERROR", "Templates expand to more than %d nodes, call of %s ignored",
                  kMaxTemplateNodes, templateName.c_str());
        continue;
      }
      ++context.templateNodes;
      context.expanding.push_back(content);
      Ptr expanded = std::make_shared<StringTree>();
      fromXmlElement(content, expanded.get(), templates, aliases, context, depth + 1);
      context.expanding.pop_back();
      node->addChild(expanded);
      continue;
    }

    if (depth + 1 >= kMaxDepth) {
      KOLVA_LOG("STRINGTREE", "ERROR", "Element %s nested deeper than %d levels, ignored", childName.c_str(),
                kMaxDepth);
      continue;
    }
    if (!context.expanding.empty()) {
      if (context.templateNodes >= kMaxTemplateNodes) {
        KOLVA_LOG("STRINGTREE", "ERROR", "Templates expand to more than %d nodes, element %s ignored",
                  kMaxTemplateNodes, childName.c_str());
        continue;
      }
      ++context.templateNodes;
    }
    Ptr childTree = std::make_shared<StringTree>();
    fromXmlElement(child, childTree.get(), templates, aliases, context, depth + 1);
    node->addChild(childTree);
  }
}

std::string StringTree::toXml(const Ptr& tree) {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  TiXmlElement* rootElement = new TiXmlElement(tree ? tree->name.c_str() : "");
  document.LinkEndChild(rootElement);
  if (tree) toXmlElement(tree.get(), rootElement);
  TiXmlPrinter printer;
  printer.SetIndent("\t");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

void StringTree::toXmlElement(const StringTree* node, TiXmlElement* element) {
  element->SetValue(node->name.c_str());
  for (const auto& attribute : node->attributes) element->SetAttribute(attribute.first, attribute.second);
  for (const Ptr& child : node->children) {
    TiXmlElement* childElement = new TiXmlElement(child->name.c_str());
    element->LinkEndChild(childElement);
    toXmlElement(child.get(), childElement);
  }
}

}  // namespace KolvaCpp
