// The XML reader: which parts of a document reach the tree, and how attributes are read.
#include "XmlNesting.h"
#include "XmlReader.h"
#include "PipeWait.h"
#include "TempFolder.h"
#include "CaseName.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <ostream>
#include <cstring>
#include <random>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwloadsvc {
namespace {

TEST(XmlReaderTest, OnlyTheFirstTopLevelElementIsRead)
{
    // The declaration and comment before the root are absent from the result, and so is the second
    // top-level element after it. Only <first> and its single child come back.
    auto root = ParseXml("<?xml version=\"1.0\"?><!-- note --><first a=\"1\"><c/></first><second/>");
    EXPECT_EQ(root->name, "first");
    EXPECT_EQ(root->Attribute("a", ""), "1");
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0]->name, "c");
}

TEST(XmlReaderTest, LastTextChildWinsAndWhiteSpaceIsCondensed)
{
    // Text appears both before and after <b>, and root->text keeps only the later piece. Runs of
    // white space fold to single spaces, &amp; is decoded, and the trailing comment adds nothing.
    auto root = ParseXml("<a>  first\n piece <b>inner</b>  second   &amp; last  <!-- c --></a>");
    EXPECT_EQ(root->text, "second & last");
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0]->text, "inner");

    // CDATA content is kept as written, with no unescaping.
    EXPECT_EQ(ParseXml("<a><![CDATA[raw <text>]]></a>")->text, "raw <text>");
    // Text made only of white space condenses to an empty string.
    EXPECT_EQ(ParseXml("<a>   </a>")->text, "");
}

TEST(XmlReaderTest, NamesAreCaseSensitive)
{
    // Lookup matches names exactly, so "logging" misses "Logging" and BoolAttribute returns its
    // default of true.
    auto root = ParseXml("<cfg Logging=\"false\"><Type/><type id=\"1\"/><type id=\"2\"><type/></type></cfg>");
    EXPECT_TRUE(root->BoolAttribute("logging", true));
    EXPECT_EQ(root->Attribute("logging", "none"), "none");
    EXPECT_EQ(root->Attribute("Logging", "none"), "false");

    // Children returns only direct children whose name matches exactly, in document order.
    auto types = root->Children("type");
    ASSERT_EQ(types.size(), 2u);  // neither "Type" nor the grandchild
    EXPECT_EQ(types[0]->Attribute("id", ""), "1");
    EXPECT_EQ(types[1]->Attribute("id", ""), "2");
    EXPECT_TRUE(root->Children("device").empty());
}

TEST(XmlReaderTest, ChildrenAreSharedAndOutliveTheRoot)
{
    auto root = ParseXml("<cfg><type name=\"a\"><fw>x</fw></type></cfg>");
    auto types = root->Children("type");
    ASSERT_EQ(types.size(), 1u);
    // The pointer handed out is the same one the parent holds, not a copy.
    EXPECT_EQ(types[0].get(), root->children[0].get());

    // After the root is released, the shared pointer in types still keeps the child and its own
    // children alive.
    root.reset();
    EXPECT_EQ(types[0]->Attribute("name", ""), "a");
    ASSERT_EQ(types[0]->Children("fw").size(), 1u);
    EXPECT_EQ(types[0]->Children("fw")[0]->text, "x");
}

TEST(XmlReaderTest, TextBrokenOffInsideTheRootGivesWhatWasRead)
{
    // The text breaks off inside a third start tag. ASSERT_GE leaves open whether that partial tag
    // produces an element, but the two complete ones must be there.
    auto root = ParseXml("<cfg logging=\"false\"><type name=\"a\"/><type name=\"b\"/><type na");
    EXPECT_EQ(root->name, "cfg");
    EXPECT_FALSE(root->BoolAttribute("logging", true));
    auto types = root->Children("type");
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0]->Attribute("name", ""), "a");
    EXPECT_EQ(types[1]->Attribute("name", ""), "b");
}

TEST(XmlReaderTest, TextWithoutAnElementHasNoRoot)
{
    // None of these inputs contains an element: empty, white space only, a lone declaration, a
    // lone comment, and bare text. Each must throw with the same message.
    for (const char* text : {"", "   \n", "<?xml version=\"1.0\"?>", "<!-- only a comment -->", "plain text"}) {
        SCOPED_TRACE(text);
        try {
            ParseXml(text);
            ADD_FAILURE() << "no exception";
        } catch (const xml_error& e) {
            EXPECT_STREQ(e.what(), "No root element.");
        }
    }
}

// The text of a failing call, or "" when it returns.
std::string xmlFailure(const std::function<void()>& call)
{
    // Only xml_error is caught here; any other exception passes through and fails the test.
    try {
        call();
    } catch (const xml_error& e) {
        return e.what();
    }
    return "";
}

TEST(XmlReaderTest, PathThatIsNotARegularFileCannotBeOpened)
{
    test::TempFolder folder;
    // A directory, a FIFO and a character device all exist on disk, but none of them is a regular
    // file.
    std::filesystem::create_directory(folder.path() + "/folder.xml");
    // Nobody writes to the pipe: opening it to read must not wait for a writer.
    const std::string pipe = folder.path() + "/pipe.xml";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string path : {folder.path() + "/folder.xml", pipe, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // The expected message carries each path exactly as it was passed in.
        const auto cannotOpen = [&] { EXPECT_EQ(xmlFailure([&] { LoadXmlFile(path); }), "Can't open file : " + path); };
        ASSERT_TRUE(test::ReturnsWithoutWaitingOnPipe(pipe, cannotOpen));
    }
}

TEST(XmlReaderTest, FileIsReadWholeOrNamedWhenItCannotBeOpened)
{
    test::TempFolder folder;
    const std::string path = folder.path() + "/config.xml";
    // CRLF line ends and a leading declaration do not get in the way: the root keeps its attribute
    // and its one child.
    folder.write("config.xml", "<?xml version=\"1.0\"?>\r\n<config name=\"Svc\">\r\n  <x/>\r\n</config>\r\n");
    auto root = LoadXmlFile(path);
    EXPECT_EQ(root->Attribute("name", ""), "Svc");
    EXPECT_EQ(root->children.size(), 1u);

    // The doubled slash must appear in the message, so the path is reported as given, with no
    // normalisation.
    const std::string missing = folder.path() + "//data/missing.xml";
    try {
        LoadXmlFile(missing);
        ADD_FAILURE() << "no exception";
    } catch (const xml_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file : " + missing);
    }

    folder.write("empty.xml", "");
    // An empty file also throws xml_error; only the exception type is checked here.
    EXPECT_THROW(LoadXmlFile(folder.path() + "/empty.xml"), xml_error);
}

TEST(XmlReaderTest, TextEndsAtItsFirstZeroByte)
{
    // In UTF-8 mode a lead byte takes the next two bytes with it, the zero among them; what lies
    // behind the zero is not part of the text.
    const std::string text("<?xml version=\"1.0\"?><cfg a=\"1\">x\xE0\0Y<hidden/></cfg>", 48);
    // The explicit length keeps the embedded zero byte and everything after it inside the string.
    ASSERT_EQ(text.size(), 48u);
    auto root = ParseXml(text);
    EXPECT_EQ(root->Attribute("a", ""), "1");
    // The attribute before the zero is read, but <hidden/> after it is not, so the root has no
    // children.
    EXPECT_TRUE(root->children.empty());

    // Here the string has a zero right after <cfg/>, so the second element is never seen. When the
    // zero comes first, nothing is left to parse and there is no root.
    EXPECT_EQ(ParseXml(std::string("<cfg/>\0<other/>", 15))->name, "cfg");
    EXPECT_EQ(xmlFailure([] { ParseXml(std::string("\0<cfg/>", 7)); }), "No root element.");
}

TEST(XmlReaderTest, MultiByteCharacterAtTheEndIsNotReadPast)
{
    // The bytes behind the text's end stay in the string's block when it is shortened: a reader
    // that steps over the cut-off character finds them.
    const std::string prefix = "<?xml version=\"1.0\"?><cfg a=\"1\">some text before the end x\xE0";
    std::string text = prefix + "ZY<hidden/></cfg>";
    text.resize(prefix.size());
    auto root = ParseXml(text);
    EXPECT_EQ(root->Attribute("a", ""), "1");
    EXPECT_TRUE(root->children.empty());
    // The cut-off lead byte stays at the end of the text as it was, neither dropped nor replaced.
    EXPECT_EQ(root->text, "some text before the end x\xE0");

    // Each ending is an incomplete two-, three- or four-byte sequence, and parsing must still
    // return the cfg root.
    for (const char* last : {"\xC3", "\xE0", "\xF0", "\xF0\x9F", "\xF0\x9F\x98"})
        EXPECT_EQ(ParseXml(std::string("<?xml version=\"1.0\"?><cfg>a long enough text ") + last)->name, "cfg");
}

// Bytes that end where an unreadable page begins: a read past their end fails at once, where it
// would otherwise land in memory that is there and show only under a memory checker.
class BeforeAnUnreadablePage {
public:
    explicit BeforeAnUnreadablePage(const std::string& bytes)
    {
        // Two pages are mapped and the second is made inaccessible. The bytes are copied so that
        // they end exactly at the boundary. For example, with 4096-byte pages and 100 bytes, start
        // is mapped + 3996, and mapped + 4096 is the first address that cannot be read.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // More than one page of bytes cannot fit in front of the boundary.
        if (bytes.size() > page)
            throw std::length_error("more bytes than a page");
        void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED || mprotect(static_cast<char*>(pages) + page, page, PROT_NONE) != 0)
            throw std::runtime_error("cannot map the pages");
        mapped = static_cast<char*>(pages);
        size = 2 * page;
        start = mapped + page - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
    }
    // Unmaps both pages. Copying is deleted so that each mapping is unmapped only once.
    ~BeforeAnUnreadablePage() { munmap(mapped, size); }
    BeforeAnUnreadablePage(const BeforeAnUnreadablePage&) = delete;
    BeforeAnUnreadablePage& operator=(const BeforeAnUnreadablePage&) = delete;

    const char* get() const { return start; }

private:
    char* mapped = nullptr;
    std::size_t size = 0;
    char* start = nullptr;
};

struct CutOffCase {
    const char* name;
    const char* end;  // the text's last bytes: a character that wants more
};

// Lets gtest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const CutOffCase& c)
{
    return out << c.name;
}

class TextAtAPageEndDeathTest : public ::testing::TestWithParam<CutOffCase> {};

// The text that TinyXML gets ends with the zero bytes that it may step onto; a multi-byte
// character cut off by the end would otherwise take it into the unreadable page. Run in a child
// process, so that such a read fails this test alone.
TEST_P(TextAtAPageEndDeathTest, ZeroBytesBehindTheTextAreAllThatIsRead)
{
    const std::string text = std::string("<?xml version=\"1.0\"?><cfg a=\"1\">text ") + GetParam().end;
    const std::string tinyXmlText = TinyXmlText(text);
    // The block runs in a child process. Exit code 0 means the root and its attribute were read
    // correctly, and 1 means a wrong tree. A crash from touching the protected page fails this
    // test alone.
    EXPECT_EXIT(
        {
            // The string's terminator is part of what the parser may read.
            const BeforeAnUnreadablePage placed(std::string(tinyXmlText.c_str(), tinyXmlText.size() + 1));
            const auto root = ParseTinyXmlText(placed.get());
            std::exit(root->name == "cfg" && root->Attribute("a", "") == "1" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each row ends the text with a lead byte followed by zero, one or two continuation bytes, so the
// text's end always cuts the character short.
INSTANTIATE_TEST_SUITE_P(CutOffCharacters, TextAtAPageEndDeathTest,
                         ::testing::Values(CutOffCase{"TwoByteLead", "\xC3"},
                                           CutOffCase{"ThreeByteLead", "\xE0"},
                                           CutOffCase{"ThreeByteLeadAndOneMore", "\xE0\xA0"},
                                           CutOffCase{"FourByteLead", "\xF0"},
                                           CutOffCase{"FourByteLeadAndOneMore", "\xF0\x9F"},
                                           CutOffCase{"FourByteLeadAndTwoMore", "\xF0\x9F\x98"}),
                         testsupport::CaseName());

// n elements, each inside the one before.
std::string nested(std::size_t n, const std::string& open = "<a>", const std::string& close = "</a>")
{
    // For example, nested(2) gives <a><a></a></a>. With an empty close, the elements are never
    // closed.
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += open;
    for (std::size_t i = 0; i < n; ++i)
        text += close;
    return text;
}

TEST(XmlReaderTest, NestingUpToTheLimitIsRead)
{
    // This is exactly maximumNesting levels, with the root counted as level one. The loop descends
    // maximumNesting - 1 times to reach the innermost element, which carries x="1" like every
    // other level.
    auto element = ParseXml(nested(maximumNesting, "<a x=\"1\">"));
    for (std::size_t level = 1; level < maximumNesting; ++level) {
        ASSERT_EQ(element->children.size(), 1u) << level;
        element = element->children[0];
    }
    EXPECT_TRUE(element->children.empty());
    EXPECT_EQ(element->Attribute("x", ""), "1");
}

// A text the reader refuses before parsing, in a row named after what makes it too much.
struct RefusedText {
    const char* name;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const RefusedText& c)
{
    return out << c.name;
}

std::string rowName(const ::testing::TestParamInfo<RefusedText>& info)
{
    return info.param.name;
}

class DeepNestingTest : public ::testing::TestWithParam<RefusedText> {};

// One level too deep, and far too deep, however TinyXML would come to read the elements.
TEST_P(DeepNestingTest, IsRefusedBeforeParsing)
{
    // The expected message has 256 written into it, so it has to agree with maximumNesting.
    const std::string refusal = "Elements are nested deeper than 256 levels.";
    EXPECT_EQ(xmlFailure([this] { ParseXml(GetParam().text); }), refusal);
}

std::vector<RefusedText> deepCases()
{
    // Every row reaches at least one level past the limit. Most of them hide that nesting behind
    // text a plain count of '<' and '>' would misread: a quoted '>', CDATA holding an end tag, a
    // comment holding <a>, an entity left open, or a UTF-8 lead byte. The
    // BelowOneSelfClosingElement row inserts <b/> at 3 * maximumNesting, which is just after the
    // last three-character "<a>", so <b/> lies one level deeper than the limit.
    const std::size_t tooDeep = maximumNesting + 1;
    return {
        {"OneLevelTooDeep", nested(tooDeep)},
        {"HundredThousandLevels", nested(100000)},
        {"ThirtyThousandLevelsNeverClosed", nested(30000, "<type name=\"x\">", "")},
        {"BelowOneSelfClosingElement", nested(maximumNesting, "<a>") .insert(maximumNesting * 3, "<b/>")},
        {"BelowARootWithText", "<cfg>text &amp; more" + nested(maximumNesting) + "</cfg>"},
        {"AfterCommentsAndDeclaration", "<?xml version='1.0'?><!-- <a> --><!DOCTYPE x>" + nested(tooDeep, "<a><!--x-->")},
        {"BehindAQuotedGreaterThan", nested(tooDeep, "<a b=\"/>\" c='>'>")},
        {"BehindACDataSection", nested(tooDeep, "<a><![CDATA[</a>]]>")},
        {"BehindANumericEntityRunningPastALessThan", nested(tooDeep, "<a>&#x<b x;")},
        {"InUtf8BehindALeadByteTakingAQuote", "\xEF\xBB\xBF" + nested(tooDeep, "<a b=\"\xE0\">\">")},
        {"InUtf8ByItsDeclarationBehindALeadByteTakingALessThan",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + nested(tooDeep, "<a>\xE0<a\"")},
        {"AsSecondTopLevelElement", "<cfg/>" + nested(tooDeep)},
    };
}

// rowName gives each row the name from its case, so a failure names the kind of text.
INSTANTIATE_TEST_SUITE_P(Texts, DeepNestingTest, ::testing::ValuesIn(deepCases()), rowName);

// An element with n attributes a0="0" a1="1" ..., followed by `rest`.
std::string withAttributes(std::size_t n, const std::string& name = "cfg", const std::string& rest = "/>",
                           const std::string& quote = "\"")
{
    // For example, withAttributes(2) gives <cfg a0="0" a1="1"/>. An empty quote leaves the values
    // unquoted.
    std::string text = "<" + name;
    for (std::size_t i = 0; i < n; ++i)
        text += " a" + std::to_string(i) + "=" + quote + std::to_string(i) + quote;
    return text + rest;
}

TEST(XmlReaderTest, AttributesUpToTheLimitAreReadOnEveryElement)
{
    // The root and both children each carry maximumAttributes attributes, so the limit applies to
    // each element on its own, not to the document's total. Finding a255 shows the last attribute
    // is kept.
    auto root = ParseXml(withAttributes(maximumAttributes, "cfg", ">") + withAttributes(maximumAttributes, "type") +
                         withAttributes(maximumAttributes, "type") + "</cfg>");
    EXPECT_EQ(root->attributes.size(), maximumAttributes);
    EXPECT_EQ(root->Attribute("a255", ""), "255");
    ASSERT_EQ(root->children.size(), 2u);
    EXPECT_EQ(root->children[1]->attributes.size(), maximumAttributes);
}

TEST(XmlReaderTest, OnlyAttributesThatTinyXmlKeepsCount)
{
    // Each text holds more than maximumAttributes attribute-like pieces, all in places TinyXML
    // does not read as attributes of one element, so none may be refused. The places are: a
    // comment, CDATA, plain text (with the '<' cut off), an attribute value, the declaration, and
    // behind a repeated attribute.
    const std::string many = withAttributes(maximumAttributes + 1, "x", "");
    for (const std::string& text : {
             "<cfg><!--" + many + "--></cfg>",
             "<cfg><![CDATA[" + many + "]]></cfg>",
             "<cfg>" + many.substr(1) + "</cfg>",
             "<cfg v='" + many + "'/>",
             "<?xml version=\"1.0\"" + many.substr(2) + "?><cfg/>",
             // TinyXML stops at a repeated attribute and reads nothing behind it.
             "<cfg a=\"1\" a=\"2\"" + many.substr(2) + "/>",
         }) {
        SCOPED_TRACE(text.substr(0, 40));
        // An empty result means ParseXml returned without throwing.
        EXPECT_EQ(xmlFailure([&] { ParseXml(text); }), "");
    }
}

class ManyAttributesTest : public ::testing::TestWithParam<RefusedText> {};

TEST_P(ManyAttributesTest, AreRefusedBeforeParsing)
{
    EXPECT_EQ(xmlFailure([this] { ParseXml(GetParam().text); }), "An element has more than 256 attributes.");
}

std::vector<RefusedText> crowdedCases()
{
    // The rows put one attribute too many on the root, on a child, or on a start tag that is never
    // closed. Others use unquoted or single-quoted values, or put the attributes on a second
    // top-level element that the reader otherwise ignores.
    const std::size_t tooMany = maximumAttributes + 1;
    return {
        {"OneAttributeTooMany", withAttributes(tooMany)},
        {"HundredThousandOnTheRoot", withAttributes(100000)},
        {"OnAChild", "<cfg a=\"1\">" + withAttributes(tooMany, "type") + "</cfg>"},
        {"OnAStartTagNeverClosed", "<cfg>" + withAttributes(tooMany, "type", " ")},
        {"Unquoted", withAttributes(tooMany, "cfg", "/>", "")},
        {"SingleQuoted", withAttributes(tooMany, "cfg", "/>", "'")},
        {"AsSecondTopLevelElement", "<cfg/>" + withAttributes(tooMany)},
    };
}

INSTANTIATE_TEST_SUITE_P(Texts, ManyAttributesTest, ::testing::ValuesIn(crowdedCases()), rowName);

// The deepest element level and the most attributes of one element in a TinyXML tree.
ElementMeasure treeMeasure(const TiXmlNode& node)
{
    // Recurses over element children only, and each element adds one level above its deepest
    // descendant. For example, a document holding <a><b/></a> measures depth 2. attributes is the
    // largest count on any single element, never a sum.
    ElementMeasure measure;
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) {
        const TiXmlElement* element = child->ToElement();
        if (!element)
            continue;
        std::size_t attributes = 0;
        for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
            ++attributes;
        const ElementMeasure below = treeMeasure(*child);
        measure.depth = std::max(measure.depth, 1 + below.depth);
        measure.attributes = std::max({measure.attributes, attributes, below.attributes});
    }
    return measure;
}

// TinyXML keeps every element it began in its tree, with the attributes it read, so the tree shows
// the deepest level its parser reached and the most attributes it compared. Random texts from
// pieces that steer its reading show whether the walk that guards it reads them the same way.
TEST(XmlNestingTest, WalkReachesWhatTinyXmlReaches)
{
    const std::vector<std::string> pieces = {
        "<a", "<b", "<a>", "<b>", ">", "/>", "</a>", "</b>", "</a", " ", "\n", "\t", "x", "=", "\"", "'",
        "a=\"1\"", "b='2'", " c=3", " d = \"4\"", " e='5'/>", " f=\"6\">", "<a a=\"1\" a=\"2\">", "&#x", "&#", "x;", "1;", ";", "#", "&amp;", "&", "<!--", "-->",
        "<![CDATA[", "]]>", "<?xml", "<?XML", " version=\"1.0\"", " encoding=\"UTF-8\"", " encoding='latin1'",
        "encoding=", "?>", "<!", "<!DOCTYPE x>", "<?pi?>", "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xE0", "\xC3", "\xF0",
        "\xC3\xA9", "\x7F", "<\x80", "_", "<_", "-", ":", "\xE0<", "<\xEF\xBB\xBF" "b", "<a b='x'>", "&#60;",
        "<?xml encoding=''?>", "\v"};
    // The fixed seed produces the same 20000 texts on every run, so a failure can be reproduced.
    std::mt19937 random(16);
    for (int round = 0; round < 20000; ++round) {
        // The rounds cycle through three beginnings: a byte order mark, a declaration, or nothing.
        std::string text = round % 3 == 0 ? "\xEF\xBB\xBF" : round % 3 == 1 ? "<?xml version=\"1.0\"?>" : "";
        for (std::size_t n = 1 + random() % 60; n > 0; --n)
            text += pieces[random() % pieces.size()];
        // Four zero bytes end the buffer, as in the limit tests below, so anything stepping past a
        // cut-off character still lands on zeros inside the string.
        text.append(4, '\0');
        TiXmlDocument document;
        document.Parse(text.c_str());
        // A limit of 1000 is above anything 60 pieces can build, so neither count stops early, and
        // both must equal the tree's values exactly.
        const ElementMeasure walked = MeasureElements(text.c_str(), 1000, 1000);
        const ElementMeasure built = treeMeasure(document);
        ASSERT_EQ(walked.depth, built.depth) << testing::PrintToString(text);
        ASSERT_EQ(walked.attributes, built.attributes) << testing::PrintToString(text);
    }
}

TEST(XmlNestingTest, CountsStopAboveTheirLimits)
{
    const std::string deep = nested(10000, "<a b='1' c='2'>") + std::string(4, '\0');
    // Counting stops one past the limit: with a limit of 300, the depth reads 301, which is enough
    // to tell "over" apart from "at".
    EXPECT_EQ(MeasureElements(deep.c_str(), 10000, 10).depth, 10000u);
    EXPECT_EQ(MeasureElements(deep.c_str(), 300, 10).depth, 301u);
    // The result is the largest count on one element, 2, not the total across all 10000 elements.
    EXPECT_EQ(MeasureElements(deep.c_str(), 10000, 10).attributes, 2u);

    const std::string crowded = withAttributes(10000) + std::string(4, '\0');
    EXPECT_EQ(MeasureElements(crowded.c_str(), 10, 10000).attributes, 10000u);
    EXPECT_EQ(MeasureElements(crowded.c_str(), 10, 300).attributes, 301u);
}

TEST(XmlReaderTest, BuildElementAppendsToTheParent)
{
    XElement parent;
    TiXmlDocument document;
    document.Parse("<child k=\"v\">t</child>");
    // BuildElement both appends the new element to the parent and returns it.
    auto built = BuildElement(&parent, document.FirstChildElement());
    ASSERT_EQ(parent.children.size(), 1u);
    EXPECT_EQ(parent.children[0], built);
    EXPECT_EQ(built->text, "t");
    // A text node is not an element, so no element is returned for it.
    EXPECT_EQ(BuildElement(&parent, document.FirstChildElement()->FirstChild()), nullptr);
    EXPECT_EQ(parent.text, "t");  // a text node given directly sets the parent's text
}

TEST(XmlReaderTest, StringAttributeKeepsAnEmptyValue)
{
    // An empty value still counts as present, so the default "Unknown" is not used. Entities in
    // values are decoded.
    auto root = ParseXml("<cfg name=\"\" fw=\"a &lt;b&gt;.img\"/>");
    EXPECT_EQ(root->Attribute("name", "Unknown"), "");
    EXPECT_EQ(root->Attribute("fw", std::string()), "a <b>.img");
    EXPECT_EQ(root->Attribute("missing", "Unknown"), "Unknown");
}

struct AttributeCase {
    const char* xml;  // the attribute as written, or nullptr for none
    int intValue;     // read with the default 77
    bool boolTrue;    // read with the default false
    bool boolFalse;   // read with the default true
};

std::ostream& operator<<(std::ostream& out, const AttributeCase& c)
{
    return out << (c.xml ? c.xml : "(missing)");
}

class AttributeReadingTest : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeReadingTest, IntAndBoolWithTheirDefaults)
{
    const AttributeCase& c = GetParam();
    std::string xml = "<cfg";
    // With no xml given, the attribute is left out entirely, which is different from an empty
    // value.
    if (c.xml)
        xml += std::string(" v=\"") + c.xml + "\"";
    auto root = ParseXml(xml + "/>");
    EXPECT_EQ(root->IntAttribute("v", 77), c.intValue);
    EXPECT_EQ(root->BoolAttribute("v", false), c.boolTrue);
    EXPECT_EQ(root->BoolAttribute("v", true), c.boolFalse);
}

// IntAttribute skips leading space, reads an optional sign and decimal digits, and ignores
// whatever follows: 42abc gives 42 and 0x2A9D gives 0. It returns the default when there are no
// digits or the value does not fit in an int. BoolAttribute recognises only true, True, false and
// False; anything else, including TRUE or 1, gives the default.
INSTANTIATE_TEST_SUITE_P(
    Values, AttributeReadingTest,
    ::testing::Values(AttributeCase{"true", 77, true, true},
                      AttributeCase{"True", 77, true, true},
                      AttributeCase{"false", 77, false, false},
                      AttributeCase{"False", 77, false, false},
                      AttributeCase{"TRUE", 77, false, true},
                      AttributeCase{"FALSE", 77, false, true},
                      AttributeCase{"yes", 77, false, true},
                      AttributeCase{"1", 1, false, true},
                      AttributeCase{"0", 0, false, true},
                      AttributeCase{" 42", 42, false, true},
                      AttributeCase{"+42", 42, false, true},
                      AttributeCase{"-17", -17, false, true},
                      AttributeCase{"42abc", 42, false, true},
                      AttributeCase{"0x2A9D", 0, false, true},
                      AttributeCase{"abc42", 77, false, true},
                      AttributeCase{"2147483647", INT_MAX, false, true},
                      AttributeCase{"-2147483648", INT_MIN, false, true},
                      AttributeCase{"2147483648", 77, false, true},
                      AttributeCase{"-2147483649", 77, false, true},
                      AttributeCase{"", 77, false, true},
                      AttributeCase{nullptr, 77, false, true}),
    testsupport::CaseName());

}  // namespace
}  // namespace fwloadsvc
