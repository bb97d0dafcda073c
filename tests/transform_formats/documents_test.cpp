/*
 * Turns spreadsheets and PDFs held as base64 text in JSON data into rows or text, and checks both
 * the output and the wording of refusals for damaged, oversized or slow input. Most spreadsheet
 * tests pass raw bytes through one helper that encodes them, runs the transform and flattens
 * success or failure into a single string to compare. The stop and time tests call the workbook
 * reader directly, since they need to hand it a stop token and a bound in seconds. XLS input comes
 * from fixture files on disk or is derived from them, while the other formats are built in memory.
 * Tests of size bounds shrink the limits, so that packages of a few hundred kilobytes are enough
 * to pass them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stop_token>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/transform_parse_pdf.hpp"
#include "config/types/transform_parse_xlsx.hpp"
#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "document_files.hpp"
#include "run_async.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/workbook.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;
using corvane::testing::run_async;

// The value and key set here must match what parse_xlsx_text does: it stores the input under
// "file" and reads the result from "rows". Tests start from these settings and change only the
// option they are about.
corvane::config::TransformParseXlsx xlsx_settings() {
  corvane::config::TransformParseXlsx t;
  t.value = "file";
  t.key = "rows";
  return t;
}

std::string parse_xlsx_text(const std::string& bytes, corvane::config::TransformParseXlsx t,
                            tf::FormatLimits limits = {}) {
  // The input is encoded with plain base64 whatever t.encoding says, so a test that changes the
  // encoding changes only how the text is decoded.
  json::value data = {{"file", corvane::base64::encode(bytes)}};
  auto r = run_async(tf::apply_parse_xlsx(t, data, limits, corvane::Owner::node()));
  if (!r) return "error: " + r.error();
  return corvane::json::to_text(data.at("rows"));
}

TEST(ParseXlsx, ReadsTheCellsOfAGeneratedWorkbook) {
  const std::string xlsx = corvane::testing::make_xlsx();
  auto limited = xlsx_settings();
  limited.limit = corvane::config::Usize{1};
  auto raw = xlsx_settings();
  raw.headers = false;
  auto other = xlsx_settings();
  other.sheet = "Other";
  struct Case {
    corvane::config::TransformParseXlsx settings;
    std::string rows;
  };
  // With headers on, the first row supplies the keys. Its cells are "id", an empty one, the number
  // 2024 and "name", as the raw case shows, so the empty heading becomes "column_2" after its
  // position and the number becomes the string "2024". The limit of 1 counts data rows and not the
  // heading row, which is why ann's row is still there. An error cell comes out as text, here
  // "#ERROR: Div0", and does not fail the read.
  const Case cases[] = {
      {xlsx_settings(),
       R"([{"id":1,"column_2":"45292.5","2024":true,"name":"ann"},)"
       R"({"id":2.5,"column_2":"45292","2024":"#ERROR: Div0","name":"bo"}])"},
      {limited, R"([{"id":1,"column_2":"45292.5","2024":true,"name":"ann"}])"},
      {raw, R"([["id",null,2024,"name"],[1,"45292.5",true,"ann"],)"
            R"([2.5,"45292","#ERROR: Div0","bo"]])"},
      {other, R"([])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_xlsx_text(xlsx, c.settings), c.rows);
  }
  // The sheet "Other" holds the single row ["x"]. With headers on, that row is used up as headings
  // and the result is [], so reading it again without headers shows that the sheet was found and
  // read.
  auto headers_only = xlsx_settings();
  headers_only.headers = false;
  headers_only.sheet = "Other";
  EXPECT_EQ(parse_xlsx_text(xlsx, headers_only), R"([["x"]])");
}

TEST(ParseXlsx, ReadsOpenDocumentSpreadsheetsWithoutExpandingEmptyRepeats) {
  EXPECT_EQ(parse_xlsx_text(corvane::testing::make_ods(), xlsx_settings()),
            R"([{"id":7,"ok":true},{"id":7,"ok":true}])");
}

// Looks below CORVANE_SOURCE_DIR, or below the working directory if that is not set. A file that
// cannot be opened gives an empty string and no error, so callers assert that the result is not
// empty before they use it; otherwise a wrong directory would look like a parser failure.
std::string read_fixture(const std::string& name) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/transform_formats/data/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParseXlsx, ReadsLegacyExcelWorkbooks) {
  const std::string xls = read_fixture("people.xls");
  ASSERT_FALSE(xls.empty());
  EXPECT_EQ(parse_xlsx_text(xls, xlsx_settings()),
            R"([{"id":1,"name":"ann","score":2.5},{"id":2,"name":"bo","score":"2024-01-01"}])");
  // A sheet that exists but has no cells is a success with no rows, whereas an unknown sheet name
  // is an error. Callers can tell the two apart.
  auto empty = xlsx_settings();
  empty.sheet = "Empty";
  EXPECT_EQ(parse_xlsx_text(xls, empty), "[]");
  auto missing = xlsx_settings();
  missing.sheet = "Nope";
  EXPECT_EQ(parse_xlsx_text(xls, missing),
            "error: sheet 'Nope' could not be read: no sheet of that name");
}

// An XLS workbook whose sheet states 65,536 rows of 256 columns: the library allocates a cell for
// each as it opens the file, far more than the reader's process may take (8 input bounds), which
// ends it; the same workbook as it was reads within that bound.
TEST(ParseXlsx, AnXlsWorkbookAskingForMoreMemoryThanItsReaderMayTakeIsRefused) {
  const std::string xls = read_fixture("people.xls");
  const std::string vast = corvane::testing::xls_stating_cells(xls, 65536, 256);
  ASSERT_FALSE(vast.empty());
  tf::FormatLimits limits;
  // The reader's memory bound is 8 times this value: 8 * 1,048,576 = 8,388,608 bytes, the figure
  // in the refusal. The stated 65,536 * 256 = 16,777,216 cells would pass it even at one byte a
  // cell.
  limits.input_bound = 1 << 20;
  EXPECT_EQ(parse_xlsx_text(vast, xlsx_settings(), limits),
            "error: not a readable workbook: reading it needs more than 8388608 bytes (8 times "
            "the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)");
  // Reading the unchanged workbook under the same limits shows that the stated dimensions cause
  // the refusal, and not a bound too small for any XLS file.
  EXPECT_EQ(parse_xlsx_text(xls, xlsx_settings(), limits).substr(0, 10), R"([{"id":1,")");
}

// Workbooks read in this process end once their run asks them to stop, whatever their format,
// and past their time bound: sheets of two gigabytes whose cells are touched and never kept (only
// the first row is) within bounds that let them be read whole, ended after a second.
TEST(ParseXlsx, AReadEndsWhenStoppedAndPastItsTimeBound) {
  std::stop_source stopped;
  // The stop is requested before any read begins, so the outcome does not depend on timing. The
  // bound of 120 seconds leaves the stop as the only reason for these small workbooks to end
  // early.
  stopped.request_stop();
  // The first element has to spell out std::pair because it alone fixes the element type of the
  // list; the braced ones after it are converted to that type.
  for (const auto& [format, workbook] :
       {std::pair{"XLSX", corvane::testing::make_xlsx()}, {"XLSB", corvane::testing::make_xlsb()},
        {"ODS", corvane::testing::make_ods()}}) {
    auto rows = tf::read_workbook(workbook, std::nullopt, true, 100,
                                  tf::decode_bounds(1 << 20), stopped.get_token(), 120);
    ASSERT_FALSE(rows) << format;
    EXPECT_EQ(rows.error(), "not a readable workbook: the server is shutting down") << format;
  }
  using corvane::testing::deflate_repeated;
  std::string ods_rows;
  // Builds a block of whole rows just over 1 MiB long. Repeated 2048 times below, it makes a sheet
  // of a little more than 2 GiB without that much text being held here.
  while (ods_rows.size() < (1u << 20)) {
    ods_rows += "<table-row><table-cell value-type=\"float\" value=\"1\"/></table-row>";
  }
  const std::string time_bound =
      "reading it took longer than 1 second (CORVANE__DOCUMENT_READER_SECONDS)";
  struct Case {
    const char* format;
    std::string workbook;
    std::string refusal;
  };
  // The XLSX refusal names the sheet, while the ODS one speaks of the workbook as a whole, so the
  // two expected prefixes differ although the time bound behind them is the same.
  const Case cases[] = {
      {"XLSX", corvane::testing::xlsx_of_sheet(corvane::testing::sheet_of_cells(2048)),
       "sheet 'S' could not be read: " + time_bound},
      {"ODS",
       corvane::testing::zip_of_deflated(
           {{"content.xml", deflate_repeated(R"(<document-content><table name="S">)", ods_rows,
                                             2048, "</table></document-content>")}}),
       "not a readable workbook: " + time_bound},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // An input bound of 1 GiB allows a part of 4 GiB, so the 2 GiB sheets stay within the size
    // bounds and only the last argument, 1 second, can end the read. The empty stop token never
    // asks for a stop.
    auto rows = tf::read_workbook(c.workbook, std::nullopt, false, 0,
                                  tf::decode_bounds(1ull << 30), {}, 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The elapsed time is printed and not asserted, so a slow or busy machine does not fail the
    // test; the refusal text is what proves that the time bound ended the read.
    std::cout << c.format << " sheet of 2 GiB ended after " << took.count() << " ms\n";
    ASSERT_FALSE(rows) << c.format;
    EXPECT_EQ(rows.error(), c.refusal);
  }
}

TEST(ParseXlsx, AFaultOfTheXlsReaderEndsOnlyItsOwnProcess) {
  // A file on which the XLS library reads out of bounds: the read fails, the process goes on.
  const std::string xls = read_fixture("overread.xls");
  ASSERT_FALSE(xls.empty());
  // Only the "error: " prefix is compared, as the wording after it is not what matters here.
  // Reaching this comparison at all shows that the test's own process outlived the fault.
  EXPECT_EQ(parse_xlsx_text(xls, xlsx_settings()).substr(0, 7), "error: ");
}

TEST(ParseXlsx, ReadsBinaryWorkbooks) {
  EXPECT_EQ(parse_xlsx_text(corvane::testing::make_xlsb(), xlsx_settings()),
            R"([{"name":5,"x":"45292.5"},{"name":true,"x":"#ERROR: Div0"}])");
  // A record cut short ends the part; a damaged cell body is refused.
  std::string damaged = corvane::testing::make_zip(
      {{"xl/workbook.bin", corvane::testing::xlsb_record(
                               156, corvane::testing::le(0, 4) + corvane::testing::le(1, 4) +
                                        corvane::testing::wide("r") + corvane::testing::wide("S"))},
       {"xl/_rels/workbook.bin.rels",
        R"(<Relationships><Relationship Id="r" Target="s.bin"/></Relationships>)"},
       {"xl/s.bin", corvane::testing::xlsb_record(5, corvane::testing::le(0, 4))}});
  // The workbook record ties the sheet "S" to the relationship "r", whose target leads to
  // xl/s.bin. The sheet is therefore found, and the refusal comes from its one cell record, whose
  // body is too short to hold a cell.
  EXPECT_EQ(parse_xlsx_text(damaged, xlsx_settings()),
            "error: sheet 'S' could not be read: a damaged cell record");
}

TEST(ParseXlsx, ReportsUnreadableInput) {
  const std::string xlsx = corvane::testing::make_xlsx();
  auto missing = xlsx_settings();
  missing.sheet = "Nope";
  auto hex = xlsx_settings();
  hex.encoding = "hex";
  auto url = xlsx_settings();
  // The encoding name is accepted in capitals and with blanks around it, so this reads as
  // base64url, while "hex" is refused by name.
  url.encoding = " BASE64URL ";
  tf::FormatLimits tight;
  // One byte under the file's size gives the refusal, and setting the limit to exactly that size
  // further down lets the same file through: the limit is inclusive. It applies to the decoded
  // bytes, not to the longer base64 text.
  tight.max_document_bytes = xlsx.size() - 1;
  EXPECT_EQ(parse_xlsx_text(xlsx, missing),
            "error: sheet 'Nope' could not be read: no sheet of that name");
  EXPECT_EQ(parse_xlsx_text(xlsx, hex),
            "error: unsupported encoding 'hex' — use base64 or base64url");
  EXPECT_EQ(parse_xlsx_text(xlsx, url).substr(0, 2), "[{");
  EXPECT_EQ(parse_xlsx_text(xlsx, xlsx_settings(), tight),
            "error: file is " + std::to_string(xlsx.size()) + " bytes, over the " +
                std::to_string(xlsx.size() - 1) + " byte document limit");
  tight.max_document_bytes = xlsx.size();
  EXPECT_EQ(parse_xlsx_text(xlsx, xlsx_settings(), tight).substr(0, 2), "[{");
  EXPECT_EQ(parse_xlsx_text("plain text", xlsx_settings()),
            "error: not a readable workbook: the format could not be detected");
  // A ZIP keeps its central directory at the end, so the first half of the package has lost it.
  // Only the 32 characters of the common prefix are compared, leaving the detail after it free to
  // change.
  std::string truncated = xlsx.substr(0, xlsx.size() / 2);
  EXPECT_EQ(parse_xlsx_text(truncated, xlsx_settings()).substr(0, 32),
            "error: not a readable workbook: ");
  EXPECT_EQ(parse_xlsx_text(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "junk",
                            xlsx_settings())
                .substr(0, 32),
            "error: not a readable workbook: ");
}

TEST(ParseXlsx, RefusesSheetsThatWouldExpandBeyondTheCellBound) {
  // Two cells are enough to ask for a huge grid: column ZZZZ is number 475,254, and 300,000 rows
  // of that width would be over 142 billion cells. The bound has to be checked before the gaps are
  // filled.
  const std::string sparse = corvane::testing::make_zip(
      {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="r1" Target="s.xml"/></Relationships>)"},
       {"xl/s.xml", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                    R"(<row r="300000"><c r="ZZZZ300000"><v>1</v></c></row></sheetData></worksheet>)"}});
  // Here the size comes from repeat counts: 1,000,000 rows of 16,384 cells are over 16 billion.
  // Each cell has a value, so they cannot be dropped as empty repeats are.
  const std::string repeated = corvane::testing::make_zip(
      {{"content.xml",
        R"(<document-content><body><spreadsheet><table name="T"><table-row number-rows-repeated="1000000">)"
        R"(<table-cell number-columns-repeated="16384" value-type="float" value="1"/>)"
        R"(</table-row></table></spreadsheet></body></document-content>)"}});
  EXPECT_EQ(parse_xlsx_text(sparse, xlsx_settings()),
            "error: sheet 'S' could not be read: the sheet's rows would hold more than 4194304 cells");
  // Half a million of its cells already take all that a read may keep.
  EXPECT_EQ(parse_xlsx_text(repeated, xlsx_settings()),
            "error: not a readable workbook: the cells and strings read take more than 67108864 "
            "bytes (4 times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)");
}

// Packages whose parts inflate past the bounds, made small by a node input bound of 1 MiB: a part
// may inflate to 4 MiB, the parts together to 8 MiB, and the read may keep 4 MiB. Whatever size
// an entry states, what is inflated and kept is counted; a workbook within the bounds reads.
TEST(ParseXlsx, PackagesThatInflatePastTheBoundsAreRefused) {
  using corvane::testing::Deflated;
  using corvane::testing::deflate_repeated;
  using corvane::testing::deflated;
  using corvane::testing::xlsx_of_sheet;
  // Takes the part by value and understates its size as 1000 bytes, leaving the compressed data
  // alone. A refusal of such a part must come from counting what is really inflated or kept, as
  // the stated size passes every bound.
  auto lying = [](Deflated part) {
    part.size = 1000;
    return part;
  };
  const std::string mib(1 << 20, ' ');
  const std::string part_limit =
      "inflates beyond 4194304 bytes (4 times the node's input bound, "
      "CORVANE__MAX_BODY_SIZE_BYTES)";
  const std::string kept_limit =
      "the cells and strings read take more than 4194304 bytes (4 times the node's input bound, "
      "CORVANE__MAX_BODY_SIZE_BYTES)";
  // Fills a part with blanks between its tags. Blanks add to the inflated size but yield no cells
  // or strings, which lets a case reach the inflation bounds without first meeting the bound on
  // what is kept.
  auto spaces = [&](const char* head, std::uint64_t mebibytes, const char* tail) {
    return deflate_repeated(head, mib, mebibytes, tail);
  };
  // Each filled part is about 3 MiB and so within the 4 MiB allowed for one, but the three make 9
  // MiB and pass the 8 MiB allowed together. The refusal names sheet "S" because the sum is passed
  // while that sheet is being read.
  const std::string three_parts = corvane::testing::zip_of_deflated(
      {{"xl/workbook.xml",
        deflated(R"(<workbook><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)")},
       {"xl/_rels/workbook.xml.rels",
        deflated(R"(<Relationships><Relationship Id="r1" Target="s.xml"/></Relationships>)")},
       {"xl/sharedStrings.xml", spaces("<sst>", 3, "</sst>")},
       {"xl/styles.xml", spaces("<styleSheet>", 3, "</styleSheet>")},
       {"xl/s.xml", spaces("<worksheet><sheetData>", 3, "</sheetData></worksheet>")}});
  struct Case {
    const char* what;
    std::string workbook;
    std::string refusal;  // empty: the workbook reads
  };
  // The sheet of 3 MiB of cells stays under the part bound and fails only because its cells take
  // more room in memory than their XML. The long start tag makes no cell at all, yet the text the
  // parser has to buffer for it counts as kept. Failures while a sheet is read name the sheet;
  // those in shared strings, content.xml or workbook.bin name the workbook.
  const Case cases[] = {
      {"a sheet stating 64 MiB", xlsx_of_sheet(corvane::testing::sheet_of_cells(64)),
       "sheet 'S' could not be read: part xl/s.xml " + part_limit},
      {"a sheet of blanks past its stated size",
       xlsx_of_sheet(lying(spaces("<worksheet><sheetData>", 64, "</sheetData></worksheet>"))),
       "sheet 'S' could not be read: part xl/s.xml " + part_limit},
      {"parts that pass the bound together", three_parts,
       "sheet 'S' could not be read: the parts read inflate beyond 8388608 bytes (8 times the "
       "node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)"},
      {"cells that take more than the read may keep",
       xlsx_of_sheet(lying(corvane::testing::sheet_of_cells(3))),
       "sheet 'S' could not be read: " + kept_limit},
      {"one text past what may be kept",
       xlsx_of_sheet(lying(corvane::testing::sheet_of_one_text(64))),
       "sheet 'S' could not be read: " + kept_limit},
      {"one start tag the parser must hold whole",
       xlsx_of_sheet(lying(deflate_repeated("<worksheet><sheetData><row><c r=\"A1\" x=\"",
                                            std::string(1 << 20, 'a'), 64, "\"/></row>"))),
       "sheet 'S' could not be read: " + kept_limit},
      {"shared strings past what may be kept",
       corvane::testing::zip_of_deflated(
           {{"xl/workbook.xml", deflated(R"(<workbook><sheets/></workbook>)")},
            {"xl/sharedStrings.xml",
             lying(deflate_repeated("<sst><si><t>", mib, 64, "</t></si></sst>"))}}),
       "not a readable workbook: " + kept_limit},
      {"an OpenDocument content stating 64 MiB",
       corvane::testing::zip_of_deflated(
           {{"content.xml", spaces("<document-content>", 64, "</document-content>")}}),
       "not a readable workbook: part content.xml " + part_limit},
      {"a binary workbook part past what may be kept",
       corvane::testing::zip_of_deflated(
           {{"xl/workbook.bin", lying(deflate_repeated("", mib, 64, ""))}}),
       "not a readable workbook: " + kept_limit},
      {"two thousand rows of two cells",
       xlsx_of_sheet(deflate_repeated("<worksheet><sheetData>",
                                      "<row><c><v>1</v></c><c><v>2</v></c></row>", 2000,
                                      "</sheetData></worksheet>")),
       ""},
  };
  tf::FormatLimits limits;
  limits.input_bound = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps the packages far below the 1 MiB input bound, so that a refusal can only come from
    // what they inflate to and not from the size of the file itself.
    EXPECT_LT(c.workbook.size(), 300'000u);
    const std::string out = parse_xlsx_text(c.workbook, xlsx_settings(), limits);
    if (c.refusal.empty()) {
      const json::value rows = json::parse(out);
      // Of the 2000 identical rows the first becomes the headings "1" and "2", which leaves 1999
      // records of {"1":1,"2":2}. The cells carry no reference, so their columns follow from their
      // order in the row.
      ASSERT_EQ(rows.as_array().size(), 1999u) << out.substr(0, 200);
      EXPECT_EQ(corvane::json::to_text(rows.as_array().back()), R"({"1":1,"2":2})");
    } else {
      EXPECT_EQ(out, "error: " + c.refusal);
    }
  }
}

TEST(ParseXlsx, InputMustBeABase64String) {
  struct Case {
    std::string data;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {R"({"file":5})", "file", "expected a base64 string, got a non-string value"},
      {R"({"file":null})", "file", "expected a base64 string, got null"},
      {R"({"file":[1]})", "file", "expected a base64 string, got an array"},
      {R"({"file":{}})", "file", "expected a base64 string, got an object"},
      {R"({"file":"!!"})", "file", "not valid base64: "},
      {R"({})", "missing", "No data found: missing"},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(c.data);
    auto t = xlsx_settings();
    t.value = c.value;
    auto r = run_async(tf::apply_parse_xlsx(t, data, {}, corvane::Owner::node()));
    ASSERT_FALSE(r) << c.data;
    // Compares only as much of the error as the case gives, because "not valid base64: " is
    // followed by a detail that the case leaves open.
    EXPECT_EQ(r.error().substr(0, c.message.size()), c.message);
  }
}

TEST(ParsePdf, ExtractsTextAndBoundsIt) {
  const std::string pdf = corvane::testing::make_pdf({"Hello from a PDF"});
  json::value data = json::string(corvane::base64::encode(pdf));
  corvane::config::TransformParsePdf t;
  // A blank path selects the whole document, which here is the base64 string itself. The result
  // then replaces that document, so data is still a string afterwards and the key "text" is not
  // used.
  t.value = " ";
  t.key = "text";
  auto r = run_async(tf::apply_parse_pdf(t, data, {}, corvane::Owner::node()));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(data.is_string());
  EXPECT_NE(std::string(data.as_string()).find("Hello from a PDF"), std::string::npos);

  // A compressed page whose text is longer than the bound that its file stays under.
  const std::string dense = corvane::testing::make_pdf(
      std::vector<std::string>(60, std::string(80, 'x')), true);
  // The file has to be smaller than the 2000 byte limit set next. Otherwise it would be refused
  // for its own size, and the check on the extracted text would not be reached.
  ASSERT_LT(dense.size(), 2000u);
  tf::FormatLimits bound;
  bound.max_document_bytes = 2000;
  json::value wrapped = {{"f", corvane::base64::encode(dense)}};
  t.value = "f";
  auto over = run_async(tf::apply_parse_pdf(t, wrapped, bound, corvane::Owner::node()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "extracted text exceeds the 2000 byte document limit");
  // The text holds 60 * 80 = 4800 letters plus what separates the lines, so it passes 2000 but
  // fits in 6000. The second run reuses the same data, which works only because the refused one
  // left "f" as it was.
  bound.max_document_bytes = 6000;
  ASSERT_TRUE(run_async(tf::apply_parse_pdf(t, wrapped, bound, corvane::Owner::node())));
  EXPECT_GT(wrapped.at("text").as_string().size(), 4800u);
}

// A page whose content inflates past what the reader may hold: the reader runs in a child within
// the memory one input may decode to, and the refusal names that bound.
TEST(ParsePdf, AFlateBombIsRefusedWithinTheReadersMemory) {
  const std::string bomb = corvane::testing::make_pdf_bomb(64);
  ASSERT_LT(bomb.size(), 600'000u);
  json::value data = {{"f", corvane::base64::encode(bomb)}};
  corvane::config::TransformParsePdf t;
  t.value = "f";
  t.key = "text";
  auto r = run_async(tf::apply_parse_pdf(t, data, {}, corvane::Owner::node()));
  ASSERT_FALSE(r);
  // No limits are given, so the default input bound of 16 MiB applies: 8 * 16,777,216 =
  // 134,217,728 bytes. The file is under 600,000 bytes, far below that input bound, so its size
  // alone would not get it refused.
  EXPECT_EQ(r.error(),
            "the PDF could not be read: reading it needs more than 134217728 bytes (8 times the "
            "node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)");
  // A refused transform must not leave a partial or empty result under its key.
  EXPECT_FALSE(data.as_object().contains("text"));
}

TEST(ParsePdf, RefusesWhatIsNotAPdf) {
  // The text starts like a PDF but has no objects behind its header, so a check of the first bytes
  // alone would let it pass. The refusal has to come from trying to read it.
  json::value data = {{"f", corvane::base64::encode("%PDF-1.4 broken")}};
  corvane::config::TransformParsePdf t;
  t.value = "f";
  t.key = "text";
  auto r = run_async(tf::apply_parse_pdf(t, data, {}, corvane::Owner::node()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().substr(0, 26), "the PDF could not be read:");
}

}  // namespace
