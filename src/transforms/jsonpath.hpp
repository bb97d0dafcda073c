#pragma once
// JSONPath queries as RFC 9535 defines them: parsing (with the standard's well-typedness checks of
// function extensions) and evaluation to the matched nodes with their normalized paths, written as
// JSON Pointers.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace corvane::transforms::jsonpath {

struct QueryAst;

class Query {
 public:
  explicit Query(std::shared_ptr<const QueryAst> ast) : ast_(std::move(ast)) {}
  const QueryAst& ast() const { return *ast_; }

 private:
  std::shared_ptr<const QueryAst> ast_;
};

struct Node {
  std::string pointer;  // "" for the root, else "/token/..." with RFC 6901 escapes
  const boost::json::value* value;
};

// The query, or a message naming what is wrong and where (0-based character offset).
std::expected<Query, std::string> parse(std::string_view text);

// The matched nodes in the order of the query's result list. Object members are visited in their
// stored order.
std::vector<Node> evaluate(const Query& query, const boost::json::value& root);

}  // namespace corvane::transforms::jsonpath
