#pragma once
// Small workbooks and PDFs made in memory for the document tests and fuzz seeds.

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// A ZIP archive holding the given parts.
inline std::string make_zip(const std::map<std::string, std::string>& parts) {
  char path[] = "/tmp/tf_zip_XXXXXX";
  int fd = mkstemp(path);
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : parts) {
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::string out;
  FILE* f = std::fopen(path, "rb");
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  std::remove(path);
  return out;
}

// Raw deflate data with the CRC-32 and the size of what it inflates to (`size` is what an
// archive states, so a test may make it lie).
struct Deflated {
  std::string data;
  std::uint32_t crc = 0;
  std::uint32_t adler = 1;  // for the zlib framing
  std::uint64_t size = 0;
};

// `head`, `unit` `times` over, then `tail`, as one raw deflate stream made by compressing `unit`
// once: each piece ends in a full flush, which empties the compressor's window, so every copy of
// `unit` compresses to the same bytes and is repeated as it is. A repetitive unit of a mebibyte
// takes about a kibibyte, so a gigabyte-sized part is made at once.
inline Deflated deflate_repeated(const std::string& head, const std::string& unit,
                                 std::uint64_t times, const std::string& tail) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto piece = [&zs](const std::string& in, int flush) {
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  auto bytes = [](const std::string& s) { return reinterpret_cast<const Bytef*>(s.data()); };
  auto size = [](const std::string& s) { return static_cast<uInt>(s.size()); };
  uLong crc = crc32(0, bytes(head), size(head));
  uLong adler = adler32(1, bytes(head), size(head));
  auto add = [&](const std::string& s) {
    crc = crc32_combine(crc, crc32(0, bytes(s), size(s)), static_cast<z_off_t>(s.size()));
    adler = adler32_combine(adler, adler32(1, bytes(s), size(s)), static_cast<z_off_t>(s.size()));
  };
  Deflated out;
  out.data = piece(head, Z_FULL_FLUSH);
  if (times > 0) {
    out.data += piece(unit, Z_FULL_FLUSH);  // the first copy starts from a fresh compressor
    const std::string copy = piece(unit, Z_FULL_FLUSH);
    add(unit);
    for (std::uint64_t i = 1; i < times; ++i) {
      out.data += copy;
      add(unit);
    }
  }
  out.data += piece(tail, Z_FINISH);
  deflateEnd(&zs);
  add(tail);
  out.crc = static_cast<std::uint32_t>(crc);
  out.adler = static_cast<std::uint32_t>(adler);
  out.size = head.size() + unit.size() * times + tail.size();
  return out;
}

inline Deflated deflated(const std::string& text) { return deflate_repeated(text, "", 0, ""); }

// The zlib stream of raw deflate data (as a PDF's FlateDecode reads it): header, data, Adler-32.
inline std::string zlib_framed(const Deflated& raw) {
  std::string out = "\x78\xda" + raw.data;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(raw.adler >> shift));
  return out;
}

// A ZIP archive of parts deflated beforehand, each written as it is with the size it states.
inline std::string zip_of_deflated(const std::vector<std::pair<std::string, Deflated>>& parts) {
  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Version 2.0, no flags, deflated, at 1980-01-01 00:00, CRC and sizes.
  auto common = [&le](std::string& out, const Deflated& part) {
    le(out, 20, 2);
    le(out, 0, 2);
    le(out, 8, 2);
    le(out, 0, 2);
    le(out, 0x21, 2);
    le(out, part.crc, 4);
    le(out, part.data.size(), 4);
    le(out, part.size, 4);
  };
  std::string zip;
  std::string directory;
  for (const auto& [name, part] : parts) {
    const std::size_t offset = zip.size();
    le(zip, 0x04034b50, 4);
    common(zip, part);
    le(zip, name.size(), 2);
    le(zip, 0, 2);
    zip += name + part.data;
    le(directory, 0x02014b50, 4);
    le(directory, 20, 2);
    common(directory, part);
    le(directory, name.size(), 2);
    le(directory, 0, 2 * 4);  // extra field, comment, disk, internal attributes
    le(directory, 0, 4);      // external attributes
    le(directory, offset, 4);
    directory += name;
  }
  const std::size_t at = zip.size();
  zip += directory;
  le(zip, 0x06054b50, 4);
  le(zip, 0, 4);
  le(zip, parts.size(), 2);
  le(zip, parts.size(), 2);
  le(zip, directory.size(), 4);
  le(zip, at, 4);
  le(zip, 0, 2);
  return zip;
}

// Sheet XML of about `mebibytes` MiB of rows of 4,096 cells holding 1 (sixteen 64 KiB rows a
// MiB), which deflates to about 2 KiB a MiB.
inline Deflated sheet_of_cells(std::uint64_t mebibytes) {
  std::string row = "<row>";
  for (int i = 0; i < 4096; ++i) row += "<c><v>1</v></c>";
  row += "</row>";
  std::string unit;
  for (int i = 0; i < 16; ++i) unit += row;
  return deflate_repeated("<worksheet><sheetData>", unit, mebibytes, "</sheetData></worksheet>");
}

// Sheet XML of one cell whose inline text is `mebibytes` MiB of "a": about 1 KiB a MiB.
inline Deflated sheet_of_one_text(std::uint64_t mebibytes) {
  return deflate_repeated(R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>)",
                          std::string(1 << 20, 'a'), mebibytes,
                          "</t></is></c></row></sheetData></worksheet>");
}

// An XLSX workbook whose one sheet "S" (the part xl/s.xml) is `sheet`.
inline std::string xlsx_of_sheet(Deflated sheet) {
  return zip_of_deflated(
      {{"xl/workbook.xml",
        deflated(R"(<workbook><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)")},
       {"xl/_rels/workbook.xml.rels",
        deflated(R"(<Relationships><Relationship Id="r1" Target="s.xml"/></Relationships>)")},
       {"xl/s.xml", std::move(sheet)}});
}

// An XLSX workbook with the sheets "Data" and "Other". "Data" holds a header row (id, an empty
// cell, the number 2024, name) and rows with a shared string, an inline string, a date-styled
// number, an error, a boolean and an empty cell.
inline std::string make_xlsx() {
  const std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Other" sheetId="2" r:id="rId2"/></sheets></workbook>)";
  const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>
</Relationships>)";
  const std::string strings =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>id</t></si><si><t>name</t></si><si><r><t>an</t></r><r><t>n</t></r></si></sst>)";
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/></numFmts><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  const std::string sheet1 =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>
<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>2024</v></c><c r="D1" t="s"><v>1</v></c></row>
<row r="2"><c r="A2"><v>1</v></c><c r="B2" s="1"><v>45292.5</v></c><c r="C2" t="b"><v>1</v></c><c r="D2" t="s"><v>2</v></c></row>
<row r="3"><c r="A3"><v>2.5</v></c><c r="B3" s="2"><v>45292</v></c><c r="C3" t="e"><v>#DIV/0!</v></c><c r="D3" t="inlineStr"><is><t>bo</t></is></c></row>
</sheetData></worksheet>)";
  const std::string sheet2 =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="2"><c r="B2" t="str"><v>x</v></c></row></sheetData></worksheet>)";
  return make_zip({{"xl/workbook.xml", workbook},
                   {"xl/_rels/workbook.xml.rels", rels},
                   {"xl/sharedStrings.xml", strings},
                   {"xl/styles.xml", styles},
                   {"xl/worksheets/sheet1.xml", sheet1},
                   {"xl/worksheets/sheet2.xml", sheet2}});
}

// XLSB records: base-128 type and size, then the body.
inline std::string xlsb_record(unsigned type, const std::string& body) {
  std::string out;
  do {
    unsigned char b = type & 0x7F;
    type >>= 7;
    out.push_back(static_cast<char>(type ? b | 0x80 : b));
  } while (type);
  std::size_t size = body.size();
  do {
    unsigned char b = size & 0x7F;
    size >>= 7;
    out.push_back(static_cast<char>(size ? b | 0x80 : b));
  } while (size);
  return out + body;
}

inline std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// An XLS workbook (`xls`) whose first sheet's DIMENSION record states `rows` rows of `columns`
// columns, for however many cells it holds: the XLS library allocates a cell for each as it opens
// the file. Empty when `xls` has no such record.
inline std::string xls_stating_cells(std::string xls, std::uint32_t rows, std::uint16_t columns) {
  const auto at = xls.find(std::string("\x00\x02\x0e\x00", 4));
  if (at == std::string::npos) return {};
  // First row, last row + 1 (4 bytes each), first column, last column + 1 (2 each).
  return xls.replace(at + 4, 12, le(0, 4) + le(rows, 4) + le(0, 2) + le(columns, 2));
}

// An XLWideString of ASCII text.
inline std::string wide(const std::string& s) {
  std::string out = le(s.size(), 4);
  for (char c : s) out += std::string{c, '\0'};
  return out;
}

// An XLSB workbook with one sheet "Bin": header row (shared string "name", inline "x"), then an
// RK integer and a date-styled real, then a boolean and a division-by-zero error.
inline std::string make_xlsb() {
  const std::string workbook = xlsb_record(156, le(0, 4) + le(1, 4) + wide("rId1") + wide("Bin"));
  const std::string rels =
      R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>)";
  const std::string strings = xlsb_record(19, std::string(1, '\0') + wide("name"));
  const std::string xf_plain = le(0, 2) + le(0, 2) + std::string(12, '\0');
  const std::string xf_date = le(0, 2) + le(14, 2) + std::string(12, '\0');
  const std::string styles = xlsb_record(617, "") + xlsb_record(47, xf_plain) +
                             xlsb_record(47, xf_date) + xlsb_record(618, "");
  auto cell = [](unsigned col, unsigned style) { return le(col, 4) + le(style, 4); };
  double serial = 45292.5;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &serial, sizeof bits);
  const std::string sheet =
      xlsb_record(0, le(0, 4) + std::string(8, '\0')) + xlsb_record(7, cell(0, 0) + le(0, 4)) +
      xlsb_record(6, cell(1, 0) + wide("x")) + xlsb_record(0, le(1, 4) + std::string(8, '\0')) +
      xlsb_record(2, cell(0, 0) + le((5u << 2) | 2u, 4)) + xlsb_record(5, cell(1, 1) + le(bits, 8)) +
      xlsb_record(0, le(2, 4) + std::string(8, '\0')) + xlsb_record(4, cell(0, 0) + le(1, 1)) +
      xlsb_record(3, cell(1, 0) + le(0x07, 1));
  return make_zip({{"xl/workbook.bin", workbook},
                   {"xl/_rels/workbook.bin.rels", rels},
                   {"xl/sharedStrings.bin", strings},
                   {"xl/styles.bin", styles},
                   {"xl/worksheets/sheet1.bin", sheet}});
}

// An OpenDocument spreadsheet with one sheet: a header row and rows with repeated cells.
inline std::string make_ods() {
  const std::string content =
      R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>
<table:table table:name="Sheet1">
<table:table-row><table:table-cell office:value-type="string"><text:p>id</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>ok</text:p></table:table-cell><table:table-cell table:number-columns-repeated="1000"/></table:table-row>
<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="float" office:value="7"/><table:table-cell office:value-type="boolean" office:boolean-value="true"/></table:table-row>
<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>
</table:table></office:spreadsheet></office:body></office:document-content>)";
  return make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                   {"content.xml", content}});
}

// A one-page PDF whose page content is `stream`, read through `filter` (" /Filter /FlateDecode",
// or empty), with a correct cross-reference table.
inline std::string pdf_with_content(const std::string& stream, const std::string& filter) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + filter + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A one-page PDF that shows `lines`; with `deflate` the page content is compressed, so that the
// text can be far longer than the file.
inline std::string make_pdf(const std::vector<std::string>& lines, bool deflate = false) {
  std::string stream = "BT /F1 6 Tf 8 TL 20 780 Td";
  for (const auto& line : lines) stream += " (" + line + ") '";
  stream += " ET";
  if (!deflate) return pdf_with_content(stream, "");
  uLongf size = compressBound(stream.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(stream.data()), stream.size(), 9);
  packed.resize(size);
  return pdf_with_content(packed, " /Filter /FlateDecode");
}

// A one-page PDF whose compressed page content inflates to about `mebibytes` MiB of lines of
// text shown on the page, each copy of a MiB over the last (a reader keeps every one).
inline std::string make_pdf_bomb(std::uint64_t mebibytes) {
  std::string unit;
  for (int y = 40; unit.size() < (1u << 20); y = y < 760 ? y + 8 : 40) {
    unit += " 1 0 0 1 20 " + std::to_string(y) + " Tm (xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx) Tj";
  }
  const Deflated content =
      deflate_repeated("BT /F1 6 Tf 8 TL 20 780 Td", unit, mebibytes, " ET");
  return pdf_with_content(zlib_framed(content), " /Filter /FlateDecode");
}

// A one-page PDF that shows "busy" and whose compressed page content then inflates to `mebibytes`
// MiB of graphics states saved and restored ("q Q"): a reader works through every one, showing
// and keeping nothing more, so it holds its reader for as long as it takes (some seconds for 256).
inline std::string make_pdf_busy(std::uint64_t mebibytes) {
  std::string unit;
  while (unit.size() < (1u << 20)) unit += "q Q ";
  const Deflated content =
      deflate_repeated("BT /F1 6 Tf 20 780 Td (busy) Tj ET ", unit, mebibytes, "");
  return pdf_with_content(zlib_framed(content), " /Filter /FlateDecode");
}

}  // namespace corvane::testing
