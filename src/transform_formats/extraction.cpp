// The extract_with_regex and extract_with_css kinds.

#include <gumbo.h>
#include <re2/re2.h>

#include <memory>
#include <unordered_set>

#include <boost/json/value.hpp>

#include "config/types/extract_with_css.hpp"
#include "config/types/extract_with_regex.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/css_select.hpp"
#include "transform_formats/kinds.hpp"

namespace corvane::transform_formats {

namespace {

// Elements whose content is left out of extracted text. Built once on first use; the names are
// lower case to match what element_name returns.
const std::unordered_set<std::string>& skipped_elements() {
  static const std::unordered_set<std::string> names{"head", "style", "script", "noscript",
                                                     "template"};
  return names;
}

// Elements that set their text off with a line break on both sides in element_text.
const std::unordered_set<std::string>& block_elements() {
  static const std::unordered_set<std::string> names{
      "address", "article", "aside", "blockquote", "div", "dl", "dd", "dt", "fieldset",
      "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header",
      "hr", "li", "main", "nav", "ol", "p", "pre", "section", "table", "tbody", "td", "tfoot",
      "th", "thead", "tr", "ul"};
  return names;
}

// Elements and templates share the v.element member of Gumbo's union, while the document node has
// its own. Null means the node type has no child list, and reading either member for it would
// misread the union.
const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// These are the types whose characters element_text reads through v.text. Comments use that member
// too but are left out, so they do not reach the text.
bool is_text_node(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}

// Walks the subtree in document order without recursion; `visit` sees each node on entry and
// returns false to skip its children, `leave` sees each element after its children.
template <typename Visit, typename Leave>
void walk(const GumboNode* root, Visit visit, Leave leave) {
  // A node on the path being walked, with the index of the child to visit next. The explicit stack
  // keeps deeply nested HTML from exhausting the call stack.
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  // A node that visit turns down is never pushed, so leave is not called for it either; this holds
  // for the root as well.
  if (!visit(root)) return;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* children = children_of(f.node);
    if (!children || f.next >= children->length) {
      leave(f.node);
      stack.pop_back();
      continue;
    }
    // The index advances before the push, because push_back may reallocate the stack and leave f
    // dangling.
    auto* child = static_cast<const GumboNode*>(children->data[f.next++]);
    if (visit(child)) stack.push_back({child, 0});
  }
}

// Collapses each run of white space to one character: a newline if the run held one, else a space.
// "a  b" gives "a b" and "a \n b" gives "a\nb". Trimming first means no run can stand at the start
// and produce a leading separator.
std::string normalise_whitespace(std::string_view buffer) {
  std::string out;
  std::string_view text = text::trim_unicode_whitespace(buffer);
  std::size_t i = 0;
  bool in_run = false;
  bool run_has_newline = false;
  while (i < text.size()) {
    auto cp = text::decode_utf8_at(text, i);
    // A byte that does not decode as UTF-8 is copied through as one byte, so the loop still
    // advances.
    std::size_t len = cp ? cp->length : 1;
    if (cp && text::is_unicode_whitespace(cp->value)) {
      in_run = true;
      run_has_newline = run_has_newline || cp->value == U'\n';
    } else {
      // The separator is written when the next visible character arrives, once it is known whether
      // the run had a newline.
      if (in_run) out.push_back(run_has_newline ? '\n' : ' ');
      in_run = false;
      run_has_newline = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Gathers text with surplus newlines and lets normalise_whitespace merge them. For a div holding
// "a" and a p with "b", the buffer is "\na\nb\n\n" and the result "a\nb".
std::string element_text(const GumboNode* element) {
  std::string buffer;
  walk(
      element,
      [&](const GumboNode* n) {
        if (is_text_node(n)) {
          buffer += n->v.text.text;
          return false;
        }
        // Of the remaining types only the document node is descended into; comments end here.
        if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) {
          return n->type == GUMBO_NODE_DOCUMENT;
        }
        const std::string name = element_name(n);
        // The selected element itself is exempt, so a selector that picks a script or style still
        // yields its text.
        if (n != element && skipped_elements().contains(name)) return false;
        if (name == "br") buffer.push_back('\n');
        if (block_elements().contains(name)) buffer.push_back('\n');
        return true;
      },
      [&](const GumboNode* n) {
        // The closing break keeps text that follows a block from joining its last word.
        if ((n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) &&
            block_elements().contains(element_name(n))) {
          buffer.push_back('\n');
        }
      });
  return normalise_whitespace(buffer);
}

// Attribute values are written between double quotes, so there the quote and the ampersand are
// escaped and angle brackets stay; in text it is the ampersand and the angle brackets.
void escape_into(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': if (attribute) out.push_back(c); else out += "&lt;"; break;
      case '>': if (attribute) out.push_back(c); else out += "&gt;"; break;
      case '"': if (attribute) out += "&quot;"; else out.push_back(c); break;
      default: out.push_back(c);
    }
  }
}

// Elements written without children or an end tag.
bool is_void_element(const std::string& name) {
  static const std::unordered_set<std::string> names{
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
      "track", "wbr", "param", "keygen", "basefont", "bgsound", "frame"};
  return names.contains(name);
}

// The serialised children of an element (HTML syntax).
std::string inner_html(const GumboNode* element) {
  std::string out;
  walk(
      element,
      [&](const GumboNode* n) {
        // The selected element is entered but its own tags are not written, which gives inner
        // rather than outer HTML; the leave callback makes the same exception.
        if (n == element) return true;
        switch (n->type) {
          case GUMBO_NODE_TEXT:
          case GUMBO_NODE_WHITESPACE: {
            // Gumbo has already decoded character references, so ordinary text must be escaped
            // again. Inside these parents HTML reads the content raw, and escaping would change
            // it: "a && b" in a script has to stay as it is.
            const GumboNode* p = n->parent;
            std::string parent = p ? element_name(p) : "";
            if (parent == "script" || parent == "style" || parent == "xmp" ||
                parent == "iframe" || parent == "noembed" || parent == "noframes" ||
                parent == "plaintext") {
              out += n->v.text.text;
            } else {
              escape_into(out, n->v.text.text, false);
            }
            return false;
          }
          case GUMBO_NODE_CDATA:
            out += "<![CDATA[";
            out += n->v.text.text;
            out += "]]>";
            return false;
          case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += n->v.text.text;
            out += "-->";
            return false;
          case GUMBO_NODE_ELEMENT:
          case GUMBO_NODE_TEMPLATE: {
            const std::string name = element_name(n);
            out += "<" + name;
            const GumboVector& attrs = n->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
              auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
              out += " ";
              out += a->name;
              out += "=\"";
              escape_into(out, a->value, true);
              out += "\"";
            }
            out += ">";
            // Returning false for a void element also suppresses leave, so "br" gets no end tag:
            // the content of a p serialises as "a<br>b".
            return !is_void_element(name);
          }
          default:
            return false;
        }
      },
      [&](const GumboNode* n) {
        if (n != element) out += "</" + element_name(n) + ">";
      });
  return out;
}

// The attribute takes precedence over html, though the caller rejects having both.
boost::json::value element_value(const GumboNode* e, const std::optional<std::string>& attribute,
                                 bool html) {
  if (attribute) {
    const GumboAttribute* a = gumbo_get_attribute(&e->v.element.attributes, attribute->c_str());
    // A missing attribute becomes JSON null, which stays distinct from one that is present but
    // empty, an empty string.
    if (!a) return nullptr;
    return boost::json::string(a->value);
  }
  if (html) return boost::json::string(inner_html(e));
  return boost::json::string(element_text(e));
}

}  // namespace

KindResult apply_extract_with_regex(const config::ExtractWithRegex& t, boost::json::value& data) {
  auto found = value_at_simple_path(data, t.value);
  if (!found) return std::unexpected("No data found: " + t.value);
  // A string of its own: the captures below point into it, so writing members of data, even the
  // one searched, cannot disturb them.
  const std::string text = value_text(*found);
  RE2::Options opts;
  // A bad pattern is reported through the returned error, so RE2 need not log it as well.
  opts.set_log_errors(false);
  RE2 re(t.expr, opts);
  if (!re.ok()) return std::unexpected("Invalid regex pattern: " + re.error());
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 takes the whole match and slot g the group g, hence one more than the number of groups.
  std::vector<re2::StringPiece> caps(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, caps.data(), static_cast<int>(caps.size()))) {
    return std::unexpected(std::string("No matches found for the given regex pattern"));
  }
  auto* obj = data.if_object();
  // Without an object there is no place for the keys; the call succeeds and data stays unchanged.
  if (!obj) return {};
  for (std::size_t i = 0; i < t.keys.size(); ++i) {
    const std::size_t g = i + 1;
    // Key i takes group i + 1. For the pattern (\d+)-(x)? on "12-" and three keys, the first gets
    // "12", the second null because its group took no part, the third null because there is no
    // group 3. A group that matched nothing but took part has a non-null pointer and gives an
    // empty string.
    if (g < caps.size() && caps[g].data() != nullptr) {
      obj->insert_or_assign(t.keys[i], boost::json::string(std::string_view(caps[g].data(), caps[g].size())));
    } else {
      obj->insert_or_assign(t.keys[i], nullptr);
    }
  }
  return {};
}

KindResult apply_extract_with_css(const config::ExtractWithCss& t, boost::json::value& data) {
  std::string html;
  // A blank path takes the whole of data as the HTML.
  if (text::trim_unicode_whitespace(t.value).empty()) {
    html = value_text(data);
  } else {
    auto found = value_at_simple_path(data, t.value);
    if (!found) return std::unexpected("No data found: " + t.value);
    html = value_text(*found);
  }
  const bool want_html = t.html.value_or(false);
  if (t.attribute && want_html) {
    return std::unexpected(std::string("attribute and html cannot both be set — pick one"));
  }
  auto selector = CssSelector::parse(t.selector);
  if (!selector) {
    return std::unexpected("invalid CSS selector '" + t.selector + "': " + selector.error());
  }
  // The deleter passes the same options as the parse, since they carry the allocator that made the
  // tree. html is declared earlier and so outlives the tree, whose nodes keep pointers into the
  // source buffer.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!doc) return std::unexpected(std::string("the HTML could not be parsed"));
  // The matches are borrowed pointers into the tree owned by doc; element_value turns them into
  // JSON values before doc is released.
  auto matches = selector->select_all(doc->document);
  boost::json::value result;
  // With all set the result is an array, empty when nothing matches. Without it, the result is the
  // first match in document order, or null, so no match is not an error.
  if (t.all.value_or(false)) {
    boost::json::array arr;
    for (const auto* m : matches) arr.push_back(element_value(m, t.attribute, want_html));
    result = std::move(arr);
  } else if (matches.empty()) {
    result = nullptr;
  } else {
    result = element_value(matches.front(), t.attribute, want_html);
  }
  store_under_key(data, t.key, std::move(result));
  return {};
}

}  // namespace corvane::transform_formats
