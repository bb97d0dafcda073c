/*
 * Converts short XML documents to JSON and compares the outcome as compact text, or checks how the
 * error begins when a document is broken.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;

// Attributes become members with an "@" prefix, and text next to attributes or children goes under
// "#text". An element with text alone becomes a string, even for "0", and one with blanks alone
// becomes null. Repeated siblings are gathered in an array at the place of the first, so i comes
// before x and y.
TEST(XmlToJson, ConvertsDocuments) {
  struct Case {
    std::string xml;
    std::string json;
  };
  // Entities are decoded once, so an escaped ampersand followed by "lt;" stays an entity in the
  // result. Line breaks in text become "\n", while in attributes they turn into blanks, a "\r\n"
  // pair into one. Of two root elements the last is kept.
  const Case cases[] = {
      {"<a/>", R"({"a":null})"},
      {R"(<a x="1" y='two'/>)", R"({"a":{"@x":"1","@y":"two"}})"},
      {"<a>  \n </a>", R"({"a":null})"},
      {"<a>0</a>", R"({"a":"0"})"},
      {R"(<a id="7">text</a>)", R"({"a":{"@id":"7","#text":"text"}})"},
      {"<p>word <b>bold</b>!</p>", R"({"p":{"b":"bold","#text":"word !"}})"},
      {"<r><i>1</i><x/><i>2</i><y>z</y><i>3</i></r>", R"({"r":{"i":["1","2","3"],"x":null,"y":"z"}})"},
      {"<r><only>1</only></r>", R"({"r":{"only":"1"}})"},
      {"<a>&amp;lt;&#x41;&#66;&nbsp;</a>", R"({"a":"&lt;AB&nbsp;"})"},
      {"<a b=\"x\ny\r\nz\tw\"/>", R"({"a":{"@b":"x y z w"}})"},
      {"<a>l1\r\nl2\rl3</a>", R"({"a":"l1\nl2\nl3"})"},
      {R"(<soap:Envelope xmlns:soap="urn:s"><soap:Body/></soap:Envelope>)",
       R"({"soap:Envelope":{"@xmlns:soap":"urn:s","soap:Body":null}})"},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><!-- c --><a><![CDATA[<raw>]]></a>",
       R"({"a":"<raw>"})"},
      {"<a>1</a><b>2</b>", R"({"b":"2"})"},
  };
  for (const auto& c : cases) {
    auto v = tf::xml_to_json(c.xml);
    ASSERT_TRUE(v) << c.xml << ": " << v.error();
    // The expected JSON is parsed and written again, so its spacing is free but its member order
    // is not.
    EXPECT_EQ(corvane::json::to_text(*v), corvane::json::to_text(json::parse(c.json))) << c.xml;
  }
}

TEST(XmlToJson, RefusesBrokenDocuments) {
  struct Case {
    std::string xml;
    std::string prefix;
  };
  // An unknown entity such as nbsp is refused in an attribute, though the table above keeps it as
  // it stands in text.
  const Case cases[] = {
      {"", "xml: no root element"},
      {"<?xml version=\"1.0\"?><!-- only -->", "xml: no root element"},
      {"</a>", "xml: unbalanced closing tag"},
      {"<a></b>", "xml: expected </a>, found </b>"},
      {"<a x=\"1\" x=\"2\"/>", "xml attribute: duplicate attribute x"},
      {"<a x=\"&nbsp;\"/>", "xml attribute: unrecognized entity 'nbsp'"},
      {"<a x=1/>", "xml attribute: "},
      {"<a><!-- open", "xml: unclosed comment"},
  };
  for (const auto& c : cases) {
    auto v = tf::xml_to_json(c.xml);
    ASSERT_FALSE(v) << c.xml;
    // Rows give just the beginning of the message, so the detail behind it is not pinned.
    EXPECT_EQ(v.error().substr(0, c.prefix.size()), c.prefix) << v.error();
  }
}

}  // namespace
