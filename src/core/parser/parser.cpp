/*
 * Turns a token list into expression nodes that are appended to a shared arena. It works by
 * recursive descent, with one method per precedence level: statements and comparisons first, then
 * |, &, additive, multiplicative, unary and power, down to primary terms. Each method returns the
 * arena index of the node it built, or a parse error at a token position, and callers pass errors
 * straight up, so the first failure ends the parse. Calls go to resolve_call, which appends its
 * own nodes; the parser then records their graph depths as it does for its own nodes. An
 * assignment binds a name to an existing node index, so later uses of the name share that node
 * rather than copying it.
 */
#include "core/parser/parser.h"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/operator/custom_operator.h"
#include "core/parser/resolver.h"

namespace vorel {

std::span<const NodeIndex> node_children(const ExprNode& node) {
  // A CustomCall with no payload has no children; every other kind reads the first child_count
  // entries of its fixed children array.
  if (node.kind == NodeKind::CustomCall)
    return node.custom ? std::span<const NodeIndex>(node.custom->args) : std::span<const NodeIndex>();
  return std::span<const NodeIndex>(node.children, node.child_count);
}

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ, and only A-Z are folded,
  // so any other bytes must match exactly.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::unexpected<FactorError> parse_error(uint32_t pos, std::string message) {
  return fail(FactorError::parse(pos, std::move(message)));
}

std::string too_deep_message() {
  return fmt::format("expression nested too deeply (more than {} levels)", kMaxNestingDepth);
}

// A long flat chain (a sum of many terms, a run of statements each using the last) nests no
// brackets but still builds a graph as deep as the chain.
std::string too_long_chain_message() {
  return fmt::format("expression nested too deeply (more than {} chained operations)",
                     kMaxNestingDepth);
}

// A one-pass parser over a token span: index_ only moves forward, locals_ holds the assignments
// made so far, and depth_of_ runs parallel to the arena so that each node's graph depth is known
// once it is appended.
class Parser {
 public:
  Parser(std::span<const Token> tokens, NodeArena& arena, const OperatorRegistry* registry)
      : tokens_(tokens), arena_(arena), registry_(registry) {
    // Nodes already in the arena are taken as they are.
    (void)record_new_nodes(0, /*check=*/false);
  }

  // Parses statements separated by ';' or newlines and returns the node of the last one; leading,
  // repeated and trailing separators are skipped. An input with no statement reaches primary at
  // End and fails as an unexpected token. Example: "a = $x; a + 1" binds a, then returns the Arith
  // node for a + 1.
  Result<NodeIndex> program() {
    skip_separators();
    while (true) {
      auto value = statement();
      if (!value) return value;
      const Token& t = peek();
      if (t.kind == TokenKind::End) return value;
      if (!is_separator(t.kind))
        return parse_error(t.pos, fmt::format("unexpected token after expression: {}",
                                              token_kind_name(t.kind)));
      skip_separators();
      if (peek().kind == TokenKind::End) return value;
    }
  }

 private:
  // Keeps the parser's recursion within kMaxNestingDepth.
  class DepthGuard {
   public:
    explicit DepthGuard(uint32_t& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    // The check runs after the increment, so level kMaxNestingDepth + 1 is the first one refused,
    // and the destructor still undoes that increment on the error path.
    bool exceeded() const { return depth_ > kMaxNestingDepth; }

   private:
    uint32_t& depth_;
  };

  const Token& peek(size_t ahead = 0) const {
    // Reading past the end clamps to the last token, which parse() requires to be End, so
    // lookahead never reads out of range.
    size_t i = std::min(index_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  const Token& advance() {
    const Token& t = tokens_[index_];
    // The index stays on the final End token, so repeated calls at the end keep returning End.
    if (index_ + 1 < tokens_.size()) ++index_;
    return t;
  }
  static bool is_separator(TokenKind k) {
    return k == TokenKind::Semicolon || k == TokenKind::Newline;
  }
  void skip_separators() {
    while (is_separator(peek().kind)) advance();
  }

  // Gives every node appended since the last call its graph depth; refuses one that is too deep.
  Result<void> record_new_nodes(uint32_t pos, bool check = true) {
    // A node's depth is one more than its deepest child's, and a leaf is 1. For $a + $b + $c, the
    // fields get 1, the first Add gets 2 and the second Add gets 3. A child index that is not
    // below k counts as 0.
    for (size_t k = depth_of_.size(); k < arena_.size(); ++k) {
      uint32_t d = 0;
      for (NodeIndex c : node_children(arena_[k])) d = std::max(d, c < k ? depth_of_[c] : 0u);
      depth_of_.push_back(d + 1);
      // The loop stops here with later nodes unrecorded, and the offending nodes stay in the
      // arena; the error ends the parse.
      if (check && d + 1 > kMaxNestingDepth) return parse_error(pos, too_long_chain_message());
    }
    return {};
  }

  // Every node the parser builds enters the arena through here, so its depth is recorded before
  // its index is handed out.
  Result<NodeIndex> append(ExprNode node, uint32_t pos) {
    arena_.push_back(std::move(node));
    if (auto r = record_new_nodes(pos); !r) return std::unexpected(std::move(r.error()));
    return static_cast<NodeIndex>(arena_.size() - 1);
  }

  Result<NodeIndex> binary(NodeKind kind, uint8_t op, NodeIndex lhs, NodeIndex rhs, uint32_t pos) {
    ExprNode n;
    n.kind = kind;
    n.op = op;
    n.child_count = 2;
    n.children[0] = lhs;
    n.children[1] = rhs;
    return append(std::move(n), pos);
  }

  Result<NodeIndex> unary_node(NodeKind kind, NodeIndex child, uint32_t pos) {
    ExprNode n;
    n.kind = kind;
    n.child_count = 1;
    n.children[0] = child;
    return append(std::move(n), pos);
  }

  Result<NodeIndex> statement() {
    // An identifier directly followed by a single '=' is an assignment; '==' is a different token
    // kind, so a == b still parses as a comparison.
    if (peek().kind == TokenKind::Identifier && peek(1).kind == TokenKind::Eq) {
      std::string name = advance().text;
      advance();
      auto value = comparison();
      if (!value) return value;
      // Overwrites any earlier binding of the name. The statement's value is the same node, so a
      // final "x = ..." returns x.
      locals_[std::move(name)] = *value;
      return value;
    }
    return comparison();
  }

  static bool is_comparison(TokenKind k) {
    // Relies on the comparison kinds being contiguous in TokenKind from Greater to NotEq; the op
    // stored by comparison() is the token's offset from Greater.
    return k >= TokenKind::Greater && k <= TokenKind::NotEq;
  }

  // a < b < c is (a < b) & (b < c), sharing b.
  Result<NodeIndex> comparison() {
    // Operands are parsed at the | level, so comparison binds loosest of all binary operators: a |
    // b < c is (a | b) < c.
    auto first = or_level();
    if (!first) return first;
    NodeIndex left = *first;
    std::optional<NodeIndex> chain;
    while (is_comparison(peek().kind)) {
      const Token& op_token = advance();
      auto op = static_cast<uint8_t>(static_cast<uint8_t>(op_token.kind) -
                                     static_cast<uint8_t>(TokenKind::Greater));
      auto right = or_level();
      if (!right) return right;
      auto cmp = binary(NodeKind::Compare, op, left, *right, op_token.pos);
      if (!cmp) return cmp;
      // Each further comparison is And-ed onto the chain so far: a < b < c < d gives And(And(a<b,
      // b<c), c<d), where b and c are each used by two Compare nodes.
      if (chain) {
        auto joined = binary(NodeKind::Logic, static_cast<uint8_t>(LogicOp::And), *chain, *cmp,
                             op_token.pos);
        if (!joined) return joined;
        chain = *joined;
      } else {
        chain = *cmp;
      }
      left = *right;
    }
    return chain ? *chain : left;
  }

  // Parses next, then folds each operator that classify accepts into a binary node with the
  // accumulated left side, so a - b - c yields (a - b) - c. The node takes the operator token's
  // position, read before advance moves past it.
  template <class Next>
  Result<NodeIndex> left_assoc(Next next, auto classify) {
    auto lhs = (this->*next)();
    if (!lhs) return lhs;
    while (true) {
      const Token& t = peek();
      auto kind_op = classify(t.kind);
      if (!kind_op) return lhs;
      uint32_t pos = t.pos;
      advance();
      auto rhs = (this->*next)();
      if (!rhs) return rhs;
      lhs = binary(kind_op->first, kind_op->second, *lhs, *rhs, pos);
      if (!lhs) return lhs;
    }
  }

  using Classified = std::optional<std::pair<NodeKind, uint8_t>>;

  // From loosest to tightest the levels are or_level, and_level, additive, multiplicative and
  // unary, and each level parses its operands with the next one.
  Result<NodeIndex> or_level() {
    return left_assoc(&Parser::and_level, [](TokenKind k) -> Classified {
      if (k == TokenKind::Pipe) return std::pair{NodeKind::Logic, static_cast<uint8_t>(LogicOp::Or)};
      return std::nullopt;
    });
  }
  Result<NodeIndex> and_level() {
    return left_assoc(&Parser::additive, [](TokenKind k) -> Classified {
      if (k == TokenKind::Ampersand)
        return std::pair{NodeKind::Logic, static_cast<uint8_t>(LogicOp::And)};
      return std::nullopt;
    });
  }
  Result<NodeIndex> additive() {
    return left_assoc(&Parser::multiplicative, [](TokenKind k) -> Classified {
      if (k == TokenKind::Plus) return std::pair{NodeKind::Arith, static_cast<uint8_t>(ArithOp::Add)};
      if (k == TokenKind::Minus) return std::pair{NodeKind::Arith, static_cast<uint8_t>(ArithOp::Sub)};
      return std::nullopt;
    });
  }
  Result<NodeIndex> multiplicative() {
    return left_assoc(&Parser::unary, [](TokenKind k) -> Classified {
      if (k == TokenKind::Star) return std::pair{NodeKind::Arith, static_cast<uint8_t>(ArithOp::Mul)};
      if (k == TokenKind::Slash) return std::pair{NodeKind::Arith, static_cast<uint8_t>(ArithOp::Div)};
      return std::nullopt;
    });
  }

  // Parentheses, call arguments and prefix signs all re-enter through here, so the guard counts
  // one level for each bracket, call or sign.
  Result<NodeIndex> unary() {
    DepthGuard guard(recursion_);
    const Token& t = peek();
    if (guard.exceeded()) return parse_error(t.pos, too_deep_message());
    uint32_t pos = t.pos;
    switch (t.kind) {
      // A leading '+' builds no node; it only parses its operand.
      case TokenKind::Plus: advance(); return unary();
      case TokenKind::Minus: {
        advance();
        auto child = unary();
        if (!child) return child;
        return unary_node(NodeKind::Neg, *child, pos);
      }
      case TokenKind::Tilde: {
        advance();
        auto child = unary();
        if (!child) return child;
        return unary_node(NodeKind::Not, *child, pos);
      }
      default: break;
    }
    // Signs are consumed before primary, so power binds tighter than a prefix sign: -2 ** 2 is
    // Neg(2 ** 2).
    auto base = primary();
    if (!base) return base;
    if (peek().kind != TokenKind::Power) return base;
    uint32_t power_pos = advance().pos;
    // The exponent is parsed with unary, which makes ** right-associative and allows a signed
    // exponent: 2 ** 3 ** 2 is 2 ** (3 ** 2), and 2 ** -1 is accepted.
    auto exponent = unary();
    if (!exponent) return exponent;
    return binary(NodeKind::Arith, static_cast<uint8_t>(ArithOp::Power), *base, *exponent,
                  power_pos);
  }

  Result<void> expect(TokenKind kind) {
    const Token& t = peek();
    if (t.kind != kind)
      return parse_error(t.pos, fmt::format("expected {}, found {}", token_kind_name(kind),
                                            token_kind_name(t.kind)));
    advance();
    return {};
  }

  Result<NodeIndex> primary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number: {
        advance();
        ExprNode n;
        // The tokenizer has already accepted this text; it is converted again here to obtain the
        // value.
        if (!parse_number_text(t.text, n.number))
          return parse_error(t.pos, fmt::format("invalid number: {}", t.text));
        return append(std::move(n), t.pos);
      }
      case TokenKind::Field: {
        advance();
        ExprNode n;
        n.kind = NodeKind::Field;
        n.text = t.text;
        return append(std::move(n), t.pos);
      }
      case TokenKind::Str:
        // call() takes a string that forms a whole argument before asking for an expression, so
        // reaching here means the string is not a whole call argument.
        return parse_error(t.pos, "string literal is only valid as an operator argument");
      case TokenKind::LParen: {
        // Parentheses build no node; the inner expression's index is returned as it is.
        advance();
        auto inner = comparison();
        if (!inner) return inner;
        if (auto r = expect(TokenKind::RParen); !r) return std::unexpected(std::move(r.error()));
        return inner;
      }
      case TokenKind::Identifier: return identifier();
      default:
        return parse_error(t.pos, fmt::format("unexpected token: {}", token_kind_name(t.kind)));
    }
  }

  Result<NodeIndex> identifier() {
    const Token& t = advance();
    ExprNode keyword;
    // Keywords match regardless of case and are tested before calls and locals, so TRUE, Inf and
    // NaN are always literals, and a local assigned under such a name can never be read back.
    if (equals_ascii_nocase(t.text, "true") || equals_ascii_nocase(t.text, "false")) {
      keyword.kind = NodeKind::Bool;
      keyword.boolean = equals_ascii_nocase(t.text, "true");
      return append(std::move(keyword), t.pos);
    }
    if (equals_ascii_nocase(t.text, "inf") || equals_ascii_nocase(t.text, "infinity")) {
      keyword.number = std::numeric_limits<double>::infinity();
      return append(std::move(keyword), t.pos);
    }
    if (equals_ascii_nocase(t.text, "nan")) {
      keyword.number = std::numeric_limits<double>::quiet_NaN();
      return append(std::move(keyword), t.pos);
    }
    // A name followed by '(' is a call even when a local of that name exists.
    if (peek().kind == TokenKind::LParen) return call(t);
    // The local lookup is case-sensitive, unlike the keyword match.
    auto it = locals_.find(t.text);
    if (it == locals_.end())
      return parse_error(t.pos, fmt::format("undefined variable or unknown operator '{}'; use "
                                            "$name for field references",
                                            t.text));
    return it->second;
  }

  // Arguments are separated by commas. One that starts with a string token is taken as that raw
  // string; any other is parsed as a full comparison. f() gives zero arguments, while the trailing
  // comma in f(a,) fails when the missing argument reaches primary.
  Result<NodeIndex> call(const Token& name) {
    advance();  // '('
    std::vector<CallArg> args;
    if (peek().kind == TokenKind::RParen) {
      advance();
    } else {
      while (true) {
        if (peek().kind == TokenKind::Str) {
          args.emplace_back(std::in_place_type<std::string>, advance().text);
        } else {
          auto arg = comparison();
          if (!arg) return arg;
          args.emplace_back(std::in_place_type<NodeIndex>, *arg);
        }
        const Token& t = peek();
        if (t.kind == TokenKind::Comma) {
          advance();
          continue;
        }
        if (t.kind == TokenKind::RParen) {
          advance();
          break;
        }
        return parse_error(t.pos, fmt::format("expected {}, found {}",
                                              token_kind_name(TokenKind::RParen),
                                              token_kind_name(t.kind)));
      }
    }
    auto node = resolve_call(name.text, name.pos, std::move(args), arena_, registry_);
    if (!node) return node;
    // resolve_call appends straight to the arena, so its nodes have their depths recorded and
    // checked here.
    if (auto r = record_new_nodes(name.pos); !r) return std::unexpected(std::move(r.error()));
    return node;
  }

  std::span<const Token> tokens_;
  size_t index_ = 0;
  // Shared with the caller; nodes appended before an error stay in it.
  NodeArena& arena_;
  // May be null, in which case only built-in calls resolve.
  const OperatorRegistry* registry_;
  std::unordered_map<std::string, NodeIndex> locals_;
  std::vector<uint32_t> depth_of_;  // graph depth of each arena node
  // The current unary nesting, raised and lowered by DepthGuard.
  uint32_t recursion_ = 0;
};

}  // namespace

Result<NodeIndex> parse(std::span<const Token> tokens, NodeArena& arena,
                        const OperatorRegistry* registry) {
  // A missing End terminator is a panic rather than a parse error, because peek and advance depend
  // on it.
  if (tokens.empty() || tokens.back().kind != TokenKind::End)
    panic("token list must end with an End token");
  Parser parser(tokens, arena, registry);
  return parser.program();
}

}  // namespace vorel
