#include "XmlReader.h"

#include <tinyxml.h>

#include <fstream>
#include <sstream>

namespace fwloadsvc {

std::string XElement::Attribute(const std::string& name, const std::string& defaultValue) const
{
    auto found = attributes.find(name);
    return found == attributes.end() ? defaultValue : found->second;
}

std::string XElement::Attribute(const std::string& name, const char* defaultValue) const
{
    return Attribute(name, std::string(defaultValue));
}

int XElement::IntAttribute(const std::string& name, int defaultValue) const
{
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
    if (value == "true" || value == "True")
        return true;
    if (value == "false" || value == "False")
        return false;
    return defaultValue;
}

std::vector<std::shared_ptr<XElement>> XElement::Children(const std::string& name) const
{
    std::vector<std::shared_ptr<XElement>> named;
    for (const auto& child : children) {
        if (child->name == name)
            named.push_back(child);
    }
    return named;
}

std::shared_ptr<XElement> LoadXmlFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open())
        throw xml_error("Can't open file : " + path);
    std::stringstream content;
    content << file.rdbuf();
    return ParseXml(content.str());
}

std::shared_ptr<XElement> ParseXml(const std::string& text)
{
    TiXmlDocument document;
    // Errors are deliberately not consulted: what TinyXML linked in before it stopped is used.
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr)
        throw xml_error("No root element.");
    return BuildElement(nullptr, root);
}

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
