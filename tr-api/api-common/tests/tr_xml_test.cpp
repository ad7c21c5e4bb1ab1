/*
 * Checks the tr_xml helpers against real pugixml documents. The loading tests go through the file
 * system, using a temporary file or a path that cannot be opened, and look at both the return
 * value and the error text. The lookup, hex attribute and inner text tests parse string literals
 * in memory instead, so they depend on no file.
 */
#include "tr-xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Keeps an XML file on disk for as long as the object lives. The name comes from the running test,
// so construct it inside a test body, where current_test_info() is not null, and only once per
// test, or the second object would overwrite the first one's file.
class TempXmlFile {
public:
    explicit TempXmlFile(const std::string& content)
        : m_path(testing::TempDir() + "tr_xml_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name() + ".xml")
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test loads it.
        std::ofstream(m_path) << content;
    }
    ~TempXmlFile() { std::remove(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

TEST(TrXmlLoadFile, NullPathIsRefusedWithText)
{
    pugi::xml_document doc;
    std::string error;
    EXPECT_FALSE(tr_xml::loadFile(doc, nullptr, &error));
    EXPECT_EQ(error, "no configuration file given");
    EXPECT_FALSE(tr_xml::loadFile(doc, nullptr, nullptr));
}

TEST(TrXmlLoadFile, LoadsWellFormedFileAndLeavesErrorAlone)
{
    TempXmlFile file("<?xml version=\"1.0\"?><board><name>a&amp;b</name></board>");
    pugi::xml_document doc;
    std::string error = "untouched";
    ASSERT_TRUE(tr_xml::loadFile(doc, file.path(), &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_STREQ(doc.child("board").child("name").text().get(), "a&b");
}

TEST(TrXmlLoadFile, BrokenFileNamesPathDescriptionAndOffset)
{
    TempXmlFile file("<board><open></board>");
    pugi::xml_document doc;
    std::string error;
    EXPECT_FALSE(tr_xml::loadFile(doc, file.path(), &error));
    // rfind with position 0 can match only at the start, so this demands the path as a prefix.
    EXPECT_EQ(error.rfind(std::string(file.path()) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(" at offset "), std::string::npos) << error;
    // The offset is a plain decimal number at the very end.
    const std::string offset = error.substr(error.find(" at offset ") + 11);
    // The 11 skipped above is the length of " at offset ".
    EXPECT_FALSE(offset.empty());
    EXPECT_EQ(offset.find_first_not_of("0123456789"), std::string::npos) << offset;
}

TEST(TrXmlLoadFile, MissingFileFails)
{
    pugi::xml_document doc;
    std::string error;
    EXPECT_FALSE(tr_xml::loadFile(doc, "/nonexistent/dir/cfg.xml", &error));
    EXPECT_EQ(error.rfind("/nonexistent/dir/cfg.xml: ", 0), 0u) << error;
}

TEST(TrXmlFindFirstByName, SearchesDepthFirstInDocumentOrder)
{
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<root><!-- x --><group><x id='nested'/></group><x id='top'/></root>"));
    // A breadth-first search would meet 'top' first; 'nested' proves that the group is descended
    // into before its sibling is tried.
    const pugi::xml_node found = tr_xml::findFirstByName(doc.child("root"), "x");
    EXPECT_STREQ(found.attribute("id").value(), "nested");
    EXPECT_FALSE(tr_xml::findFirstByName(doc.child("root"), "X"));
    EXPECT_FALSE(tr_xml::findFirstByName(doc.child("root"), "none"));
    // The node itself is not a candidate, only what lies below it.
    EXPECT_FALSE(tr_xml::findFirstByName(doc.child("root"), "root"));
}

struct HexCase {
    const char* xml;
    bool exists;
    int value;
    bool bad;
};

class TrXmlReadHexAttr : public testing::TestWithParam<HexCase> {};

TEST_P(TrXmlReadHexAttr, ReadsAsDescribed)
{
    const HexCase& c = GetParam();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.xml));
    int value = -1;
    // Starting from the opposite of the expected flag, and from a value no case expects, makes the
    // test fail if either output is left unwritten, even when the attribute is missing.
    bool bad = !c.bad;
    EXPECT_EQ(tr_xml::readHexAttr(doc.first_child(), "addr", value, &bad), c.exists);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(bad, c.bad);
    value = -1;
    tr_xml::readHexAttr(doc.first_child(), "addr", value, nullptr);
    EXPECT_EQ(value, c.value);
}

// Surrounding blanks are ignored, so ' 1F ' gives 1 * 16 + 15 = 31. Malformed text gives 0 with
// the flag set, with no partial result from '12 ab', while empty or blank text gives 0 unflagged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrXmlReadHexAttr,
    testing::Values(HexCase{"<e addr=' 1F '/>", true, 31, false},
                    HexCase{"<e addr='0x10'/>", true, 16, false}, HexCase{"<e addr='ff'/>", true, 255, false},
                    HexCase{"<e addr='12 ab'/>", true, 0, true}, HexCase{"<e addr='zz'/>", true, 0, true},
                    HexCase{"<e addr='0x'/>", true, 0, true}, HexCase{"<e addr=''/>", true, 0, false},
                    HexCase{"<e addr='   '/>", true, 0, false}, HexCase{"<e other='1'/>", false, 0, false}));

TEST(TrXmlInnerText, TrimsSurroundingWhiteSpace)
{
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<r><a>  abc \n</a><b/><c><![CDATA[ cd ]]></c><d> \t </d></r>"));
    const pugi::xml_node r = doc.child("r");
    EXPECT_EQ(tr_xml::innerText(r.child("a")), "abc");
    EXPECT_EQ(tr_xml::innerText(r.child("b")), "");
    EXPECT_EQ(tr_xml::innerText(r.child("c")), "cd");
    EXPECT_EQ(tr_xml::innerText(r.child("d")), "");
}

} // namespace
