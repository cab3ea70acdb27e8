/*
 * Checks the binary XML parser by turning a document's events into one line of text and comparing
 * it with a fixed string. Manifest builds the document and Trace pulls the events with next()
 * until the end. Further tests give the parser copied, misaligned, truncated and damaged bytes;
 * after a refused setTo, next() must answer BAD_DOCUMENT.
 */
#include "korvanefw/xml.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "aligned.h"
#include "korvanefw_testing/table_builder.h"

namespace korvane {
namespace {

using restest::Aligned;
using restest::FindChunks;
using restest::XmlAttr;
using restest::XmlBuilder;

// Attribute values are given as a type and a raw number, so the 4 and 5 of the string attributes
// appear in the trace as numbers and not as text. Only "split" has a namespace.
std::string Manifest(bool utf8 = true) {
  return XmlBuilder()
      .Start("manifest", {{"package", Res_value::TYPE_STRING, 4},
                          {"split", Res_value::TYPE_STRING, 5, "http://ns"}})
      .Start("application", {{"theme", Res_value::TYPE_REFERENCE, 0x7f010000},
                             {"label", Res_value::TYPE_INT_DEC, 12}})
      .Text("hello")
      .End()
      .End()
      .Build(utf8);
}

// The events of a parsed document, one line each.
std::string Trace(ResXMLParser& p) {
  std::string out;
  for (auto e = p.next(); e != ResXMLParser::END_DOCUMENT; e = p.next()) {
    // Returns at once, since a loop waiting only for END_DOCUMENT might not end on a bad document.
    if (e == ResXMLParser::BAD_DOCUMENT) return out + "bad";
    if (e == ResXMLParser::START_TAG) {
      out += "<" + p.getElementName().value_or("?");
      for (size_t i = 0; i < p.getAttributeCount(); ++i) {
        Res_value v{};
        EXPECT_TRUE(p.getAttributeValue(i, &v));
        // A missing namespace prints as nothing, while a missing name prints "?" and so makes the
        // comparison fail.
        out += " " + p.getAttributeNamespace(i).value_or("") + "|" +
               p.getAttributeName(i).value_or("?") + "=" + std::to_string(v.dataType) + ":" +
               std::to_string(v.data);
      }
      out += ">";
    } else if (e == ResXMLParser::END_TAG) {
      out += "</" + p.getElementName().value_or("?") + ">";
    } else {
      out += "'" + p.getText().value_or("?") + "'";
    }
  }
  return out;
}

// Attributes read namespace|name=type:data in decimal: the theme reference 0x7f010000 is
// 2130771968, and TYPE_INT_DEC is 16.
const char kExpected[] =
    "<manifest |package=3:4 http://ns|split=3:5>"
    "<application |theme=1:2130771968 |label=16:12>'hello'</application></manifest>";

class XmlEncodingTest : public testing::TestWithParam<bool> {};

TEST_P(XmlEncodingTest, ParsesEveryNodeInOrder) {
  Aligned bytes(Manifest(GetParam()));
  ResXMLTree tree;
  ASSERT_EQ(tree.setTo(bytes.data(), bytes.size()), kResNoError);
  EXPECT_EQ(Trace(tree), kExpected);
  // Asking again after the end gives the end again, and only restart goes back to the first node.
  EXPECT_EQ(tree.next(), ResXMLParser::END_DOCUMENT);
  tree.restart();
  EXPECT_EQ(Trace(tree), kExpected);
}

INSTANTIATE_TEST_SUITE_P(Utf8AndUtf16, XmlEncodingTest, testing::Bool());

TEST(XmlTest, CopiedAndMisalignedDocumentsOutliveTheirBytes) {
  const std::string doc = Manifest();
  ResXMLTree copied, misaligned;
  {
    // Both source buffers live only in this scope, so the traces below work only if each tree has
    // its own copy.
    std::string bytes = doc;
    ASSERT_EQ(copied.setTo(bytes.data(), bytes.size(), /*copyData=*/true), kResNoError);
    std::unique_ptr<char[]> odd(new char[doc.size() + 1]);
    memcpy(odd.get() + 1, doc.data(), doc.size());
    // No copy is requested here. One byte past the start of the allocation the document is
    // misaligned, and the tree has to copy it unasked.
    ASSERT_EQ(misaligned.setTo(odd.get() + 1, doc.size()), kResNoError);
  }
  EXPECT_EQ(Trace(copied), kExpected);
  EXPECT_EQ(Trace(misaligned), kExpected);
}

TEST(XmlTest, EveryTruncationIsRefused) {
  const std::string doc = Manifest();
  for (size_t n = 0; n < doc.size(); ++n) {
    Aligned bytes(doc.substr(0, n));
    ResXMLTree tree;
    EXPECT_EQ(tree.setTo(bytes.data(), bytes.size()), kResBadType) << n;
    EXPECT_EQ(tree.next(), ResXMLParser::BAD_DOCUMENT);
  }
}

TEST(XmlTest, DamagedDocumentsAreRefused) {
  const std::string doc = Manifest();
  // Positions of the manifest's start element and of the second end element, the one closing it.
  // They are taken from the intact document and stay valid for each patched copy.
  const size_t start = FindChunks(doc, kChunkXmlStartElement)[0];
  const size_t end = FindChunks(doc, kChunkXmlEndElement)[1];
  auto put16 = [](std::string& s, size_t at, uint16_t v) { memcpy(&s[at], &v, 2); };
  auto put32 = [](std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  // Offsets within a start element: name at 16, attribute size at 20 + 2, attribute count at 20,
  // first attribute at 24 with its name 4 bytes in. The manifest element holds two attributes of
  // 20 bytes, so a count of 9 runs past the node. Position 8 of the document is the type of the
  // first chunk after the 8-byte header, the string pool.
  const std::vector<Case> cases = {
      {"element name out of the pool", [&](std::string& s) { put32(s, start + 16, 999); }},
      {"element without a name", [&](std::string& s) { put32(s, start + 16, 0xFFFFFFFF); }},
      {"attribute size other than 20", [&](std::string& s) { put16(s, start + 22, 16); }},
      {"more attributes than the node holds", [&](std::string& s) { put16(s, start + 20, 9); }},
      {"attribute name out of the pool", [&](std::string& s) { put32(s, start + 24 + 4, 77); }},
      {"unknown node type", [&](std::string& s) { put16(s, end, 0x4B1F); }},
      {"node header shorter than a node", [&](std::string& s) { put16(s, end + 2, 8); }},
      {"end element without a start",
       [&](std::string& s) { put16(s, start, kChunkXmlEndElement); }},
      {"unclosed element", [&](std::string& s) { s = XmlBuilder().Start("a").Build(); }},
      {"no string pool first", [&](std::string& s) { put16(s, 8, kChunkXmlText); }},
  };
  for (const Case& c : cases) {
    std::string s = doc;
    c.damage(s);
    Aligned bytes(s);
    ResXMLTree tree;
    EXPECT_EQ(tree.setTo(bytes.data(), bytes.size()), kResBadType) << c.what;
    // The refusal must also stick to the parser, so a caller who ignores setTo's result gets no
    // events.
    EXPECT_EQ(tree.next(), ResXMLParser::BAD_DOCUMENT) << c.what;
  }
}

}  // namespace
}  // namespace korvane
