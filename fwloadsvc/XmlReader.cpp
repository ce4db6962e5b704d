/*
 * Turns a file or text into a tree of XElement nodes. LoadXmlFile reads a regular file, ParseXml
 * pads the text with zero bytes, and ParseTinyXmlText first measures nesting and attribute counts
 * to refuse oversized texts before TinyXML parses. BuildElement then copies the root element
 * recursively, and the attribute accessors fall back to defaults for missing or unparsable values.
 */
#include "XmlReader.h"

#include "RegularFile.h"
#include "XmlNesting.h"

#include <tinyxml.h>

#include <optional>

namespace fwloadsvc {

std::string XElement::Attribute(const std::string& name, const std::string& defaultValue) const
{
    // An attribute that is present but empty returns the empty string, not the default.
    auto found = attributes.find(name);
    return found == attributes.end() ? defaultValue : found->second;
}

std::string XElement::Attribute(const std::string& name, const char* defaultValue) const
{
    return Attribute(name, std::string(defaultValue));
}

int XElement::IntAttribute(const std::string& name, int defaultValue) const
{
    // Base 10 with leading whitespace allowed, stopping at the first non-digit: "12abc" gives 12,
    // "0x1F" gives 0, while "abc" and "99999999999" give the default.
    std::string value = Attribute(name, "");
    if (value.empty())
        return defaultValue;
    try {
        return std::stoi(value, nullptr, 10);
    } catch (const std::invalid_argument&) {
        return defaultValue;
    } catch (const std::out_of_range&) {
        return defaultValue;
    }
}

bool XElement::BoolAttribute(const std::string& name, bool defaultValue) const
{
    std::string value = Attribute(name, "");
    // Only these exact spellings count: "TRUE" or "1" give the default.
    if (value == "true" || value == "True")
        return true;
    if (value == "false" || value == "False")
        return false;
    return defaultValue;
}

std::vector<std::shared_ptr<XElement>> XElement::Children(const std::string& name) const
{
    // Direct children only, in document order; the pointers share the nodes of the tree.
    std::vector<std::shared_ptr<XElement>> named;
    for (const auto& child : children) {
        if (child->name == name)
            named.push_back(child);
    }
    return named;
}

std::shared_ptr<XElement> LoadXmlFile(const std::string& path)
{
    const std::optional<std::string> content = ReadRegularFile(path);
    if (!content)
        throw xml_error("Can't open file : " + path);
    return ParseXml(*content);
}

std::shared_ptr<XElement> ParseXml(const std::string& text)
{
    // The temporary lives until the end of the full expression, so the pointer stays valid for the
    // whole parse.
    return ParseTinyXmlText(TinyXmlText(text).c_str());
}

std::string TinyXmlText(const std::string& text)
{
    // Construction from c_str() stops at the first embedded zero byte, so any text after it is
    // dropped.
    std::string terminated(text.c_str());
    terminated.append(3, '\0');  // with the string's own terminator, four zero bytes
    return terminated;
}

std::shared_ptr<XElement> ParseTinyXmlText(const char* text)
{
    // Refused before TinyXML sees the text, since its parse of such a text is what the measure
    // guards against.
    const ElementMeasure measure = MeasureElements(text, maximumNesting, maximumAttributes);
    if (measure.depth > maximumNesting)
        throw xml_error("Elements are nested deeper than " + std::to_string(maximumNesting) + " levels.");
    if (measure.attributes > maximumAttributes)
        throw xml_error("An element has more than " + std::to_string(maximumAttributes) + " attributes.");

    TiXmlDocument document;
    // Errors are deliberately not consulted: what TinyXML linked in before it stopped is used.
    document.Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr)
        throw xml_error("No root element.");
    return BuildElement(nullptr, root);
}

// Recursion depth is bounded by maximumNesting, checked beforehand. Each text child overwrites the
// last, so <a>x<b/>y</a> leaves text "y". Comments, declarations and other node types are skipped.
std::shared_ptr<XElement> BuildElement(XElement* parent, const TiXmlNode* node)
{
    switch (node->Type()) {
    case TiXmlNode::TINYXML_ELEMENT: {
        auto element = std::make_shared<XElement>();
        element->name = node->Value();
        for (const TiXmlAttribute* attribute = node->ToElement()->FirstAttribute(); attribute;
             attribute = attribute->Next())
            element->attributes[attribute->Name()] = attribute->Value();
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            BuildElement(element.get(), child);
        // Each child joins its parent only after its own subtree is built; the root, with a null
        // parent, is just returned.
        if (parent != nullptr)
            parent->children.push_back(element);
        return element;
    }
    case TiXmlNode::TINYXML_TEXT:
        if (parent != nullptr)
            parent->text = node->Value();
        return nullptr;
    default:
        return nullptr;
    }
}

}  // namespace fwloadsvc
