/*
 * Parses CSS selector text into a small tree of structs and tests nodes of a Gumbo HTML tree
 * against it. A Selector is a list of alternatives, each a chain of compounds joined by
 * combinators, and each compound is a set of tests on one element. Matching starts at the last
 * compound and works back through parents and earlier siblings, calling itself again for selectors
 * nested in pseudo-classes. The parser fixes the shapes that matching relies on: no empty lists or
 * chains, and lower-case type and attribute names. The HTML source text must outlive the tree,
 * because names of unknown tags are read from it.
 */
#include "transform_formats/css_select.hpp"

#include <gumbo.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <optional>

#include "core/unicode_text.hpp"

namespace corvane::transform_formats {

namespace {

// Gumbo gives template elements a node type of their own, though they use the same v.element data.
// A null, text, comment or document node yields false, so this check has to come before any read
// of v.element.
bool is_element(const GumboNode* n) {
  return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE);
}

// Declared early because the types are recursive: Pseudo points to a Selector, and a Selector
// contains Pseudo values through Complex and Compound.
struct Selector;  // a selector list

// One bracketed test such as [lang|="en"]. The name is stored in lower case, and the value has its
// quotes and escapes already removed.
struct AttributeTest {
  std::string name;
  char op = 0;  // 0: present, '=', '~', '|', '^', '$', '*'
  std::string value;
  bool ignore_case = false;
};

// The position formula a*n + b, with n running over 0, 1, 2 and so on.
struct Nth {
  long a = 0;
  long b = 0;
  bool matches(long position) const {  // position counts from 1
    // Handled apart because the general case divides by a.
    if (a == 0) return position == b;
    long diff = position - b;
    // The position fits when n comes out whole and not negative. For 2n+1 at position 5, diff is 4
    // and n is 2, a match. For -n+3, position 2 gives -1 / -1 = 1, a match, while position 5 gives
    // 2 / -1 = -2 and fails.
    return diff % a == 0 && diff / a >= 0;
  }
};

struct Pseudo {
  enum class Kind {
    FirstChild, LastChild, OnlyChild, FirstOfType, LastOfType, OnlyOfType, NthChild,
    NthLastChild, NthOfType, NthLastOfType, Empty, Root, Not, Is, Checked, Disabled, Enabled
  };
  Kind kind;
  // Read only for the four Nth kinds.
  Nth nth;
  // Set only for Not and Is and null for every other kind. A shared_ptr can be declared while
  // Selector is still incomplete.
  std::shared_ptr<Selector> inner;
};

// Tests that must all hold for the same element, such as div.note[title]:first-child.
struct Compound {
  std::optional<std::string> type;  // lower case; absent or "*" matches any
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
  std::vector<Pseudo> pseudos;
};

// A complex selector: compounds joined by combinators, right to left at match time.
struct Complex {
  // Holds at least one entry, and always one more than combinators. The text "a > b c" gives the
  // compounds a, b, c and the combinators '>' and ' '.
  std::vector<Compound> compounds;
  std::vector<char> combinators;  // between compounds[i] and compounds[i+1]: ' ', '>', '+', '~'
};

// Matches when at least one alternative does. The parser never returns an empty list.
struct Selector {
  std::vector<Complex> alternatives;
};

const GumboNode* parent_element(const GumboNode* n) {
  const GumboNode* p = n->parent;
  // The document node is not an element, so walks up the ancestors end at the top element.
  return is_element(p) ? p : nullptr;
}

// Returns the element children of n's parent in document order, n included. Text and comments are
// left out, so they do not shift positions.
std::vector<const GumboNode*> element_siblings(const GumboNode* n) {
  std::vector<const GumboNode*> out;
  const GumboNode* p = n->parent;
  // A node without a usable parent is treated as its own only sibling.
  if (!p || (p->type != GUMBO_NODE_ELEMENT && p->type != GUMBO_NODE_TEMPLATE &&
             p->type != GUMBO_NODE_DOCUMENT)) {
    out.push_back(n);
    return out;
  }
  // Gumbo keeps node data in a union, so the node type decides which child list may be read.
  const GumboVector& children =
      p->type == GUMBO_NODE_DOCUMENT ? p->v.document.children : p->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    auto* c = static_cast<const GumboNode*>(children.data[i]);
    if (is_element(c)) out.push_back(c);
  }
  return out;
}

// Only the node's attribute names are lowered here, so name must already be lower case. Null means
// the attribute is absent, which differs from an empty value, and the returned pointer belongs to
// the Gumbo tree.
const char* attribute_value(const GumboNode* n, const std::string& name) {
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (text::ascii_lower(a->name) == name) return a->value;
  }
  return nullptr;
}

// Compares whole words separated by whitespace: "btn" is found in "big btn" but not in
// "btn-large". The casts to unsigned char are needed because std::isspace is undefined for
// negative values, which bytes of non-ASCII text can be.
bool contains_word(std::string_view list, std::string_view word, bool icase) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    std::size_t j = i;
    while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
    if (j > i) {
      std::string_view w = list.substr(i, j - i);
      if (icase ? text::equals_ascii_nocase(w, word) : w == word) return true;
    }
    i = j;
  }
  return false;
}

// Declared ahead because match_pseudo needs it for :not and :is, while its own definition reaches
// match_pseudo through match_complex.
bool match_selector(const Selector& s, const GumboNode* n);

bool match_attribute(const AttributeTest& t, const GumboNode* n) {
  const char* raw = attribute_value(n, t.name);
  if (!raw) return false;
  if (t.op == 0) return true;
  // Both sides are lowered up front, so the comparisons below can all be exact.
  std::string v = t.ignore_case ? text::ascii_lower(raw) : std::string(raw);
  std::string w = t.ignore_case ? text::ascii_lower(t.value) : t.value;
  switch (t.op) {
    case '=': return v == w;
    // An empty operand must match nothing here and in the '^', '$' and '*' cases. Without the
    // check, every string would start with, end with and contain the empty one.
    case '~': return !w.empty() && contains_word(v, w, false);
    // Matches the value itself or a prefix that ends at a hyphen: "en" accepts "en" and "en-GB"
    // but not "english".
    case '|': return v == w || v.starts_with(w + "-");
    case '^': return !w.empty() && v.starts_with(w);
    case '$': return !w.empty() && v.ends_with(w);
    case '*': return !w.empty() && v.find(w) != std::string::npos;
  }
  return false;
}

// Expects n to be an element, which match_compound has checked before calling.
bool match_pseudo(const Pseudo& p, const GumboNode* n) {
  using K = Pseudo::Kind;
  // The sibling lists are built inside lambdas so that kinds which do not need them, such as Empty
  // or Root, skip that work.
  auto siblings = [&] { return element_siblings(n); };
  auto same_type = [&] {
    std::vector<const GumboNode*> out;
    const std::string name = element_name(n);
    for (auto* s : element_siblings(n)) {
      if (element_name(s) == name) out.push_back(s);
    }
    return out;
  };
  // Counts from 1 at either end. In a list of four, the element at index 1 has position 2 from the
  // start and 4 - 1 = 3 from the end.
  auto position = [&](const std::vector<const GumboNode*>& list, bool from_end) -> long {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == n) return from_end ? static_cast<long>(list.size() - i) : static_cast<long>(i + 1);
    }
    return 0;
  };
  switch (p.kind) {
    case K::FirstChild: return position(siblings(), false) == 1;
    case K::LastChild: return position(siblings(), true) == 1;
    case K::OnlyChild: return siblings().size() == 1;
    case K::FirstOfType: return position(same_type(), false) == 1;
    case K::LastOfType: return position(same_type(), true) == 1;
    case K::OnlyOfType: return same_type().size() == 1;
    case K::NthChild: return p.nth.matches(position(siblings(), false));
    case K::NthLastChild: return p.nth.matches(position(siblings(), true));
    case K::NthOfType: return p.nth.matches(position(same_type(), false));
    case K::NthLastOfType: return p.nth.matches(position(same_type(), true));
    case K::Empty: {
      const GumboVector& c = n->v.element.children;
      for (unsigned i = 0; i < c.length; ++i) {
        auto* k = static_cast<const GumboNode*>(c.data[i]);
        // Comments are the only children allowed, so an element that contains just whitespace text
        // is not empty.
        if (k->type != GUMBO_NODE_COMMENT) return false;
      }
      return true;
    }
    case K::Root: return n->parent && n->parent->type == GUMBO_NODE_DOCUMENT;
    // The nested list is tested against this same element, with its own combinators looking
    // outward from here.
    case K::Not: return !match_selector(*p.inner, n);
    case K::Is: return match_selector(*p.inner, n);
    case K::Checked: {
      const std::string name = element_name(n);
      return ((name == "input") && attribute_value(n, "checked")) ||
             (name == "option" && attribute_value(n, "selected"));
    }
    case K::Disabled: return attribute_value(n, "disabled") != nullptr;
    case K::Enabled: return attribute_value(n, "disabled") == nullptr;
  }
  return false;
}

bool match_compound(const Compound& c, const GumboNode* n) {
  // Has to come first, since every later test reads v.element.
  if (!is_element(n)) return false;
  if (c.type && *c.type != "*" && element_name(n) != *c.type) return false;
  for (const auto& id : c.ids) {
    const char* v = attribute_value(n, "id");
    // A missing attribute gives null, which must be ruled out before the comparison. Ids and
    // classes are compared with their case intact.
    if (!v || id != v) return false;
  }
  for (const auto& cls : c.classes) {
    const char* v = attribute_value(n, "class");
    if (!v || !contains_word(v, cls, false)) return false;
  }
  for (const auto& a : c.attributes) {
    if (!match_attribute(a, n)) return false;
  }
  for (const auto& p : c.pseudos) {
    if (!match_pseudo(p, n)) return false;
  }
  return true;
}

// Matches compounds[0..=k] with compounds[k] at n.
bool match_complex(const Complex& cx, std::size_t k, const GumboNode* n) {
  // The rightmost compound is tested before any search, so most candidates can be dropped without
  // looking at their relatives.
  if (!match_compound(cx.compounds[k], n)) return false;
  if (k == 0) return true;
  const char comb = cx.combinators[k - 1];
  if (comb == '>') {
    const GumboNode* p = parent_element(n);
    return p && match_complex(cx, k - 1, p);
  }
  if (comb == ' ') {
    // Tries every ancestor, not only the nearest that fits. For "a > b c", a nearer b whose parent
    // is not an a must not hide a farther b whose parent is one.
    for (const GumboNode* p = parent_element(n); p; p = parent_element(p)) {
      if (match_complex(cx, k - 1, p)) return true;
    }
    return false;
  }
  auto sibs = element_siblings(n);
  // Finds n among its siblings, so that the entries before idx are exactly the ones the two
  // remaining combinators may use.
  std::size_t idx = 0;
  while (idx < sibs.size() && sibs[idx] != n) ++idx;
  // The '+' combinator looks only at the element directly before n, and a first child has none.
  if (comb == '+') return idx > 0 && match_complex(cx, k - 1, sibs[idx - 1]);
  // The '~' combinator is what remains here, and any earlier sibling may satisfy it.
  for (std::size_t j = 0; j < idx; ++j) {
    if (match_complex(cx, k - 1, sibs[j])) return true;
  }
  return false;
}

bool match_selector(const Selector& s, const GumboNode* n) {
  for (const auto& cx : s.alternatives) {
    // Starts at the last compound, the one that describes n itself. The subtraction cannot wrap
    // because a parsed chain is never empty.
    if (match_complex(cx, cx.compounds.size() - 1, n)) return true;
  }
  return false;
}

// ----- parsing -----

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  // Parses alternatives separated by commas. A comma must be followed by another selector, so "a,"
  // fails with "expected a selector", as does blank text.
  std::expected<Selector, std::string> selector_list(bool nested) {
    Selector s;
    while (true) {
      skip_ws();
      auto cx = complex();
      if (!cx) return std::unexpected(cx.error());
      s.alternatives.push_back(std::move(*cx));
      skip_ws();
      if (at_end()) break;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      // A nested list stops in front of the closing parenthesis and leaves it for pseudo() to
      // consume. At the top level the same character is an error.
      if (nested && peek() == ')') break;
      return fail("unexpected character '" + std::string(1, peek()) + "'");
    }
    return s;
  }

  bool at_end() const { return i_ >= t_.size(); }
  // Callers check at_end first, as there is no character to return at the end of the text.
  char peek() const { return t_[i_]; }

 private:
  // The position is a byte offset counted from 0. Returning std::unexpected lets methods with
  // different result types share this helper.
  std::unexpected<std::string> fail(const std::string& why) const {
    return std::unexpected(why + " at position " + std::to_string(i_));
  }

  void skip_ws() {
    while (!at_end() && std::isspace(static_cast<unsigned char>(peek()))) ++i_;
  }

  static bool ident_char(char c) {
    // Bytes from 0x80 up are accepted, so names in UTF-8 pass through byte by byte.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  std::string ident() {
    std::string out;
    while (!at_end()) {
      char c = peek();
      // A backslash takes the next byte literally, so "a\:b" reads as the name "a:b". An empty
      // result means that no identifier starts here, and the caller decides whether that is an
      // error.
      if (c == '\\' && i_ + 1 < t_.size()) {
        out.push_back(t_[i_ + 1]);
        i_ += 2;
      } else if (ident_char(c)) {
        out.push_back(c);
        ++i_;
      } else {
        break;
      }
    }
    return out;
  }

  std::expected<Complex, std::string> complex() {
    Complex cx;
    auto first = compound();
    if (!first) return std::unexpected(first.error());
    cx.compounds.push_back(std::move(*first));
    while (true) {
      // Whitespace may be a combinator or mere padding, which shows only after looking past it. In
      // "a b" it joins the two, in "a > b" it surrounds the real combinator, and before a comma, a
      // parenthesis or the end it means nothing.
      std::size_t before = i_;
      skip_ws();
      bool had_ws = i_ > before;
      if (at_end() || peek() == ',' || peek() == ')') break;
      char comb = ' ';
      if (peek() == '>' || peek() == '+' || peek() == '~') {
        comb = peek();
        ++i_;
        skip_ws();
      } else if (!had_ws) {
        return fail("unexpected character '" + std::string(1, peek()) + "'");
      }
      auto next = compound();
      if (!next) return std::unexpected(next.error());
      // Added only once the following compound has parsed, which keeps the two vectors in step.
      cx.combinators.push_back(comb);
      cx.compounds.push_back(std::move(*next));
    }
    return cx;
  }

  std::expected<Compound, std::string> compound() {
    Compound c;
    bool any = false;
    // The type or star can stand only at the start. The parts after it may come in any order and
    // may repeat, as in .a.b.
    if (!at_end() && peek() == '*') {
      c.type = "*";
      ++i_;
      any = true;
    } else if (!at_end() && ident_char(peek())) {
      c.type = text::ascii_lower(ident());
      any = true;
    }
    while (!at_end()) {
      char ch = peek();
      if (ch == '#') {
        ++i_;
        std::string id = ident();
        if (id.empty()) return fail("expected an identifier after '#'");
        c.ids.push_back(id);
      } else if (ch == '.') {
        ++i_;
        std::string cls = ident();
        if (cls.empty()) return fail("expected a class name after '.'");
        c.classes.push_back(cls);
      } else if (ch == '[') {
        ++i_;
        auto a = attribute();
        if (!a) return std::unexpected(a.error());
        c.attributes.push_back(std::move(*a));
      } else if (ch == ':') {
        ++i_;
        auto p = pseudo();
        if (!p) return std::unexpected(p.error());
        c.pseudos.push_back(std::move(*p));
      } else {
        break;
      }
      any = true;
    }
    // Nothing was consumed, so the text either ended, as after "a >", or holds a character that
    // cannot begin a compound.
    if (!any) {
      if (at_end()) return fail("expected a selector");
      return fail("unexpected character '" + std::string(1, peek()) + "'");
    }
    return c;
  }

  // Called just after the opening bracket and consumes the closing one. The name alone leaves op
  // at 0, which tests for presence.
  std::expected<AttributeTest, std::string> attribute() {
    AttributeTest a;
    skip_ws();
    a.name = text::ascii_lower(ident());
    if (a.name.empty()) return fail("expected an attribute name");
    skip_ws();
    if (at_end()) return fail("unclosed attribute selector");
    if (peek() == ']') {
      ++i_;
      return a;
    }
    char op = peek();
    if (op == '=') {
      a.op = '=';
      ++i_;
    } else if (std::string_view("~|^$*").find(op) != std::string_view::npos &&
               i_ + 1 < t_.size() && t_[i_ + 1] == '=') {
      a.op = op;
      i_ += 2;
    } else {
      return fail("unexpected character '" + std::string(1, op) + "' in attribute selector");
    }
    skip_ws();
    if (at_end()) return fail("expected an attribute value");
    if (peek() == '"' || peek() == '\'') {
      char q = peek();
      ++i_;
      while (!at_end() && peek() != q) {
        // Skips the backslash so that the next character is taken as it is, which lets the value
        // contain its own quotation mark.
        if (peek() == '\\' && i_ + 1 < t_.size()) ++i_;
        a.value.push_back(peek());
        ++i_;
      }
      if (at_end()) return fail("unclosed string");
      ++i_;
    } else {
      a.value = ident();
      if (a.value.empty()) return fail("expected an attribute value");
    }
    skip_ws();
    // An optional flag may follow the value. The letter i turns on case-insensitive comparison,
    // while s is accepted and keeps the exact one.
    if (!at_end() && (peek() == 'i' || peek() == 'I' || peek() == 's' || peek() == 'S')) {
      a.ignore_case = peek() == 'i' || peek() == 'I';
      ++i_;
      skip_ws();
    }
    if (at_end() || peek() != ']') return fail("expected ']'");
    ++i_;
    return a;
  }

  // Reads up to the closing parenthesis without consuming it. The result keeps a at 0 for a plain
  // number, so "5" means position 5 only.
  std::expected<Nth, std::string> nth() {
    skip_ws();
    std::size_t start = i_;
    while (!at_end() && peek() != ')') ++i_;
    std::string body = text::ascii_lower(t_.substr(start, i_ - start));
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    std::string compact;
    // Spaces are dropped so that "2n + 1" parses like "2n+1", while body keeps them for the error
    // text.
    for (char ch : body) {
      if (!std::isspace(static_cast<unsigned char>(ch))) compact.push_back(ch);
    }
    Nth n;
    // Both words must be tested before the search for 'n' below, because "even" contains that
    // letter.
    if (compact == "odd") return Nth{2, 1};
    if (compact == "even") return Nth{2, 0};
    auto number = [](std::string_view s, long& out) {
      if (s.empty()) return false;
      // std::from_chars does not accept a leading plus sign, so it is removed here. The whole text
      // must then be consumed, and a number too large for long counts as invalid.
      if (s.front() == '+') s.remove_prefix(1);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return ec == std::errc() && p == s.data() + s.size();
    };
    auto npos = compact.find('n');
    if (npos == std::string::npos) {
      if (!number(compact, n.b)) return fail("invalid nth expression '" + body + "'");
      return n;
    }
    // The text splits at the n: "2n+1" gives "2" and "+1". A bare or signed n stands for 1 or -1,
    // so "-n+3" becomes a = -1 and b = 3.
    std::string a = compact.substr(0, npos);
    if (a.empty() || a == "+") {
      n.a = 1;
    } else if (a == "-") {
      n.a = -1;
    } else if (!number(a, n.a)) {
      return fail("invalid nth expression '" + body + "'");
    }
    std::string b = compact.substr(npos + 1);
    // Nothing after the n is valid and leaves b at 0.
    if (!b.empty() && !number(b, n.b)) return fail("invalid nth expression '" + body + "'");
    return n;
  }

  // Called just after the colon, so a second colon at this point marks a pseudo-element.
  std::expected<Pseudo, std::string> pseudo() {
    using K = Pseudo::Kind;
    if (!at_end() && peek() == ':') return fail("pseudo-elements are not supported");
    std::string name = text::ascii_lower(ident());
    if (name.empty()) return fail("expected a pseudo-class name");
    static const std::pair<const char*, K> plain[] = {
        {"first-child", K::FirstChild}, {"last-child", K::LastChild},
        {"only-child", K::OnlyChild},   {"first-of-type", K::FirstOfType},
        {"last-of-type", K::LastOfType}, {"only-of-type", K::OnlyOfType},
        {"empty", K::Empty},             {"root", K::Root},
        {"checked", K::Checked},         {"disabled", K::Disabled},
        {"enabled", K::Enabled}};
    for (const auto& [n, k] : plain) {
      if (name == n) return Pseudo{k, {}, nullptr};
    }
    // The names is, where and matches share one kind, since they differ in no way that affects
    // matching.
    static const std::pair<const char*, K> functional[] = {
        {"nth-child", K::NthChild},     {"nth-last-child", K::NthLastChild},
        {"nth-of-type", K::NthOfType},  {"nth-last-of-type", K::NthLastOfType},
        {"not", K::Not},                {"is", K::Is},
        {"where", K::Is},               {"matches", K::Is}};
    for (const auto& [n, k] : functional) {
      if (name != n) continue;
      if (at_end() || peek() != '(') return fail("expected '(' after :" + name);
      ++i_;
      Pseudo p{k, {}, nullptr};
      if (k == K::Not || k == K::Is) {
        // Goes back into the list parser on the same text and position, so nested selectors may
        // hold commas, combinators and further pseudo-classes.
        auto inner = selector_list(true);
        if (!inner) return std::unexpected(inner.error());
        p.inner = std::make_shared<Selector>(std::move(*inner));
      } else {
        auto v = nth();
        if (!v) return std::unexpected(v.error());
        p.nth = *v;
      }
      skip_ws();
      // Both kinds of argument leave the closing parenthesis unread, so it is checked and consumed
      // once here.
      if (at_end() || peek() != ')') return fail("expected ')'");
      ++i_;
      return p;
    }
    return fail("unsupported pseudo-class :" + name);
  }

  // A view of the caller's text, which must stay alive during parsing. The parsed structs hold
  // their own strings and do not refer to it.
  std::string_view t_;
  std::size_t i_ = 0;
};

// Iterative, so that deeply nested markup cannot exhaust the stack.
void collect(const GumboNode* root, const Selector& s, std::vector<const GumboNode*>& out) {
  // The root is itself a candidate and must not be null, because its type is read straight away.
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* n = pending.back();
    pending.pop_back();
    if (is_element(n) && match_selector(s, n)) out.push_back(n);
    const GumboVector* children = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      children = &n->v.document.children;
    } else if (is_element(n)) {
      children = &n->v.element.children;
    }
    if (!children) continue;
    // Children are pushed last to first, so the first is popped next and the matches come out in
    // document order.
    for (unsigned i = children->length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
}

}  // namespace

// Wraps the parsed tree so that the selector structs can stay private to this source file.
struct CssSelector::Impl {
  Selector selector;
};

CssSelector::CssSelector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defaulted here, where Impl is complete, because
// deleting it through a unique_ptr needs the full type.
CssSelector::CssSelector(CssSelector&&) noexcept = default;
CssSelector& CssSelector::operator=(CssSelector&&) noexcept = default;
CssSelector::~CssSelector() = default;

// The returned selector owns everything it needs, so text may be released once this returns.
std::expected<CssSelector, std::string> CssSelector::parse(std::string_view text) {
  Parser p(text);
  auto s = p.selector_list(false);
  if (!s) return std::unexpected(s.error());
  auto impl = std::make_unique<Impl>();
  impl->selector = std::move(*s);
  return CssSelector(std::move(impl));
}

bool CssSelector::matches(const GumboInternalNode* element) const {
  // A null pointer or a node that is not an element gives false before the selector is consulted.
  return is_element(element) && match_selector(impl_->selector, element);
}

// The results point into the Gumbo tree and are valid only until that tree is destroyed.
std::vector<const GumboInternalNode*> CssSelector::select_all(const GumboInternalNode* root) const {
  std::vector<const GumboNode*> out;
  collect(root, impl_->selector, out);
  return out;
}

std::string element_name(const GumboInternalNode* n) {
  if (!is_element(n)) return {};
  const GumboElement& e = n->v.element;
  // Gumbo has fixed names for the tags it knows. Any other tag carries GUMBO_TAG_UNKNOWN and must
  // be named from the source text.
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // Works on a copy, because the next call trims the piece in place and the tree should keep its
  // original. The tag text "<My-Tag x=1>" is cut to "My-Tag" and then lowered to "my-tag".
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  return text::ascii_lower(std::string_view(original.data, original.length));
}

}  // namespace corvane::transform_formats
