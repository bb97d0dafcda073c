// The three text modes of the XML-to-JSON builder over one document, and expat's failures.

#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "core/xml_json.hpp"

namespace corvane::xml {
namespace {

TEST(XmlJson, EachTextModeShapesTheSameDocument) {
  const std::string doc =
      "<r id=\" 7 \"><n> 42 </n><n>0012</n><f>true</f><e/><t a=\"x\">\n  hi\n</t></r>";
  struct Case {
    XmlTexts texts;
    std::string json;
  };
  const Case cases[] = {
      {XmlTexts::Raw,
       R"({"r":{"@id":" 7 ","n":[" 42 ","0012"],"f":"true","e":null,"t":{"@a":"x","#text":"\n  hi\n"}}})"},
      {XmlTexts::Trimmed,
       R"({"r":{"@id":" 7 ","n":["42","0012"],"f":"true","e":null,"t":{"@a":"x","#text":"hi"}}})"},
      {XmlTexts::Typed,
       R"({"r":{"@id":7,"n":[42,12],"f":true,"e":null,"t":{"@a":"x","#text":"hi"}}})"},
  };
  for (const auto& c : cases) {
    auto value = xml_to_json(doc, c.texts);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(json::to_text(*value), c.json) << static_cast<int>(c.texts);
  }
}

TEST(XmlJson, TypedTextsReadNumbersOnlyInTheirPlainForms) {
  EXPECT_EQ(json::to_text(typed_xml_text("+5")), "5");
  EXPECT_EQ(json::to_text(typed_xml_text("0.5")), "0.5");
  EXPECT_EQ(json::to_text(typed_xml_text("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(json::to_text(typed_xml_text("1e999")), R"("1e999")");
  EXPECT_EQ(json::to_text(typed_xml_text("0x1F")), R"("0x1F")");
}

TEST(XmlJson, MalformedTextAndMissingRootFail) {
  EXPECT_EQ(xml_to_json("<a><b></a>", XmlTexts::Raw).error(),
            "mismatched tag at line 1, column 8");
  EXPECT_FALSE(xml_to_json("", XmlTexts::Typed));
  EXPECT_FALSE(xml_to_json("<a/><b/>", XmlTexts::Typed));
}

}  // namespace
}  // namespace corvane::xml
