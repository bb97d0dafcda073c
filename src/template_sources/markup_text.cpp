// Plain text of HTML fragments and Markdown documents, for strip_tags and strip_markdown.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <cmark.h>
#include <gumbo.h>

#include "template_sources/text_functions.hpp"

namespace corvane::template_sources {

namespace {

// An element listed here puts a newline before and after its content, so two adjacent td cells
// holding a and b end up on separate lines instead of reading "ab". Apart from br, a name on
// neither list adds nothing of its own and its children run on inline.
constexpr std::array<std::string_view, 36> kBlockElements = {
    "address", "article", "aside",  "blockquote", "div",     "dl",     "dd",      "dt",
    "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "header",  "hr",      "li",     "main",       "nav",     "ol",     "p",       "pre",
    "section", "table",   "tbody",  "td",         "tfoot",   "th",     "thead",   "tr",
    "ul"};

// Dropped with everything inside them. The parser delivers the content of script and style as text
// nodes, which would otherwise land in the result.
constexpr std::array<std::string_view, 5> kSilentElements = {"head", "style", "script", "noscript",
                                                             "template"};

bool listed(std::string_view name, auto const& list) {
  for (auto n : list) {
    if (n == name) return true;
  }
  return false;
}

// Depth-first in document order with an explicit stack: fragments may nest deeply.
void append_html_text(const GumboNode* root, std::string& out) {
  // One pending visit. A block element is pushed a second time with closing set, to write the
  // newline that follows its content.
  struct Step {
    const GumboNode* node;
    bool closing;
  };
  std::vector<Step> stack{{root, false}};
  while (!stack.empty()) {
    // Copied rather than referenced, because the pop ends the stored element and the later pushes
    // may move the vector's storage.
    const Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    if (step.closing) {
      out += '\n';
      continue;
    }
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += node->v.text.text;
        break;
      // Gumbo gives template elements a node type of their own, so they are skipped here and do
      // not reach the name lookup below.
      case GUMBO_NODE_TEMPLATE:
        break;
      case GUMBO_NODE_ELEMENT: {
        // Tags Gumbo does not know yield an empty name, which is on neither list, so the text
        // inside custom elements is kept.
        const std::string_view name = gumbo_normalized_tagname(node->v.element.tag);
        if (name == "br") {
          out += '\n';
          break;
        }
        if (listed(name, kSilentElements)) break;
        const bool block = listed(name, kBlockElements);
        if (block) {
          out += '\n';
          // Must go on the stack before the children, so that it comes off after the last of them.
          stack.push_back({node, true});
        }
        const GumboVector& children = node->v.element.children;
        // Pushed last to first, since the stack returns the newest entry first; this keeps
        // document order.
        for (unsigned i = children.length; i-- > 0;) {
          stack.push_back({static_cast<const GumboNode*>(children.data[i]), false});
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

std::string strip_tags(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // Parses the input as if it stood inside body, so a bare fragment needs no html or body around
  // it.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::string out;
  if (output) append_html_text(output->root, out);
  return collapse_whitespace(out);
}

std::string strip_markdown(std::string_view markdown) {
  // Declared before the iterator, which is therefore released first, while the tree it walks still
  // exists.
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8),
      cmark_node_free);
  std::string out;
  if (!document) return out;
  std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(document.get()),
                                                          cmark_iter_free);
  for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto type = cmark_node_get_type(node);
    const bool enter = event == CMARK_EVENT_ENTER;
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        // Leaf nodes such as text, code and breaks are reported once, on entry, so these cases
        // need no test of enter.
        if (const char* literal = cmark_node_get_literal(node)) out += literal;
        break;
      case CMARK_NODE_CODE_BLOCK:
        if (const char* literal = cmark_node_get_literal(node)) out += literal;
        out += '\n';
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        break;
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_ITEM:
        // Containers are reported on entry and on exit; the newline belongs after their content,
        // so a heading "Hi" followed by a paragraph "x" gives "Hi", newline, "x", newline.
        if (!enter) out += '\n';
        break;
      // The reset makes the image's exit the current event, so the next step goes to whatever
      // follows the image and its children are not visited.
      case CMARK_NODE_IMAGE:
        // The alternative text (and any image inside it) is left out.
        if (enter) cmark_iter_reset(iter.get(), node, CMARK_EVENT_EXIT);
        break;
      default:
        break;  // raw HTML, thematic breaks, list and link frames give nothing of their own
    }
  }
  return collapse_whitespace(out);
}

}  // namespace corvane::template_sources
