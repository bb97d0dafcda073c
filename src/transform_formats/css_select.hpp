#pragma once
// CSS selectors (level 3 and the common level 4 forms) matched against a parsed HTML5 tree:
// type, universal, class, id and attribute selectors with their operators, the four combinators,
// selector lists, the structural pseudo-classes, :not, :is and :where (no :has, no pseudo-elements).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace corvane::transform_formats {

class CssSelector {
 public:
  // The parsed selector, or a description of where and why it does not parse.
  static std::expected<CssSelector, std::string> parse(std::string_view text);

  CssSelector(CssSelector&&) noexcept;
  CssSelector& operator=(CssSelector&&) noexcept;
  ~CssSelector();

  bool matches(const GumboInternalNode* element) const;

  // Every matching element below `root` (the root included), in document order.
  std::vector<const GumboInternalNode*> select_all(const GumboInternalNode* root) const;

  struct Impl;

 private:
  explicit CssSelector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The lower-case name of an element node.
std::string element_name(const GumboInternalNode* element);

}  // namespace corvane::transform_formats
