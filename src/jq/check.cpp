// The compile check of a parsed filter.

#include "jq/interpreter.hpp"
#include "jq/natives.hpp"


namespace corvane::jq {

namespace {

// Walks the filter tree recursively and returns a message for the first name it cannot resolve or
// object key it cannot accept, or nullopt when there is none. The walk carries two scope stacks by
// reference: fns holds pairs of name and parameter count, vars holds variable names and, under a
// prefix, label names. A node that opens a scope pushes its names, checks the kids that may see
// them and cuts the stack back to its earlier size. Patterns go to a second function that pushes
// names without popping them, so its caller has to do the cutting.
std::optional<std::string> check(const Node& n, std::vector<std::pair<std::string, std::size_t>>& fns,
                                 std::vector<std::string>& vars);

// The variables of a pattern become bound; its key expressions are checked like filters (they
// already see the variables bound before them).
std::optional<std::string> check_pattern(const Node& p,
                                         std::vector<std::pair<std::string, std::size_t>>& fns,
                                         std::vector<std::string>& vars) {
  if (p.kind == NodeKind::Variable) {
    // Pushed before the nested pattern is checked, so a key expression inside that pattern can
    // already use the name.
    vars.push_back(p.name);
    if (!p.kids.empty()) return check_pattern(*p.kids[0], fns, vars);
    return std::nullopt;
  }
  for (std::size_t k = 0; k < p.kids.size(); ++k) {
    // The kids of an object pattern alternate: kid 0 is a key filter, kid 1 the pattern for that
    // member, and so on.
    const bool is_key = p.kind == NodeKind::ObjectPattern && k % 2 == 0;
    auto e = is_key ? check(*p.kids[k], fns, vars) : check_pattern(*p.kids[k], fns, vars);
    if (e) return e;
  }
  return std::nullopt;
}

// Compile check: every call names a definition in scope, a parameter, or a builtin; every variable
// is bound.
std::optional<std::string> check(const Node& n, std::vector<std::pair<std::string, std::size_t>>& fns,
                                 std::vector<std::string>& vars) {
  switch (n.kind) {
    case NodeKind::Variable:
      // $ENV needs no binding, because eval answers that name itself.
      if (n.name != "ENV" && std::find(vars.begin(), vars.end(), n.name) == vars.end()) {
        return "$" + n.name + " is not defined";
      }
      return std::nullopt;
    case NodeKind::Call: {
      // The argument count is part of the identity: after "def f(a): a;" a call of f without
      // arguments looks for f/0, not f/1.
      const std::pair<std::string, std::size_t> sig{n.name, n.kids.size()};
      if (std::find(fns.begin(), fns.end(), sig) == fns.end() &&
          !builtin_signatures().contains(sig)) {
        return fmt::format("{}/{} is not defined", n.name, n.kids.size());
      }
      break;
    }
    case NodeKind::ObjectCons:
      for (std::size_t k = 0; k < n.kids.size(); k += 2) {
        const Node& key = *n.kids[k];
        // Only a literal key can be judged here. A computed key has no type until construct
        // evaluates it. The kids themselves are checked by the loop after the switch.
        if (key.kind == NodeKind::Literal && !key.literal.is_string()) {
          return fmt::format("Cannot use {} as object key", describe(key.literal));
        }
      }
      break;
    case NodeKind::Label: {
      // Labels share the vars stack under a prefix, so "label $out" pushes "*label*out" and does
      // not make $out a bound variable.
      vars.push_back("*label*" + n.name);
      auto e = check(*n.kids[0], fns, vars);
      vars.pop_back();
      return e;
    }
    case NodeKind::Break:
      if (std::find(vars.begin(), vars.end(), "*label*" + n.name) == vars.end()) {
        return "$*label-" + n.name + " is not defined";
      }
      return std::nullopt;
    case NodeKind::Bind:
      // With more than two kids the order is source, body, then patterns from kid 2 on. With two,
      // the node binds the plain n.name and shares the loop code below.
      if (n.kids.size() > 2) {
        if (auto e = check(*n.kids[0], fns, vars)) return e;
        const auto mark = vars.size();
        // Every alternative's variables are visible in the body.
        for (std::size_t p = 2; p < n.kids.size(); ++p) {
          if (auto e = check_pattern(*n.kids[p], fns, vars)) {
            vars.resize(mark);
            return e;
          }
        }
        auto e = check(*n.kids[1], fns, vars);
        vars.resize(mark);
        return e;
      }
      [[fallthrough]];
    case NodeKind::Reduce:
    case NodeKind::Foreach: {
      // The source sees the outer scope, the rest sees the variable.
      if (auto e = check(*n.kids[0], fns, vars)) return e;
      // Kid 1 is the initial state of a loop and sees the outer scope, but in a Bind it is the
      // body and must wait until the variable is pushed.
      if (n.kind != NodeKind::Bind) {
        if (auto e = check(*n.kids[1], fns, vars)) return e;
      }
      const auto mark = vars.size();
      if (n.patterns.empty()) {
        vars.push_back(n.name);
      } else {
        for (const auto& p : n.patterns) {
          if (auto e = check_pattern(*p, fns, vars)) {
            vars.resize(mark);
            return e;
          }
        }
      }
      for (std::size_t k = n.kind == NodeKind::Bind ? 1 : 2; k < n.kids.size(); ++k) {
        if (auto e = check(*n.kids[k], fns, vars)) {
          vars.resize(mark);
          return e;
        }
      }
      vars.resize(mark);
      return std::nullopt;
    }
    case NodeKind::Definition: {
      // Pushed before the body is checked, so that the definition can call itself.
      fns.emplace_back(n.name, n.params.size());
      const auto fn_mark = fns.size();
      const auto var_mark = vars.size();
      for (const auto& p : n.params) {
        // A "$x" parameter can be used both as the variable $x and as the function x without
        // arguments; bind_params creates the same two bindings.
        if (p.starts_with('$')) {
          vars.push_back(p.substr(1));
          fns.emplace_back(p.substr(1), 0);
        } else {
          fns.emplace_back(p, 0);
        }
      }
      auto e = check(*n.kids[0], fns, vars);
      fns.resize(fn_mark);
      vars.resize(var_mark);
      if (e) return e;
      auto rest = check(*n.kids[1], fns, vars);
      // fn_mark was taken after the definition was pushed, so one less removes the definition
      // itself, now that the filter following it has been checked.
      fns.resize(fn_mark - 1);
      return rest;
    }
    default: break;
  }
  for (const auto& k : n.kids) {
    if (auto e = check(*k, fns, vars)) return e;
  }
  return std::nullopt;
}


}  // namespace

std::optional<std::string> check_filter(const Node& n) {
  std::vector<std::pair<std::string, std::size_t>> fns;
  std::vector<std::string> vars;
  return check(n, fns, vars);
}

}  // namespace corvane::jq
