/*
 * Turns the bytes of an XLS, XLSX, XLSB or ODS workbook into JSON rows of one sheet. read_workbook
 * picks the reader by the leading bytes and, for a ZIP package, by the parts inside. The package
 * readers fetch parts through ZipPackage, which charges a shared PackageBudget, and place cells in
 * a SheetGrid whose rows() yields the result. XLS bytes go to a child process instead, where
 * xls_rows_work runs read_xls and answers in text. In XLSX and XLSB, relations, shared strings and
 * styles must be read before the sheet, whose cells refer to them by index.
 */
#include "transform_formats/workbook.hpp"

#include <expat.h>
#include <freexl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <boost/json/value.hpp>

#include "core/cpu_pool.hpp"
#include "core/file_text.hpp"
#include "core/isolated_child.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/workbook_grid.hpp"

namespace corvane::transform_formats {

namespace {

using Attrs = const XML_Char**;

// The parser is created without namespace handling, so names arrive with whatever prefix the file
// chose. Cutting at the last colon makes "x:sheet" and "sheet" the same to the readers.
std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// expat passes attributes as one array of alternating names and values that ends with a null name,
// hence the step of 2. The returned pointer belongs to expat and holds only during the start
// callback, so readers copy what they keep.
const char* attribute(Attrs attrs, std::string_view wanted_local) {
  for (int i = 0; attrs[i]; i += 2) {
    if (local_name(attrs[i]) == wanted_local) return attrs[i + 1];
  }
  return nullptr;
}

const char* attribute_exact(Attrs attrs, std::string_view wanted) {
  for (int i = 0; attrs[i]; i += 2) {
    if (std::string_view(attrs[i]) == wanted) return attrs[i + 1];
  }
  return nullptr;
}

// An expat parse driven by callbacks; the derived reader gets start, end and text events, and
// counts what it keeps against the read's budget.
class XmlPart {
 public:
  explicit XmlPart(KeptBytes& kept) : kept_(kept) {}
  virtual ~XmlPart() = default;
  virtual void start(std::string_view name, Attrs attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // Set by a reader that has what it needs, or found no room: the rest of the part is not read.
  bool done = false;

 protected:
  // Counts `n` bytes kept; false (and the part read no further) when they do not fit.
  bool keep(std::uint64_t n) {
    // Once `done` is set this returns false even for a size that would fit. That matters because
    // expat still delivers the events left in the current buffer after a reader is done, and a
    // refused reader must not go on storing.
    if (!kept_.take(n)) done = true;
    return !done;
  }
  bool append(std::string& to, std::string_view more) {
    if (!kept_.append(to, more)) done = true;
    return !done;
  }
  KeptBytes& kept_;
};

// A node of a std::map of small keys and values, with the allocator's rounding.
constexpr std::uint64_t kMapNodeBytes = 96;

// expat's blocks carry their size and the budget they count against, so that a start tag or a
// name it must hold whole (a bomb's sheet may be one tag) takes the same budget as the cells.
struct alignas(std::max_align_t) ExpatBlock {
  std::size_t size;
  KeptBytes* kept;
};

// The budget of the parse running on this thread: expat's allocation functions take no context.
thread_local KeptBytes* parse_kept = nullptr;

// The budget is charged before malloc runs, so a refused request never touches the heap, and the
// charge is returned if malloc itself fails. The header is charged too: with 16-byte headers, a
// request for 100 bytes counts 116.
void* expat_alloc(KeptBytes* kept, std::size_t n) {
  const std::size_t whole = n + sizeof(ExpatBlock);
  if (kept && !kept->take(whole)) return nullptr;
  auto* block = static_cast<ExpatBlock*>(std::malloc(whole));
  if (!block) {
    if (kept) kept->give_back(whole);
    return nullptr;
  }
  *block = {n, kept};
  return block + 1;
}

void expat_free(void* p) {
  if (!p) return;
  auto* block = static_cast<ExpatBlock*>(p) - 1;
  // Credits the budget noted in the block, not the one now set for the thread, so charge and
  // credit meet even if the block is freed after its ParseBudget scope has ended.
  if (block->kept) block->kept->give_back(block->size + sizeof(ExpatBlock));
  std::free(block);
}

void* expat_realloc(void* p, std::size_t n) {
  if (!p) return expat_alloc(parse_kept, n);
  auto* old = static_cast<ExpatBlock*>(p) - 1;
  // The new block is taken before the old one is released, so both count for a moment: growing
  // 1000 bytes to 2000 needs room for 3000 and two headers. On refusal the old block stays valid,
  // as expat expects of realloc.
  void* moved = expat_alloc(old->kept, n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(n, old->size));
  expat_free(p);
  return moved;
}

const XML_Memory_Handling_Suite kCountedMemory = {
    [](std::size_t n) { return expat_alloc(parse_kept, n); }, &expat_realloc, &expat_free};

// Sets the budget of expat's allocations on this thread for a scope.
class ParseBudget {
 public:
  // The previous budget is remembered and put back on leaving, so scopes may nest on one thread.
  // The object must be destroyed on the thread that made it, since the pointer it restores is
  // thread-local.
  explicit ParseBudget(KeptBytes& kept) : before_(parse_kept) { parse_kept = &kept; }
  ~ParseBudget() { parse_kept = before_; }
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

 private:
  KeptBytes* before_;
};

using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

Parser xml_parser(XmlPart& reader) {
  Parser parser(XML_ParserCreate_MM(nullptr, &kCountedMemory, nullptr), XML_ParserFree);
  if (!parser) return parser;
  // The parser keeps only the address of the reader, so the reader must stay in place and outlive
  // the parser. The callbacks below turn that pointer back and strip the prefix from element
  // names; attribute names are passed on unstripped.
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(
      parser.get(),
      [](void* ud, const XML_Char* n, const XML_Char** a) {
        static_cast<XmlPart*>(ud)->start(local_name(n), a);
      },
      [](void* ud, const XML_Char* n) { static_cast<XmlPart*>(ud)->end(local_name(n)); });
  XML_SetCharacterDataHandler(parser.get(), [](void* ud, const XML_Char* s, int len) {
    static_cast<XmlPart*>(ud)->text(std::string_view(s, static_cast<std::size_t>(len)));
  });
  return parser;
}

// What one read of a package may inflate and keep, and for how long it may go on.
struct PackageBudget {
  // Holds the watch by reference, so the watch must outlive the budget; `bounds` is a copy. One
  // budget serves a whole read, which is what lets `inflated` and `kept` add up over several
  // parts.
  PackageBudget(const DecodeBounds& b, const ReadWatch& w) : bounds(b), kept(b.kept), watch(w) {}
  DecodeBounds bounds;
  KeptBytes kept;
  const ReadWatch& watch;
  std::uint64_t inflated = 0;  // all parts read so far
};

class ZipPackage {
 public:
  using File = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

  // The archive reads straight from `bytes` without copying or owning them, so the caller's buffer
  // must outlive the package. On success the archive owns the source; if opening fails, the source
  // still belongs to this function and has to be freed here. Error texts are copied before
  // zip_error_fini releases them.
  static std::expected<std::unique_ptr<ZipPackage>, std::string> open(std::string_view bytes,
                                                                      PackageBudget& budget) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!src) {
      std::string m = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(m);
    }
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!archive) {
      std::string m = zip_error_strerror(&error);
      zip_source_free(src);
      zip_error_fini(&error);
      return std::unexpected(m);
    }
    zip_error_fini(&error);
    return std::unique_ptr<ZipPackage>(new ZipPackage(archive, budget));
  }
  ~ZipPackage() { zip_discard(archive_); }

  bool has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }
  KeptBytes& kept() const { return budget_.kept; }
  const ReadWatch& watch() const { return budget_.watch; }

  // The whole part, kept until the read ends.
  std::expected<std::string, std::string> read(const std::string& name) const {
    auto file = open_part(name);
    if (!file) return std::unexpected(file.error());
    std::string out;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    while (true) {
      auto n = next_piece(file->get(), name, total, buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      // The text is charged as it grows and nothing is given back when the string dies, so parts
      // read this way use up the budget for the rest of the read.
      if (!budget_.kept.append(out, std::string_view(buffer.data(), *n))) {
        return std::unexpected(budget_.kept.refusal());
      }
    }
  }

  // Streams the part through expat into the reader, stopping at the bounds.
  std::expected<void, std::string> parse(const std::string& name, XmlPart& reader) const {
    auto file = open_part(name);
    if (!file) return std::unexpected(file.error());
    // Set before the parser is created, because creating it already allocates. Locals are
    // destroyed in reverse order, so the parser frees its memory before the old budget comes back.
    ParseBudget scope(budget_.kept);
    Parser parser = xml_parser(reader);
    if (!parser) {
      return std::unexpected(budget_.kept.over() ? budget_.kept.refusal() : "out of memory");
    }
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    while (!reader.done) {
      auto n = next_piece(file->get(), name, total, buffer);
      if (!n) return std::unexpected(n.error());
      // A piece of 0 bytes marks the end of the part and is handed to expat as the final call;
      // this is how an XML text that breaks off early is reported as an error.
      if (XML_Parse(parser.get(), buffer.data(), static_cast<int>(*n), *n == 0) ==
          XML_STATUS_ERROR) {
        // A reader that is done no longer cares whether the rest is well formed. If it stopped for
        // lack of room instead, the check after the loop still turns that into a refusal.
        if (reader.done) break;
        // expat reports a refused allocation as its own out-of-memory error, so the budget is
        // asked first and the message names the bound that was hit.
        if (budget_.kept.over()) return std::unexpected(budget_.kept.refusal());
        return std::unexpected(
            "part " + name + ": " + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser.get())));
      }
      if (*n == 0) break;
    }
    // Catches a reader that stopped because its text or cells did not fit. A reader that stopped
    // for another reason ends in success here, so its caller must look at the reader or the grid
    // to learn why.
    if (budget_.kept.over()) return std::unexpected(budget_.kept.refusal());
    return {};
  }

 private:
  ZipPackage(zip_t* a, PackageBudget& budget) : archive_(a), budget_(budget) {}

  std::string too_large(const std::string& name) const {
    return "part " + name + " inflates beyond " +
           describe_bound(budget_.bounds.part, kPartMultiple);
  }

  // A part opened for reading; one whose entry states a size past the part bound is refused
  // before anything is inflated.
  std::expected<File, std::string> open_part(const std::string& name) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive_, name.c_str(), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
        stat.size > budget_.bounds.part) {
      return std::unexpected(too_large(name));
    }
    zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
    if (!file) return std::unexpected("part " + name + " is missing or unreadable");
    return File(file, zip_fclose);
  }

  // The next piece of a part (0 bytes at its end), counted against the part's bound and the
  // package's: an entry may state a smaller size than it inflates to. None once the read's watch
  // ends it.
  std::expected<std::size_t, std::string> next_piece(zip_file_t* file, const std::string& name,
                                                     std::uint64_t& part_total,
                                                     std::vector<char>& buffer) const {
    // The time and stop check runs once per piece, so a long part can be ended between two buffers
    // of 64 KiB.
    if (auto ended = budget_.watch.ended()) return std::unexpected(std::move(*ended));
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected("part " + name + " could not be inflated");
    part_total += static_cast<std::uint64_t>(n);
    budget_.inflated += static_cast<std::uint64_t>(n);
    // The totals are tested after the piece is inflated, so a part may pass its bound by at most
    // one buffer before it is refused. The part bound is tested first, and so a single oversized
    // part is named in the message.
    if (part_total > budget_.bounds.part) return std::unexpected(too_large(name));
    if (budget_.inflated > budget_.bounds.input) {
      return std::unexpected("the parts read inflate beyond " +
                             describe_bound(budget_.bounds.input, kInputMultiple));
    }
    return static_cast<std::size_t>(n);
  }

  zip_t* archive_;
  PackageBudget& budget_;
};

// ----- XLSX -----

struct SheetEntry {
  std::string name;
  std::string rel_id;
};

class WorkbookPart : public XmlPart {
 public:
  using XmlPart::XmlPart;
  std::vector<SheetEntry> sheets;
  void start(std::string_view name, Attrs a) override {
    if (name != "sheet") return;
    const char* n = attribute_exact(a, "name");
    const char* id = nullptr;
    for (int i = 0; a[i]; i += 2) {
      std::string_view an(a[i]);
      // The relation id carries a namespace prefix that files may choose freely ("r:id" is usual),
      // so it is matched by local name, unlike the exact "name" above.
      if (an != "sheetId" && local_name(an) == "id") id = a[i + 1];
    }
    // Sheets keep the order of the document, which makes the first entry the default sheet. A
    // missing attribute becomes an empty text; an entry whose id matches no relation fails later,
    // when the sheet's part is looked up.
    SheetEntry entry{n ? n : "", id ? id : ""};
    if (!keep(sizeof entry + entry.name.size() + entry.rel_id.size())) return;
    sheets.push_back(std::move(entry));
  }
  void end(std::string_view) override {}
};

class RelsPart : public XmlPart {
 public:
  using XmlPart::XmlPart;
  std::map<std::string, std::string> targets;
  void start(std::string_view name, Attrs a) override {
    if (name != "Relationship") return;
    const char* id = attribute_exact(a, "Id");
    const char* target = attribute_exact(a, "Target");
    // Relations lacking an id or a target are skipped. If an id occurs twice the later target
    // wins, though both are charged.
    if (!id || !target || !keep(kMapNodeBytes + std::strlen(id) + std::strlen(target))) return;
    targets[id] = target;
  }
  void end(std::string_view) override {}
};

class SharedStringsPart : public XmlPart {
 public:
  using XmlPart::XmlPart;
  std::vector<std::string> strings;
  void start(std::string_view name, Attrs) override {
    if (name == "si") {
      // Each <si> adds one entry, even an empty one, because cells refer to strings by position.
      // When the budget refuses it, in_si_ stays false, so text still arriving from the current
      // buffer is not appended to an entry that was never made.
      if (!keep(sizeof(std::string))) return;
      strings.emplace_back();
      in_si_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t") {
      in_t_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") in_si_ = false;
    if (name == "rPh") --phonetic_;
    if (name == "t") in_t_ = false;
  }
  void text(std::string_view s) override {
    // expat may deliver one text in several calls, and a rich string has several <t> runs, so
    // pieces are joined: runs "Hel" and "lo" give "Hello". Text inside <rPh> is a reading aid for
    // the characters, not part of the value.
    if (in_si_ && in_t_ && phonetic_ == 0) append(strings.back(), s);
  }

 private:
  bool in_si_ = false;
  bool in_t_ = false;
  int phonetic_ = 0;
};

// Looks for a date or time letter that is really part of the pattern. "yyyy-mm-dd" is a date at
// its first letter; "[Red]0.00" is not, as the letters sit in brackets; neither is "0 \"days\"",
// where they are quoted. A character after a backslash, '_' or '*' is literal and is skipped.
bool is_date_format_code(std::string_view code) {
  bool quoted = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      ++bracket;
    } else if (c == ']') {
      --bracket;
    } else if (bracket == 0 && std::string_view("yYmMdDhHsS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Built-in formats are referred to by number alone, with no format code in the file to examine, so
// dates among them are known by their ids: 14 is one, 44 is not.
bool is_builtin_date_format(int id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

class StylesPart : public XmlPart {
 public:
  using XmlPart::XmlPart;
  std::vector<bool> date_styles;
  void start(std::string_view name, Attrs a) override {
    if (name == "numFmt") {
      const char* id = attribute_exact(a, "numFmtId");
      const char* code = attribute_exact(a, "formatCode");
      // The custom formats come before <cellXfs> in a styles part, so the table is filled by the
      // time the style entries below look into it.
      if (id && code && keep(kMapNodeBytes)) custom_[std::atoi(id)] = is_date_format_code(code);
    } else if (name == "cellXfs") {
      in_xfs_ = true;
    } else if (name == "xf" && in_xfs_ && keep(1)) {
      const char* id = attribute_exact(a, "numFmtId");
      int n = id ? std::atoi(id) : 0;
      auto it = custom_.find(n);
      date_styles.push_back(it != custom_.end() ? it->second : is_builtin_date_format(n));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_xfs_ = false;
  }

 private:
  std::map<int, bool> custom_;
  bool in_xfs_ = false;
};

// An unknown error text gives no name, and the caller then falls back to "Value".
// binary_error_name uses the same names, so XLSX and XLSB errors read alike.
std::optional<std::string> error_name(std::string_view v) {
  if (v == "#DIV/0!") return "Div0";
  if (v == "#N/A") return "NA";
  if (v == "#NAME?") return "Name";
  if (v == "#NULL!") return "Null";
  if (v == "#NUM!") return "Num";
  if (v == "#REF!") return "Ref";
  if (v == "#VALUE!") return "Value";
  if (v == "#GETTING_DATA") return "GettingData";
  return std::nullopt;
}

// A number cell: integral texts stay integers, others are floats.
SheetCell number_cell(std::string_view text) {
  SheetCell cell;
  std::int64_t i = 0;
  // The integer parse must use up the whole text. "42" gives Int 42; "42.0" stops at the point and
  // becomes Float 42; 9223372036854775808 does not fit 64 bits and also becomes a Float. A text
  // that is no number at all, the empty one included, gives a Float holding NaN.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) {
    cell.kind = SheetCell::Kind::Int;
    cell.i = i;
    // The double is filled in for integers as well, because a date style later changes only the
    // kind of the cell and leaves its number in place.
    cell.d = static_cast<double>(i);
    return cell;
  }
  double d = 0;
  auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
  cell.kind = SheetCell::Kind::Float;
  cell.d = (ec2 == std::errc() && q == text.data() + text.size()) ? d : std::nan("");
  return cell;
}

class SheetPart : public XmlPart {
 public:
  // Grid, strings and styles are held by reference and must outlive the parse; the two tables have
  // to be complete before it starts.
  SheetPart(KeptBytes& kept, SheetGrid& grid, const std::vector<std::string>& strings,
            const std::vector<bool>& date_styles)
      : XmlPart(kept), grid_(grid), strings_(strings), date_styles_(date_styles) {}

  void start(std::string_view name, Attrs a) override {
    if (name == "row") {
      const char* r = attribute_exact(a, "r");
      // Row numbers in the file count from 1, here from 0. A row without a number follows the one
      // before it: no number, then r="5", then no number gives rows 0, 4 and 5. The first row
      // needs its own case because row_ already starts at 0.
      row_ = r ? static_cast<std::uint64_t>(std::strtoull(r, nullptr, 10)) - 1 : row_ + 1;
      if (!r && first_row_) row_ = 0;
      first_row_ = false;
      col_ = 0;
      next_col_ = 0;
    } else if (name == "c") {
      const char* r = attribute_exact(a, "r");
      std::uint64_t row = row_;
      std::uint64_t col = next_col_;
      // The running position is the default and the cell's own reference overrides it. The next
      // cell without a reference continues to the right: after one placed in column 2 comes column
      // 3.
      if (r) parse_cell_reference(r, row, col);
      row_ = row;
      col_ = col;
      next_col_ = col + 1;
      const char* t = attribute_exact(a, "t");
      type_ = t ? t : "n";
      const char* s = attribute_exact(a, "s");
      style_ = s ? std::atoi(s) : 0;
      value_.clear();
      has_value_ = false;
      in_cell_ = true;
    } else if ((name == "v" || name == "t") && in_cell_) {
      in_value_ = true;
      has_value_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    }
  }

  void end(std::string_view name) override {
    if (name == "v" || name == "t") in_value_ = false;
    if (name == "rPh") --phonetic_;
    if (name != "c") return;
    in_cell_ = false;
    // A cell with no value element, such as one that is only formatted, is not placed in the grid
    // at all.
    if (!has_value_) return;
    SheetCell cell;
    if (type_ == "s") {
      std::size_t idx = std::strtoull(value_.c_str(), nullptr, 10);
      cell.kind = SheetCell::Kind::String;
      // The value of a shared-string cell is an index into the table. An index past its end leaves
      // an empty string instead of failing the read.
      if (idx < strings_.size()) cell.s = strings_[idx];
    } else if (type_ == "str" || type_ == "inlineStr" || type_ == "d") {
      cell.kind = SheetCell::Kind::String;
      cell.s = value_;
    } else if (type_ == "b") {
      cell.kind = SheetCell::Kind::Bool;
      cell.b = value_ == "1" || value_ == "true";
    } else if (type_ == "e") {
      cell.kind = SheetCell::Kind::Error;
      cell.s = error_name(value_).value_or("Value");
    } else {
      if (value_.empty()) return;
      cell = number_cell(value_);
      // Only the kind changes; the serial number stays in cell.d. The style number comes from the
      // file, so it is checked against the table at both ends before it is used as an index.
      if (style_ >= 0 && static_cast<std::size_t>(style_) < date_styles_.size() &&
          date_styles_[static_cast<std::size_t>(style_)]) {
        cell.kind = SheetCell::Kind::DateSerial;
      }
    }
    grid_.add(row_, col_, std::move(cell));
    // Ends the parse once the grid is over its bound. The parse still counts as successful, so the
    // caller turns to grid.rows() for the outcome.
    if (grid_.overflowed()) done = true;
  }

  void text(std::string_view s) override {
    if (in_value_ && phonetic_ == 0) append(value_, s);
  }

 private:
  SheetGrid& grid_;
  const std::vector<std::string>& strings_;
  const std::vector<bool>& date_styles_;
  std::uint64_t row_ = 0, col_ = 0, next_col_ = 0;
  bool first_row_ = true;
  std::string type_;
  int style_ = 0;
  std::string value_;
  bool has_value_ = false, in_cell_ = false, in_value_ = false;
  int phonetic_ = 0;
};

// A target with a leading slash counts from the package root, others from the "xl" folder:
// "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" both give "xl/worksheets/sheet1.xml",
// since ZIP entry names have no leading slash.
std::string resolve_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

std::expected<boost::json::value, std::string> read_xlsx(const ZipPackage& zip,
                                                         const std::optional<std::string>& sheet,
                                                         bool headers, std::uint64_t bound) {
  auto unreadable = [](const std::string& why) {
    return std::unexpected("not a readable workbook: " + why);
  };
  WorkbookPart workbook(zip.kept());
  if (auto r = zip.parse("xl/workbook.xml", workbook); !r) return unreadable(r.error());
  RelsPart rels(zip.kept());
  // Relations, shared strings and styles may be absent: then their tables stay empty. Without
  // relations, though, no sheet can be matched to its part and the read fails further down.
  if (zip.has("xl/_rels/workbook.xml.rels")) {
    if (auto r = zip.parse("xl/_rels/workbook.xml.rels", rels); !r) return unreadable(r.error());
  }
  SharedStringsPart strings(zip.kept());
  if (zip.has("xl/sharedStrings.xml")) {
    if (auto r = zip.parse("xl/sharedStrings.xml", strings); !r) return unreadable(r.error());
  }
  StylesPart styles(zip.kept());
  if (zip.has("xl/styles.xml")) {
    if (auto r = zip.parse("xl/styles.xml", styles); !r) return unreadable(r.error());
  }
  if (!sheet && workbook.sheets.empty()) {
    return std::unexpected(std::string("the workbook has no sheets"));
  }
  // Without a requested name the first listed sheet is read. Names are compared exactly, and the
  // first of two equal names wins.
  const std::string name = sheet ? *sheet : workbook.sheets.front().name;
  const SheetEntry* entry = nullptr;
  for (const auto& s : workbook.sheets) {
    if (s.name == name) {
      entry = &s;
      break;
    }
  }
  auto unreadable_sheet = [&](const std::string& why) {
    return std::unexpected("sheet '" + name + "' could not be read: " + why);
  };
  if (!entry) return unreadable_sheet("no sheet of that name");
  auto target = rels.targets.find(entry->rel_id);
  if (target == rels.targets.end()) return unreadable_sheet("the sheet has no part");
  SheetGrid grid(bound, zip.kept(), zip.watch());
  SheetPart part(zip.kept(), grid, strings.strings, styles.date_styles);
  if (auto r = zip.parse(resolve_target(target->second), part); !r) {
    return unreadable_sheet(r.error());
  }
  auto rows = grid.rows(headers);
  if (!rows) return unreadable_sheet(rows.error());
  return rows;
}

// ----- XLSB -----

// The binary records of an XLSB part: a type and a size, each a little-endian base-128 number.
class RecordReader {
 public:
  // Keeps views only: the data and the watch must outlive the reader, and each body handed out
  // points into that data.
  RecordReader(std::string_view data, const ReadWatch& watch) : data_(data), watch_(watch) {}
  // False at the end or on a truncated record (the rest of the part is then ignored), and once
  // the read's watch ends the read (ended() then says why).
  bool next(std::uint32_t& type, std::string_view& body) {
    if (pos_ >= data_.size()) return false;
    // Asking the watch for each of the short records would be wasteful, so it is asked at every
    // 4096th. A caller has to look at ended() after its loop, because false alone does not tell a
    // stopped read from the end of the part.
    if (++count_ % kRecordsBetweenChecks == 0 && (ended_ = watch_.ended())) return false;
    std::uint32_t t = 0;
    // Each byte gives 7 bits, lowest first, and its top bit says that another follows. The bytes
    // 0x9C 0x01 make 28 + (1 << 7) = 156. A type takes at most 2 bytes, a size at most 4.
    for (int i = 0; i < 2; ++i) {
      if (pos_ >= data_.size()) return false;
      auto b = static_cast<unsigned char>(data_[pos_++]);
      t |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= data_.size()) return false;
      auto b = static_cast<unsigned char>(data_[pos_++]);
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (size > data_.size() - pos_) return false;
    type = t;
    body = data_.substr(pos_, size);
    pos_ += size;
    return true;
  }
  const std::optional<std::string>& ended() const { return ended_; }

 private:
  static constexpr std::uint64_t kRecordsBetweenChecks = 4096;
  std::string_view data_;
  const ReadWatch& watch_;
  std::size_t pos_ = 0;
  std::uint64_t count_ = 0;
  std::optional<std::string> ended_;
};

// Little-endian reads that fail on short bodies instead of reading past them.
struct BinaryCursor {
  std::string_view b;
  std::size_t p = 0;
  bool ok = true;
  std::uint64_t uint(int bytes) {
    // Failure sticks: after one short read `ok` stays false and later reads return 0. Callers can
    // therefore read several fields in a row and test `ok` once at the end.
    if (!ok || b.size() - p < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[p + i])) << (8 * i);
    }
    p += static_cast<std::size_t>(bytes);
    return v;
  }
  double real() {
    std::uint64_t bits = uint(8);
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // XLWideString: a character count and UTF-16LE code units.
  std::string wide() {
    std::uint64_t n = uint(4);
    // The count is compared with the bytes left, two per unit, before the loop starts. A false
    // count of billions in a short body fails at once instead of running the loop.
    if (!ok || n > (b.size() - p) / 2) {
      ok = false;
      return {};
    }
    std::string out;
    for (std::uint64_t i = 0; i < n; ++i) {
      char32_t u = static_cast<char32_t>(uint(2));
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
        char32_t lo = static_cast<char32_t>(uint(2));
        ++i;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      }
      // A low surrogate standing alone, or a high one in the last place, has no character of its
      // own and becomes U+FFFD.
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
      text::append_utf8(out, u);
    }
    return out;
  }
};

std::optional<std::string> binary_error_name(std::uint64_t code) {
  switch (code) {
    case 0x00: return "Null";
    case 0x07: return "Div0";
    case 0x0F: return "Value";
    case 0x17: return "Ref";
    case 0x1D: return "Name";
    case 0x24: return "Num";
    case 0x2A: return "NA";
    case 0x2B: return "GettingData";
  }
  return std::nullopt;
}

std::expected<boost::json::value, std::string> read_xlsb(const ZipPackage& zip,
                                                         const std::optional<std::string>& sheet,
                                                         bool headers, std::uint64_t bound) {
  auto unreadable = [](const std::string& why) {
    return std::unexpected("not a readable workbook: " + why);
  };
  auto workbook = zip.read("xl/workbook.bin");
  if (!workbook) return unreadable(workbook.error());
  std::vector<SheetEntry> sheets;
  {
    RecordReader records(*workbook, zip.watch());
    std::uint32_t type = 0;
    std::string_view body;
    while (records.next(type, body)) {
      if (type != 156) continue;  // BrtBundleSh
      BinaryCursor c{body};
      c.uint(4);
      c.uint(4);
      std::string rel;
      std::uint64_t rel_len = c.uint(4);
      // The relation id may be absent, marked by 0xFFFFFFFF in place of its length. Otherwise the
      // cursor goes back 4 bytes, since wide() reads the length itself. Both steps must come
      // before the name, which follows directly.
      if (c.ok && rel_len != 0xFFFFFFFF) {
        c.p -= 4;
        rel = c.wide();
      }
      std::string name = c.wide();
      if (!c.ok) return unreadable("a damaged sheet record");
      if (!zip.kept().take(sizeof(SheetEntry) + name.size() + rel.size())) {
        return unreadable(zip.kept().refusal());
      }
      sheets.push_back({name, rel});
    }
    // Checked after each record loop, so that a read stopped by its watch is reported as such and
    // not taken for a part with fewer records.
    if (records.ended()) return unreadable(*records.ended());
  }
  RelsPart rels(zip.kept());
  if (zip.has("xl/_rels/workbook.bin.rels")) {
    if (auto r = zip.parse("xl/_rels/workbook.bin.rels", rels); !r) return unreadable(r.error());
  }
  std::vector<std::string> strings;
  if (zip.has("xl/sharedStrings.bin")) {
    auto sst = zip.read("xl/sharedStrings.bin");
    if (!sst) return unreadable(sst.error());
    RecordReader records(*sst, zip.watch());
    std::uint32_t type = 0;
    std::string_view body;
    while (records.next(type, body)) {
      if (type != 19) continue;  // BrtSSTItem
      BinaryCursor c{body};
      // One byte precedes the text and is skipped; whatever follows the text in the record is
      // ignored. Items are stored in order, because cells refer to them by position.
      c.uint(1);
      std::string text = c.wide();
      if (!zip.kept().take(sizeof text + text.size())) return unreadable(zip.kept().refusal());
      strings.push_back(std::move(text));
    }
    if (records.ended()) return unreadable(*records.ended());
  }
  std::vector<bool> date_styles;
  if (zip.has("xl/styles.bin")) {
    auto styles = zip.read("xl/styles.bin");
    if (!styles) return unreadable(styles.error());
    std::map<std::uint64_t, bool> custom;
    bool in_xfs = false;
    RecordReader records(*styles, zip.watch());
    std::uint32_t type = 0;
    std::string_view body;
    while (records.next(type, body)) {
      BinaryCursor c{body};
      // Charged before the record is decoded, and at the price of a map node for both kinds,
      // although a style entry takes far less.
      if ((type == 44 || type == 47) && !zip.kept().take(kMapNodeBytes)) {
        return unreadable(zip.kept().refusal());
      }
      if (type == 44) {  // BrtFmt
        std::uint64_t id = c.uint(2);
        custom[id] = is_date_format_code(c.wide());
      } else if (type == 617) {
        in_xfs = true;
      } else if (type == 618) {
        in_xfs = false;
      } else if (type == 47 && in_xfs) {  // BrtXF
        c.uint(2);
        std::uint64_t fmt = c.uint(2);
        auto it = custom.find(fmt);
        date_styles.push_back(it != custom.end() ? it->second
                                                 : is_builtin_date_format(static_cast<int>(fmt)));
      }
    }
    if (records.ended()) return unreadable(*records.ended());
  }
  if (!sheet && sheets.empty()) return std::unexpected(std::string("the workbook has no sheets"));
  const std::string name = sheet ? *sheet : sheets.front().name;
  const SheetEntry* entry = nullptr;
  for (const auto& s : sheets) {
    if (s.name == name) {
      entry = &s;
      break;
    }
  }
  auto unreadable_sheet = [&](const std::string& why) {
    return std::unexpected("sheet '" + name + "' could not be read: " + why);
  };
  if (!entry) return unreadable_sheet("no sheet of that name");
  auto target = rels.targets.find(entry->rel_id);
  if (target == rels.targets.end()) return unreadable_sheet("the sheet has no part");
  auto part = zip.read(resolve_target(target->second));
  if (!part) return unreadable_sheet(part.error());
  SheetGrid grid(bound, zip.kept(), zip.watch());
  RecordReader records(*part, zip.watch());
  std::uint32_t type = 0;
  std::string_view body;
  std::uint64_t row = 0;
  while (records.next(type, body) && !grid.overflowed()) {
    BinaryCursor c{body};
    if (type == 0) {  // BrtRowHdr
      // Cell records carry no row, so the last row header applies to the cells that follow until
      // the next one.
      row = c.uint(4);
      continue;
    }
    if (type < 2 || type > 11) continue;
    const std::uint64_t col = c.uint(4);
    // The style number takes the low 24 bits of this field; the top 8 are cut off so that they do
    // not spoil the index.
    const std::uint64_t style = c.uint(4) & 0xFFFFFF;
    SheetCell cell;
    switch (type) {
      case 2: {  // BrtCellRk
        const auto rk = static_cast<std::uint32_t>(c.uint(4));
        // Bit 0x02 marks an integer in the upper 30 bits, bit 0x01 a value to be divided by 100.
        // 0xC0E7 has both set: 49383 >> 2 is 12345, giving 123.45. The cast to a signed type comes
        // before the shift so that negative numbers keep their sign.
        if (rk & 0x02) {
          const std::int64_t whole = static_cast<std::int32_t>(rk) >> 2;
          if (rk & 0x01) {
            cell.kind = SheetCell::Kind::Float;
            cell.d = static_cast<double>(whole) / 100;
          } else {
            cell.kind = SheetCell::Kind::Int;
            cell.i = whole;
            cell.d = static_cast<double>(whole);
          }
        } else {
          // Without the integer bit, the upper 30 bits are the top of a double whose other bits
          // are zero: 0x3FF00000 gives 1.0, and 0x3FF00001 gives 0.01.
          std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
          double d = 0;
          std::memcpy(&d, &bits, sizeof d);
          cell.kind = SheetCell::Kind::Float;
          cell.d = (rk & 0x01) ? d / 100 : d;
        }
        break;
      }
      case 3:
      case 11:
        cell.kind = SheetCell::Kind::Error;
        cell.s = binary_error_name(c.uint(1)).value_or("Value");
        break;
      case 4:
      case 10:
        cell.kind = SheetCell::Kind::Bool;
        cell.b = c.uint(1) != 0;
        break;
      case 5:
      case 9:
        cell.kind = SheetCell::Kind::Float;
        cell.d = c.real();
        break;
      case 6:
      case 8:
        cell.kind = SheetCell::Kind::String;
        cell.s = c.wide();
        break;
      case 7: {
        const std::uint64_t idx = c.uint(4);
        cell.kind = SheetCell::Kind::String;
        if (idx < strings.size()) cell.s = strings[idx];
        break;
      }
    }
    // One test covers every read made for this record, before the cell reaches the grid.
    if (!c.ok) return unreadable_sheet("a damaged cell record");
    if (cell.kind == SheetCell::Kind::Float || cell.kind == SheetCell::Kind::Int) {
      if (style < date_styles.size() && date_styles[style]) cell.kind = SheetCell::Kind::DateSerial;
    }
    // A cell in a row that the grid does not keep still reports its position through touch(), so
    // its contents are dropped but not its place in the sheet's extent.
    if (grid.keeps(row)) {
      grid.add(row, col, std::move(cell));
    } else {
      grid.touch(row, col);
    }
  }
  if (records.ended()) return unreadable_sheet(*records.ended());
  auto rows = grid.rows(headers);
  if (!rows) return unreadable_sheet(rows.error());
  return rows;
}

// ----- ODS -----

class OdsContent : public XmlPart {
 public:
  OdsContent(KeptBytes& kept, SheetGrid& grid, const std::optional<std::string>& sheet)
      : XmlPart(kept), grid_(grid), wanted_(sheet) {}
  std::vector<std::string> names;
  bool found = false;
  bool too_large = false;

  void start(std::string_view name, Attrs a) override {
    if (name == "table" && depth_table_ == 0) {
      const char* n = attribute(a, "name");
      names.emplace_back(n ? n : "");
      // Only one sheet becomes active: the first whose name matches or, with no name wanted, the
      // first in the document. Tables nested in a cell raise the depth and never get here, so they
      // are neither listed nor read.
      active_ = !found && (wanted_ ? names.back() == *wanted_ : names.size() == 1);
      if (active_) found = true;
      row_ = 0;
      ++depth_table_;
      return;
    }
    if (name == "table") ++depth_table_;
    if (!active_ || depth_table_ != 1) return;
    if (name == "table-row") {
      const char* rep = attribute(a, "number-rows-repeated");
      // A missing or zero repeat count is treated as 1, so each row element moves the position on
      // by at least one row.
      row_repeat_ = rep ? std::max<std::uint64_t>(1, std::strtoull(rep, nullptr, 10)) : 1;
      col_ = 0;
      row_cells_.clear();
      // The waiting cells of the previous row are gone by now, so their charge is returned;
      // otherwise each row would be counted for good, on top of what the grid holds.
      kept_.give_back(row_cells_bytes_);
      row_cells_bytes_ = 0;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      const char* rep = attribute(a, "number-columns-repeated");
      col_repeat_ = rep ? std::max<std::uint64_t>(1, std::strtoull(rep, nullptr, 10)) : 1;
      cell_.reset();
      text_.clear();
      paragraphs_ = 0;
      const char* type = attribute(a, "value-type");
      in_cell_ = true;
      // A cell without a value type is empty: cell_ stays unset, so nothing is stored, but the end
      // event still moves the column on.
      if (!type) return;
      std::string_view t(type);
      SheetCell c;
      if (t == "float" || t == "percentage" || t == "currency") {
        const char* v = attribute(a, "value");
        c = number_cell(v ? v : "");
      } else if (t == "boolean") {
        const char* v = attribute(a, "boolean-value");
        c.kind = SheetCell::Kind::Bool;
        c.b = v && std::string_view(v) == "true";
      } else if (t == "date" || t == "time") {
        const char* v = attribute(a, t == "date" ? "date-value" : "time-value");
        c.kind = SheetCell::Kind::String;
        c.s = v ? v : "";
      } else {
        c.kind = SheetCell::Kind::String;
        // The text of a string cell comes later, in its paragraphs, so it is filled in when the
        // cell ends. Numbers, booleans, dates and times take their value from an attribute, and
        // the displayed text is ignored.
        string_cell_ = true;
      }
      cell_ = std::move(c);
    } else if (in_cell_ && name == "p") {
      // A line feed goes between paragraphs, not after them: two paragraphs "a" and "b" give
      // "a\nb".
      if (paragraphs_++ > 0) append(text_, "\n");
      in_p_ = true;
    } else if (in_cell_ && name == "s") {
      const char* c = attribute(a, "c");
      // ODS writes a run of spaces as one element with a count, 1 if none is given. The cap of
      // 1024 keeps a huge count from building a huge string before the budget is asked.
      append(text_, std::string(
                        std::min<std::size_t>(c ? std::strtoull(c, nullptr, 10) : 1, 1024), ' '));
    } else if (in_cell_ && name == "tab") {
      append(text_, "\t");
    } else if (in_cell_ && name == "line-break") {
      append(text_, "\n");
    }
  }

  void end(std::string_view name) override {
    if (name == "table") {
      --depth_table_;
      if (depth_table_ == 0) {
        // Later tables are never read once the wanted one ends, so `names` is complete only if no
        // sheet matched.
        if (active_) done = true;  // the wanted sheet is read; the rest is not needed
        active_ = false;
      }
      return;
    }
    if (!active_ || depth_table_ != 1) return;
    if (name == "p") in_p_ = false;
    if (name == "table-cell" || name == "covered-table-cell") {
      in_cell_ = false;
      if (cell_ && string_cell_) cell_->s = text_;
      string_cell_ = false;
      if (cell_) {
        // Cells of a repeated row are placed when the row ends.
        std::uint64_t n = std::min<std::uint64_t>(col_repeat_, 16384);
        // `n` is set to 0 after the flag is raised, so no copy is made while the rest of the
        // buffer is worked off. read_ods turns the flag into an error, since the parse itself ends
        // without one.
        if (row_cells_.size() + n > kMaxSheetCells) {
          too_large = true;
          done = true;
          n = 0;
        }
        // The copies wait for the row's end: they are kept as much as placed cells are.
        const std::uint64_t bytes = n * (sizeof(row_cells_[0]) + cell_->s.size());
        if (n > 0 && !keep(bytes)) return;
        row_cells_bytes_ += bytes;
        for (std::uint64_t k = 0; k < n; ++k) row_cells_.emplace_back(col_ + k, *cell_);
      }
      // Moves by the full repeat count, not the capped one, so cells further right keep their true
      // column. For empty cells this is the only effect of a repeat.
      col_ += col_repeat_;
    } else if (name == "table-row") {
      // A row without stored cells only moves the position on, so a long run of empty filler rows
      // adds nothing to the sheet's extent.
      if (!row_cells_.empty()) {
        for (std::uint64_t k = 0; k < row_repeat_; ++k) {
          const std::uint64_t r = row_ + k;
          if (!grid_.keeps(r)) {
            // Beyond the kept rows only the extent matters.
            const std::uint64_t last = row_ + row_repeat_ - 1;
            // The loop ends at the first row the grid does not keep, and the last repeated row
            // stands for the others. A row at 10 repeated 1000000 times touches row 1000009 once,
            // in its first and last column, instead of looping through them all.
            grid_.touch(last, row_cells_.front().first);
            grid_.touch(last, row_cells_.back().first);
            break;
          }
          for (const auto& [c, cell] : row_cells_) grid_.add(r, c, cell);
          if (grid_.overflowed()) {
            done = true;
            break;
          }
        }
      }
      row_ += row_repeat_;
    }
  }

  void text(std::string_view s) override {
    if (in_p_) append(text_, s);
  }

 private:
  SheetGrid& grid_;
  std::optional<std::string> wanted_;
  bool active_ = false;
  int depth_table_ = 0;
  std::uint64_t row_ = 0, col_ = 0, row_repeat_ = 1, col_repeat_ = 1;
  std::optional<SheetCell> cell_;
  bool string_cell_ = false, in_cell_ = false, in_p_ = false;
  int paragraphs_ = 0;
  std::string text_;
  std::vector<std::pair<std::uint64_t, SheetCell>> row_cells_;
  std::uint64_t row_cells_bytes_ = 0;
};

std::expected<boost::json::value, std::string> read_ods(const ZipPackage& zip,
                                                        const std::optional<std::string>& sheet,
                                                        bool headers, std::uint64_t bound) {
  SheetGrid grid(bound, zip.kept(), zip.watch());
  OdsContent content(zip.kept(), grid, sheet);
  auto r = zip.parse("content.xml", content);
  if (!r) return std::unexpected("not a readable workbook: " + r.error());
  if (content.names.empty() && !sheet) {
    return std::unexpected(std::string("the workbook has no sheets"));
  }
  // names.front() is reached only when no sheet was asked for, and the check above has already
  // ruled out an empty list in that case.
  const std::string name = sheet ? *sheet : content.names.front();
  if (!content.found) {
    return std::unexpected("sheet '" + name + "' could not be read: no sheet of that name");
  }
  if (content.too_large) {
    return std::unexpected("sheet '" + name + "' could not be read: a row holds more than " +
                           std::to_string(kMaxSheetCells) + " cells");
  }
  auto rows = grid.rows(headers);
  if (!rows) return std::unexpected("sheet '" + name + "' could not be read: " + rows.error());
  return rows;
}

// ----- XLS -----

std::expected<boost::json::value, std::string> read_xls(std::string_view bytes,
                                                        const std::optional<std::string>& sheet,
                                                        bool headers, std::uint64_t bound,
                                                        KeptBytes& kept) {
  // The reader opens files only: the bytes go to a private file in memory, which leaves nothing
  // on disk however the reader ends.
  auto file = files::memory_file("xls", bytes);
  if (!file) return std::unexpected(std::string("not a readable workbook: no temporary file"));
  const void* handle = nullptr;
  // Cleared so that an ENOMEM left by an earlier call is not mistaken for one from opening this
  // file.
  errno = 0;
  const int rc = freexl_open(files::descriptor_path(*file).c_str(), &handle);
  // Saved before close(), which may change errno itself.
  const int opening = errno;
  ::close(*file);
  // The library allocates the cells the sheets' dimensions state as it opens the file; one that
  // found no memory for them may give up without saying so but for the allocator's errno.
  if (rc == FREEXL_INSUFFICIENT_MEMORY || (!handle && opening == ENOMEM)) throw std::bad_alloc();
  if (rc != FREEXL_OK || !handle) {
    // A failed open may still hand back a handle, which has to be closed here because the guard
    // does not exist yet.
    if (handle) freexl_close(handle);
    return std::unexpected("not a readable workbook: the XLS file could not be opened (code " +
                           std::to_string(rc) + ")");
  }
  std::unique_ptr<const void, int (*)(const void*)> guard(handle, freexl_close);
  unsigned int password = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK &&
      password == FREEXL_BIFF_OBFUSCATED) {
    return std::unexpected(std::string("not a readable workbook: the workbook is encrypted"));
  }
  unsigned int count = 0;
  freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
  std::optional<unsigned short> index;
  std::string name;
  // FreeXL takes the sheet index as an unsigned short, so the loop stops before the cast would
  // wrap round to 0. Sheets whose name cannot be read are passed over.
  for (unsigned int i = 0; i < count && i < 65536; ++i) {
    const char* n = nullptr;
    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &n) != FREEXL_OK) continue;
    std::string s = n ? n : "";
    if (!sheet || s == *sheet) {
      index = static_cast<unsigned short>(i);
      name = s;
      break;
    }
  }
  if (!sheet && count == 0) return std::unexpected(std::string("the workbook has no sheets"));
  if (!index) {
    return std::unexpected("sheet '" + sheet.value_or("") +
                           "' could not be read: no sheet of that name");
  }
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (freexl_select_active_worksheet(handle, *index) != FREEXL_OK ||
      freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) {
    return std::unexpected("sheet '" + name + "' could not be read: the sheet is damaged");
  }
  // The reader's process is bounded in time itself.
  const ReadWatch unwatched;
  SheetGrid grid(bound, kept, unwatched);
  for (unsigned int r = 0; r < rows && !grid.overflowed(); ++r) {
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
      SheetCell cell;
      switch (v.type) {
        case FREEXL_CELL_INT:
          cell.kind = SheetCell::Kind::Int;
          cell.i = v.value.int_value;
          break;
        case FREEXL_CELL_DOUBLE:
          cell.kind = SheetCell::Kind::Float;
          cell.d = v.value.double_value;
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        // FreeXL delivers dates and times as ready text, so they become strings here and need no
        // style lookup, unlike in XLSX and XLSB.
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          cell.kind = SheetCell::Kind::String;
          cell.s = v.value.text_value ? v.value.text_value : "";
          break;
        default:
          // Empty cells and unknown types are skipped, so they take no room in the grid.
          continue;
      }
      if (grid.keeps(r)) {
        grid.add(r, c, std::move(cell));
      } else {
        grid.touch(r, c);
      }
    }
  }
  auto table = grid.rows(headers);
  if (!table) return std::unexpected("sheet '" + name + "' could not be read: " + table.error());
  return table;
}

constexpr std::string_view kXlsWork = "xls-rows";

// The child's side: a JSON line of the read's settings ({"sheet","headers","bound","kept"}) and
// the workbook in; "1" and the rows as JSON, or "0" and the refusal, out.
std::string xls_rows_work(std::string_view input) {
  // Only the first line feed separates the settings from the workbook. JSON escapes line feeds
  // inside strings, so one in a sheet name cannot end the line early, and those in the workbook
  // bytes come after it.
  const auto line = input.find('\n');
  auto settings = json::read_json(input.substr(0, line == std::string_view::npos ? 0 : line), 8);
  if (line == std::string_view::npos || !settings || !settings->is_object()) {
    return "0not a readable workbook: no settings for the XLS reader";
  }
  const auto& o = settings->get_object();
  std::optional<std::string> sheet;
  if (const auto* name = o.if_contains("sheet"); name && name->is_string()) {
    sheet = std::string(name->get_string());
  }
  const auto number = [&](const char* key) {
    const auto* n = o.if_contains(key);
    // Either integer kind is accepted, as a JSON reader may return a small positive number as
    // signed. A missing or non-integer setting counts as 0.
    return n && n->is_uint64() ? n->get_uint64() : n && n->is_int64() ? static_cast<std::uint64_t>(n->get_int64()) : 0;
  };
  const auto* headers = o.if_contains("headers");
  KeptBytes kept(number("kept"));
  auto rows = read_xls(input.substr(line + 1), sheet, headers && headers->is_bool() && headers->get_bool(),
                       number("bound"), kept);
  // The first character tells the parent which of the two follows, so a refusal text can never be
  // parsed as rows.
  return rows ? "1" + json::to_text(*rows) : "0" + rows.error();
}

// The executable started again as a reader knows the work by its name.
[[maybe_unused]] const bool xls_work_registered =
    core::register_isolated_work(kXlsWork, &xls_rows_work);

// FreeXL reads out of bounds on some malformed files (found by fuzzing), which no in-process guard
// can contain: the XLS reader runs in a child that hands back the rows as JSON text.
std::expected<boost::json::value, std::string> read_xls_isolated(
    std::string_view bytes, const std::optional<std::string>& sheet, bool headers,
    std::uint64_t bound, const DecodeBounds& bounds, std::stop_token stop, unsigned seconds) {
  const std::string malformed = "the input could not be processed (malformed)";
  boost::json::object settings{{"headers", headers}, {"bound", bound}, {"kept", bounds.kept}};
  if (sheet) settings["sheet"] = *sheet;
  std::string input = json::to_text(boost::json::value(std::move(settings))) + "\n";
  input.append(bytes);
  // The library allocates what the file's records ask for, beside the cells it hands over: the
  // reader's memory, as a PDF reader's, is what one input may decode to, and so is the rows' text.
  core::ChildLimits limits;
  limits.memory_bytes = bounds.input;
  limits.seconds = seconds;
  // The answer may be as large as the input bound, but a higher default limit is kept.
  limits.answer_bytes = std::max(limits.answer_bytes, bounds.input);
  auto child = core::run_isolated(kXlsWork, input, limits, std::move(stop));
  using End = core::ChildResult::End;
  if (child.end == End::Stopped) return std::unexpected(std::string(core::kCpuPoolShuttingDown));
  if (child.end == End::Oversized) {
    return std::unexpected("not a readable workbook: the XLS reader answered more than " +
                           std::to_string(limits.answer_bytes) + " bytes");
  }
  if (child.end == End::OutOfMemory) {
    return std::unexpected("not a readable workbook: reading it needs more than " +
                           describe_bound(bounds.input, kInputMultiple));
  }
  if (child.end == End::TimedOut) {
    return std::unexpected("not a readable workbook: " + reading_time_refusal(seconds));
  }
  if (child.end == End::NoProcess) {
    return std::unexpected(std::string("not a readable workbook: no process for the XLS reader"));
  }
  // Remaining ends, among them a reader that crashed, share one general message, because the child
  // left no answer to explain them. The empty test also guards the access to answer[0] below.
  if (child.end != End::Answered || child.answer.empty()) {
    return std::unexpected(malformed);
  }
  if (child.answer[0] == '0') return std::unexpected(child.answer.substr(1));
  auto rows = json::read_json(std::string_view(child.answer).substr(1), 1024);
  if (!rows) return std::unexpected(malformed);
  return std::move(*rows);
}

}  // namespace

// Chooses by content, never by a file name. The signature of the old binary format leads to the
// isolated XLS reader, "PK" to a ZIP package, and anything else is refused. Without a given time
// bound the general one for document readers applies.
std::expected<boost::json::value, std::string> read_workbook(std::string_view bytes,
                                                             const std::optional<std::string>& sheet,
                                                             bool headers, std::uint64_t row_bound,
                                                             const DecodeBounds& bounds,
                                                             std::stop_token stop,
                                                             std::optional<unsigned> seconds) {
  const unsigned time_bound = seconds.value_or(core::document_reader_seconds());
  if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
    return read_xls_isolated(bytes, sheet, headers, row_bound, bounds, std::move(stop), time_bound);
  }
  if (!bytes.starts_with("PK")) {
    return std::unexpected(std::string("not a readable workbook: the format could not be detected"));
  }
  // The order of these three locals matters: the package refers to the budget and the budget to
  // the watch, so they must be destroyed in reverse. Moving `stop` is fine here, as the other move
  // sits in a branch that has returned.
  const ReadWatch watch(std::move(stop), time_bound);
  PackageBudget budget(bounds, watch);
  auto zip = ZipPackage::open(bytes, budget);
  if (!zip) return std::unexpected("not a readable workbook: " + zip.error());
  // The part names tell the formats apart, since all three are ZIP files. The first match decides,
  // and a package with none of the three parts is refused.
  if ((*zip)->has("xl/workbook.xml")) return read_xlsx(**zip, sheet, headers, row_bound);
  if ((*zip)->has("xl/workbook.bin")) return read_xlsb(**zip, sheet, headers, row_bound);
  if ((*zip)->has("content.xml")) return read_ods(**zip, sheet, headers, row_bound);
  return std::unexpected(std::string("not a readable workbook: the format could not be detected"));
}

}  // namespace corvane::transform_formats
