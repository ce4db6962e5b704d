// The XML reader: which parts of a document reach the tree, and how attributes are read.
#include "XmlReader.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <climits>
#include <ostream>

namespace fwloadsvc {
namespace {

TEST(XmlReaderTest, OnlyTheFirstTopLevelElementIsRead)
{
    auto root = ParseXml("<?xml version=\"1.0\"?><!-- note --><first a=\"1\"><c/></first><second/>");
    EXPECT_EQ(root->name, "first");
    EXPECT_EQ(root->Attribute("a", ""), "1");
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0]->name, "c");
}

TEST(XmlReaderTest, LastTextChildWinsAndWhiteSpaceIsCondensed)
{
    auto root = ParseXml("<a>  first\n piece <b>inner</b>  second   &amp; last  <!-- c --></a>");
    EXPECT_EQ(root->text, "second & last");
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0]->text, "inner");

    EXPECT_EQ(ParseXml("<a><![CDATA[raw <text>]]></a>")->text, "raw <text>");
    EXPECT_EQ(ParseXml("<a>   </a>")->text, "");
}

TEST(XmlReaderTest, NamesAreCaseSensitive)
{
    auto root = ParseXml("<cfg Logging=\"false\"><Type/><type id=\"1\"/><type id=\"2\"><type/></type></cfg>");
    EXPECT_TRUE(root->BoolAttribute("logging", true));
    EXPECT_EQ(root->Attribute("logging", "none"), "none");
    EXPECT_EQ(root->Attribute("Logging", "none"), "false");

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
    EXPECT_EQ(types[0].get(), root->children[0].get());

    root.reset();
    EXPECT_EQ(types[0]->Attribute("name", ""), "a");
    ASSERT_EQ(types[0]->Children("fw").size(), 1u);
    EXPECT_EQ(types[0]->Children("fw")[0]->text, "x");
}

TEST(XmlReaderTest, TextBrokenOffInsideTheRootGivesWhatWasRead)
{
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

TEST(XmlReaderTest, FileIsReadWholeOrNamedWhenItCannotBeOpened)
{
    test::TempFolder folder;
    const std::string path = folder.path() + "/config.xml";
    folder.write("config.xml", "<?xml version=\"1.0\"?>\r\n<config name=\"Svc\">\r\n  <x/>\r\n</config>\r\n");
    auto root = LoadXmlFile(path);
    EXPECT_EQ(root->Attribute("name", ""), "Svc");
    EXPECT_EQ(root->children.size(), 1u);

    const std::string missing = folder.path() + "//data/missing.xml";
    try {
        LoadXmlFile(missing);
        ADD_FAILURE() << "no exception";
    } catch (const xml_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file : " + missing);
    }

    folder.write("empty.xml", "");
    EXPECT_THROW(LoadXmlFile(folder.path() + "/empty.xml"), xml_error);
}

TEST(XmlReaderTest, BuildElementAppendsToTheParent)
{
    XElement parent;
    TiXmlDocument document;
    document.Parse("<child k=\"v\">t</child>");
    auto built = BuildElement(&parent, document.FirstChildElement());
    ASSERT_EQ(parent.children.size(), 1u);
    EXPECT_EQ(parent.children[0], built);
    EXPECT_EQ(built->text, "t");
    EXPECT_EQ(BuildElement(&parent, document.FirstChildElement()->FirstChild()), nullptr);
    EXPECT_EQ(parent.text, "t");  // a text node given directly sets the parent's text
}

TEST(XmlReaderTest, StringAttributeKeepsAnEmptyValue)
{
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
    if (c.xml)
        xml += std::string(" v=\"") + c.xml + "\"";
    auto root = ParseXml(xml + "/>");
    EXPECT_EQ(root->IntAttribute("v", 77), c.intValue);
    EXPECT_EQ(root->BoolAttribute("v", false), c.boolTrue);
    EXPECT_EQ(root->BoolAttribute("v", true), c.boolFalse);
}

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
                      AttributeCase{nullptr, 77, false, true}));

}  // namespace
}  // namespace fwloadsvc
