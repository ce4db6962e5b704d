// The service's XML files read whole into a tree of elements that keep only names, attributes and
// text. The parsing is TinyXML's; parse errors are not reported, the tree holds what was read.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TiXmlNode;

namespace fwloadsvc {

struct XElement {
    std::string name;
    std::string text;  // the last text child
    std::map<std::string, std::string> attributes;
    std::vector<std::shared_ptr<XElement>> children;

    // A present attribute with an empty value gives "", not the default.
    std::string Attribute(const std::string& name, const std::string& defaultValue) const;
    std::string Attribute(const std::string& name, const char* defaultValue) const;
    // Read as std::stoi reads base 10; empty, unreadable or out of range gives the default.
    int IntAttribute(const std::string& name, int defaultValue) const;
    // Only "true"/"True" and "false"/"False" count; anything else gives the default.
    bool BoolAttribute(const std::string& name, bool defaultValue) const;
    // The direct children of that name, shared, in document order.
    std::vector<std::shared_ptr<XElement>> Children(const std::string& name) const;
};

class xml_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deeper nesting is refused before parsing: TinyXML, the tree and its release all recurse per
// level. A service file needs two levels; this leaves a wide margin below any thread's stack.
constexpr std::size_t maximumNesting = 256;
// More attributes on one element are refused before parsing too: TinyXML's time for an element
// grows with the square of its attributes. A service file needs five on an element.
constexpr std::size_t maximumAttributes = 256;

std::shared_ptr<XElement> LoadXmlFile(const std::string& path);
// The text up to its first zero byte, as TinyXML reads text; throws xml_error for a text without
// a root element, nested deeper than maximumNesting or with an element that has more than
// maximumAttributes attributes.
std::shared_ptr<XElement> ParseXml(const std::string& text);
// The two halves of ParseXml. TinyXML reads a zero-terminated text and steps over a multi-byte
// character whole, also one that the terminator cuts short, landing up to three bytes behind it:
// it gets the text up to its first zero byte with three more zero bytes behind the terminator.
std::string TinyXmlText(const std::string& text);
// Parses a text made by TinyXmlText, wherever its bytes lie.
std::shared_ptr<XElement> ParseTinyXmlText(const char* text);
// Builds the element of `node` with its subtree and appends it to `parent` (when given); a text
// node sets the parent's text; null for every node that is not an element.
std::shared_ptr<XElement> BuildElement(XElement* parent, const TiXmlNode* node);

}  // namespace fwloadsvc
