#include "XmlNesting.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fwloadsvc {

namespace {

// TinyXML's reading of a text, step by step as its parser takes it, keeping only the names of the
// open elements and the attribute names of the element being read. Every step returns where
// TinyXML goes on, or null where it gives up (after which it reads nothing more). A different
// reading in any step could hide elements or attributes from the counts, so each one keeps
// TinyXML's quirks: multi-byte characters stepped over whole in UTF-8 mode, numeric
// entities that run to the next ';', declarations that end at the first '>'.
class NestingWalk {
public:
    NestingWalk(const char* text, std::size_t depthLimit, std::size_t attributeLimit)
        : depthLimit(depthLimit), attributeLimit(attributeLimit)
    {
        walk(text);
    }

    ElementMeasure measure;

private:
    enum class Node { Declaration, Comment, CData, Unknown, Element };

    void walk(const char* p)
    {
        if (!*p)
            return;
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        encodingKnown = utf8 = u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF;
        for (p = skipWhiteSpace(p); p && *p; p = skipWhiteSpace(p)) {
            if (!open.empty()) {
                p = content(p);
                continue;
            }
            if (*p != '<')
                return;
            std::string encoding;
            const Node node = identify(p);
            p = parse(node, p, &encoding);
            // The first declaration at the top decides the encoding of the rest.
            if (!encodingKnown && node == Node::Declaration) {
                encodingKnown = true;
                utf8 = encoding.empty() || startsWith(encoding.c_str(), "UTF-8", true) ||
                       startsWith(encoding.c_str(), "UTF8", true);
            }
        }
    }

    // One step inside the open element's content: text, its end tag, or a child node.
    const char* content(const char* p)
    {
        if (*p != '<') {
            p = readText(p, "<", true, nullptr);
            return p && *p ? p - 1 : nullptr;
        }
        if (startsWith(p, "</", false)) {
            const std::string endTag = "</" + open.back();
            if (!startsWith(p, endTag.c_str(), false))
                return nullptr;
            p = skipWhiteSpace(p + endTag.size());
            if (!p || *p != '>')
                return nullptr;
            open.pop_back();
            return p + 1;
        }
        return parse(identify(p), p, nullptr);
    }

    Node identify(const char* p) const
    {
        if (startsWith(p, "<?xml", true))
            return Node::Declaration;
        if (startsWith(p, "<!--", false))
            return Node::Comment;
        if (startsWith(p, "<![CDATA[", false))
            return Node::CData;
        if (startsWith(p, "<!", false))
            return Node::Unknown;
        if (isAlpha(p[1]) || p[1] == '_')
            return Node::Element;
        return Node::Unknown;
    }

    const char* parse(Node node, const char* p, std::string* encoding)
    {
        switch (node) {
        case Node::Declaration:
            return declaration(p + 5, encoding);
        case Node::Comment:
            return skipPast(p + 4, "-->");
        case Node::CData:
            p = skipPast(p + 9, "]]>");
            return p && *p ? p : nullptr;
        case Node::Unknown:
            p = std::strchr(p, '>');
            return p ? p + 1 : nullptr;
        case Node::Element:
            return element(p);
        }
        return nullptr;
    }

    // A start tag; an element with content stays open.
    const char* element(const char* p)
    {
        measure.depth = std::max(measure.depth, open.size() + 1);
        if (measure.depth > depthLimit)
            return nullptr;
        const char* nameStart = skipWhiteSpace(p + 1);
        p = readName(nameStart);
        if (!p || !*p)
            return nullptr;
        std::string name(nameStart, p);
        std::set<std::string> attributes;
        for (;;) {
            p = skipWhiteSpace(p);
            if (!p || !*p)
                return nullptr;
            if (*p == '/')
                return p[1] == '>' ? p + 2 : nullptr;
            if (*p == '>') {
                open.push_back(std::move(name));
                return p + 1;
            }
            std::string attributeName;
            p = attribute(p, &attributeName, nullptr);
            if (!p || !*p || !attributes.insert(attributeName).second)
                return nullptr;  // TinyXML refuses a repeated attribute
            measure.attributes = std::max(measure.attributes, attributes.size());
            if (measure.attributes > attributeLimit)
                return nullptr;
        }
    }

    const char* declaration(const char* p, std::string* encoding)
    {
        while (p && *p) {
            if (*p == '>')
                return p + 1;
            p = skipWhiteSpace(p);
            if (startsWith(p, "version", true) || startsWith(p, "standalone", true)) {
                p = attribute(p, nullptr, nullptr);
            } else if (startsWith(p, "encoding", true)) {
                std::string value;
                p = attribute(p, nullptr, &value);
                if (encoding)
                    *encoding = value;
            } else {
                while (p && *p && *p != '>' && !isWhiteSpace(*p))
                    ++p;
            }
        }
        return nullptr;
    }

    const char* attribute(const char* p, std::string* name, std::string* value)
    {
        p = skipWhiteSpace(p);
        const char* start = p;
        p = readName(p);
        if (!p || !*p)
            return nullptr;
        if (name)
            name->assign(start, p);
        p = skipWhiteSpace(p);
        if (!p || *p != '=')
            return nullptr;
        p = skipWhiteSpace(p + 1);
        if (!p)
            return nullptr;
        if (*p == '"')
            return readText(p + 1, "\"", false, value);
        if (*p == '\'')
            return readText(p + 1, "'", false, value);
        for (; *p && !isWhiteSpace(*p) && *p != '/' && *p != '>'; ++p) {
            if (*p == '"' || *p == '\'')
                return nullptr;
            if (value)
                *value += *p;
        }
        return p;
    }

    // Text up to and past `end`, with entities and, in UTF-8 mode, multi-byte characters taken
    // whole; null when the text ends first or right behind `end`.
    const char* readText(const char* p, const char* end, bool trimmed, std::string* value)
    {
        if (trimmed)
            p = skipWhiteSpace(p);
        while (p && *p && !startsWith(p, end, false)) {
            if (trimmed && isWhiteSpace(*p))
                ++p;
            else
                p = character(p, value);
        }
        if (p && *p)
            p += std::strlen(end);
        return p && *p ? p : nullptr;
    }

    const char* character(const char* p, std::string* value) const
    {
        const int length = utf8 ? TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)] : 1;
        if (length == 0)
            return nullptr;
        if (length > 1)
            return p + length;  // may step over the terminator: the padding catches it
        if (*p == '&')
            return entity(p, value);
        if (value)
            *value += *p;
        return p + 1;
    }

    const char* entity(const char* p, std::string* value) const
    {
        if (p[1] == '#' && p[2]) {
            const bool hex = p[2] == 'x';
            if (hex && !p[3])
                return nullptr;
            const char* semicolon = std::strchr(p + (hex ? 3 : 2), ';');
            if (!semicolon)
                return nullptr;
            unsigned long code = 0, weight = 1;
            for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q, weight *= hex ? 16 : 10) {
                const int digit = digitValue(*q, hex);
                if (digit < 0)
                    return nullptr;
                code += weight * static_cast<unsigned long>(digit);
            }
            if (value)
                *value += static_cast<char>(code);
            return semicolon + 1;
        }
        static const char* const named[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
        static const char replacement[] = {'&', '<', '>', '"', '\''};
        for (std::size_t i = 0; i < 5; ++i) {
            if (std::strncmp(named[i], p, std::strlen(named[i])) == 0) {
                if (value)
                    *value += replacement[i];
                return p + std::strlen(named[i]);
            }
        }
        if (value)
            *value += '&';
        return p + 1;
    }

    static int digitValue(char c, bool hex)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (hex && c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Comments and CDATA sections: byte by byte up to `end`, then past it.
    static const char* skipPast(const char* p, const char* end)
    {
        const char* found = std::strstr(p, end);
        return found ? found + std::strlen(end) : p + std::strlen(p);
    }

    const char* skipWhiteSpace(const char* p) const
    {
        if (!p || !*p)
            return nullptr;
        for (;;) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            // UTF-8 mode steps over byte order marks and the two non-characters like blanks.
            if (utf8 && u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF))))
                p += 3;
            else if (*p && isWhiteSpace(*p))
                ++p;
            else
                return p;
        }
    }

    // The end of the name at p, or null when no name starts there.
    static const char* readName(const char* p)
    {
        if (!p || (!isAlpha(*p) && *p != '_'))
            return nullptr;
        while (isAlphaNumeric(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':')
            ++p;
        return p;
    }

    static bool startsWith(const char* p, const char* tag, bool ignoreCase)
    {
        if (!p || !*p)
            return false;
        for (; *tag; ++p, ++tag) {
            if (!*p)
                return false;
            const bool same = ignoreCase ? lower(*p) == lower(*tag) : *p == *tag;
            if (!same)
                return false;
        }
        return true;
    }

    static int lower(char c) { return c >= 0 ? std::tolower(c) : c; }

    static bool isWhiteSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }
    static bool isAlpha(char c)
    {
        const auto b = static_cast<unsigned char>(c);
        return b >= 127 || std::isalpha(b);
    }
    static bool isAlphaNumeric(char c)
    {
        const auto b = static_cast<unsigned char>(c);
        return b >= 127 || std::isalnum(b);
    }

    const std::size_t depthLimit;
    const std::size_t attributeLimit;
    bool encodingKnown = false;
    bool utf8 = false;
    std::vector<std::string> open;  // names of the elements whose content is being read
};

}  // namespace

ElementMeasure MeasureElements(const char* text, std::size_t depthLimit, std::size_t attributeLimit)
{
    return NestingWalk(text, depthLimit, attributeLimit).measure;
}

}  // namespace fwloadsvc
