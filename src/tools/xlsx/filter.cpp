/*
 * Parses a filter expression into a tree of Filter::Node and evaluates that tree against rows of
 * cells. Parser::next lexes one token of lookahead at a time. Recursive-descent methods build
 * nodes so that `or` binds loosest, then `and`, then `not`, then comparisons, and each bare or
 * backticked name is turned into a column index once, at parse time. At evaluation, compare and
 * member nodes view their operands as Value and go through compare, which groups kinds into
 * classes, treats a missing cell as unequal to everything, and throws XlsxError for an ordering
 * between unlike classes. Expression length is checked before parsing, and nesting depth is
 * checked during it.
 */
#include "src/tools/xlsx/filter.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "src/tools/xlsx/cell_text.hpp"

namespace corvane::xlsx {
namespace {

enum class Op { eq, ne, lt, le, gt, ge };

// Used only to build the error message in compare; "?" covers values outside the enumerators.
const char* op_text(Op op) {
  switch (op) {
    case Op::eq:
      return "==";
    case Op::ne:
      return "!=";
    case Op::lt:
      return "<";
    case Op::le:
      return "<=";
    case Op::gt:
      return ">";
    case Op::ge:
      return ">=";
  }
  return "?";
}

// A literal of the expression.
struct Literal {
  CellKind kind = CellKind::empty;  // number, text or boolean
  double number = 0;
  std::string text;
  // Computed once when the literal is parsed, so comparing it against many date cells never
  // re-parses the text.
  std::optional<double> as_date;  // a text that reads as an ISO date
};

// An operand: a column (index >= 0) or a literal.
struct Operand {
  int column = -1;
  std::string name;
  Literal literal;
};

// A value as compared: a view of a cell or of a literal.
struct Value {
  CellKind kind = CellKind::empty;
  double number = 0;
  std::string_view text;
  // Points at a literal's cached date; it is null for cells, so date_of_text then parses the
  // cell's own text.
  const std::optional<double>* literal_date = nullptr;
};

// A column past the row's end gives a default Value of kind empty, so a short row reads as missing
// there. For example, column 5 on a 3-cell row is missing.
Value value_of(const Operand& operand, const std::vector<Cell>& row) {
  if (operand.column < 0)
    return {operand.literal.kind, operand.literal.number, operand.literal.text, &operand.literal.as_date};
  if (static_cast<std::size_t>(operand.column) >= row.size()) return {};
  const Cell& cell = row[static_cast<std::size_t>(operand.column)];
  return {cell.kind, cell.number, cell.text, nullptr};
}

// Classes that compare with each other: numbers and booleans, texts (and error values), dates.
enum class Class { missing, number, text, date };

// Booleans join the number class and are stored as 1 or 0, so `flag == 1` holds for a True cell,
// and True compares above False.
Class class_of(CellKind kind) {
  switch (kind) {
    case CellKind::empty:
      return Class::missing;
    case CellKind::number:
    case CellKind::boolean:
      return Class::number;
    case CellKind::date:
      return Class::date;
    case CellKind::text:
    case CellKind::error:
      return Class::text;
  }
  return Class::missing;
}

const char* class_name(Class c) {
  switch (c) {
    case Class::number:
      return "a number";
    case Class::text:
      return "a text";
    case Class::date:
      return "a date";
    case Class::missing:
      return "a missing value";
  }
  return "?";
}

// Texts arrive as string_views and compare byte by byte ("B" < "a"). Numbers, booleans and dates
// compare as doubles.
template <class T>
bool ordered(const T& a, const T& b, Op op) {
  switch (op) {
    case Op::eq:
      return a == b;
    case Op::ne:
      return !(a == b);
    case Op::lt:
      return a < b;
    case Op::le:
      return a <= b;
    case Op::gt:
      return a > b;
    case Op::ge:
      return a >= b;
  }
  return false;
}

// A literal's date was cached at parse time; a cell's text is parsed again on every call.
std::optional<double> date_of_text(const Value& v) {
  if (v.literal_date) return *v.literal_date;
  return parse_iso_date(v.text);
}

// Same-class values compare directly. For unlike classes, only a date against a parseable text is
// converted; otherwise == is false, != is true and any ordering throws. For example, a number cell
// against "abc" with '<' throws "cannot compare a number with a text using '<'". A number against
// a date is also a mismatch.
bool compare(const Value& a, const Value& b, Op op) {
  const Class ca = class_of(a.kind), cb = class_of(b.kind);
  // Missing values compare false, so only "!=" holds for them.
  if (ca == Class::missing || cb == Class::missing) return op == Op::ne;
  if (ca == cb) {
    if (ca == Class::text) return ordered(a.text, b.text, op);
    return ordered(a.number, b.number, op);
  }
  // A date against a text that reads as an ISO date compares as dates.
  if (ca == Class::date && cb == Class::text) {
    if (auto d = date_of_text(b)) return ordered(a.number, *d, op);
  } else if (ca == Class::text && cb == Class::date) {
    if (auto d = date_of_text(a)) return ordered(*d, b.number, op);
  }
  // Unlike classes are never equal. An ordering between them is reported as an error rather than
  // silently treated as false.
  if (op == Op::eq) return false;
  if (op == Op::ne) return true;
  throw XlsxError(std::string("cannot compare ") + class_name(ca) + " with " + class_name(cb) + " using '" +
                  op_text(op) + "'");
}

// Applies to a bare operand with no operator: 0, empty text and a missing cell are false, while
// any date is true.
bool truth(const Value& v) {
  switch (class_of(v.kind)) {
    case Class::missing:
      return false;
    case Class::number:
      return v.number != 0;
    case Class::text:
      return !v.text.empty();
    case Class::date:
      return true;
  }
  return false;
}

enum class Tok {
  end,
  name,
  number,
  string,
  lparen,
  rparen,
  lbracket,
  rbracket,
  comma,
  op,
  kw_and,
  kw_or,
  kw_not,
  kw_in,
  kw_true,
  kw_false,
  minus
};

// `at` is the byte offset where the token starts; syntax() reports it 1-based.
struct Token {
  Tok kind = Tok::end;
  std::string text;
  Op op = Op::eq;
  std::size_t at = 0;
};

}  // namespace

// A single node type serves every kind. any/all use children, negate uses children[0], compare
// uses left, right and op, member uses left, list and negated_member, and truth uses only left.
struct Filter::Node {
  enum Kind { any, all, negate, compare, member, truth } kind = truth;
  std::vector<std::unique_ptr<Node>> children;
  Operand left, right;
  Op op = Op::eq;
  std::vector<Literal> list;
  bool negated_member = false;

  // any and all stop at the first child that decides the result, so a later child whose comparison
  // would throw is never evaluated on that row.
  bool eval(const std::vector<Cell>& row) const {
    switch (kind) {
      case any:
        for (const auto& c : children) {
          if (c->eval(row)) return true;
        }
        return false;
      case all:
        for (const auto& c : children) {
          if (!c->eval(row)) return false;
        }
        return true;
      case negate:
        return !children[0]->eval(row);
      case compare:
        return xlsx::compare(value_of(left, row), value_of(right, row), op);
      // Each item is tested with == under compare's rules, so a missing cell is never found: `in`
      // gives false and `not in` gives true.
      case member: {
        const Value v = value_of(left, row);
        bool found = false;
        for (const auto& item : list) {
          if (xlsx::compare(v, {item.kind, item.number, item.text, &item.as_date}, Op::eq)) {
            found = true;
            break;
          }
        }
        return found != negated_member;
      }
      case truth:
        return xlsx::truth(value_of(left, row));
    }
    return false;
  }
};

namespace {

// Any byte of 0x80 or above counts as a name byte, so UTF-8 column names can be written bare.
// Digits are allowed only after the first byte.
bool name_byte(unsigned char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || (!first && c >= '0' && c <= '9');
}

// Holds the expression text and the column names by reference, so both must outlive the parser.
// The constructor reads the first token, so token_ always holds the current lookahead.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<std::string>& columns) : text_(text), columns_(columns) { next(); }

  // Tokens left after a whole expression are an error, e.g. the ')' in "a == 1 )".
  std::unique_ptr<Filter::Node> parse() {
    auto node = parse_or();
    if (token_.kind != Tok::end) syntax("unexpected '" + token_.text + "'");
    return node;
  }

 private:
  using NodePtr = std::unique_ptr<Filter::Node>;

  // For example, a bad character at byte offset 4 is reported at position 5.
  [[noreturn]] void syntax(const std::string& what) const {
    throw XlsxError("invalid filter expression: " + what + " at position " + std::to_string(token_.at + 1));
  }

  // &, | and ~ are single-character spellings of and, or and not. A lone '=' or '!' leaves the
  // switch, matches neither a number nor a name, and is reported as an unexpected character.
  void next() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
    token_ = Token{};
    token_.at = pos_;
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    auto single = [&](Tok kind) {
      token_.kind = kind;
      token_.text = std::string(1, c);
      ++pos_;
    };
    auto op = [&](Op o, std::size_t length) {
      token_.kind = Tok::op;
      token_.op = o;
      token_.text = std::string(text_.substr(pos_, length));
      pos_ += length;
    };
    // This is '\0' at the end of the text, so '<' or '>' as the last character still lexes as a
    // one-character operator.
    const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    switch (c) {
      case '(':
        return single(Tok::lparen);
      case ')':
        return single(Tok::rparen);
      case '[':
        return single(Tok::lbracket);
      case ']':
        return single(Tok::rbracket);
      case ',':
        return single(Tok::comma);
      case '&':
        return single(Tok::kw_and);
      case '|':
        return single(Tok::kw_or);
      case '~':
        return single(Tok::kw_not);
      case '-':
        return single(Tok::minus);
      case '=':
        if (n == '=') return op(Op::eq, 2);
        break;
      case '!':
        if (n == '=') return op(Op::ne, 2);
        break;
      case '<':
        return n == '=' ? op(Op::le, 2) : op(Op::lt, 1);
      case '>':
        return n == '=' ? op(Op::ge, 2) : op(Op::gt, 1);
      case '`':
        return quoted_name();
      case '"':
      case '\'':
        return string_literal(c);
      default:
        break;
    }
    // ".5" starts a number; a dot not followed by a digit does not.
    if ((c >= '0' && c <= '9') || (c == '.' && n >= '0' && n <= '9')) return number();
    if (name_byte(static_cast<unsigned char>(c), true)) return word();
    token_.text = std::string(1, c);
    syntax("unexpected character '" + token_.text + "'");
  }

  // Backticks allow names with spaces or symbols. The text between them is taken verbatim, with no
  // escape for a backtick.
  void quoted_name() {
    const std::size_t close = text_.find('`', pos_ + 1);
    if (close == std::string_view::npos) syntax("unterminated `name`");
    token_.kind = Tok::name;
    token_.text = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
  }

  void string_literal(char quote) {
    std::string out;
    std::size_t i = pos_ + 1;
    for (; i < text_.size() && text_[i] != quote; ++i) {
      if (text_[i] == '\\' && i + 1 < text_.size()) {
        const char e = text_[++i];
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      } else {
        out.push_back(text_[i]);
      }
    }
    if (i >= text_.size()) syntax("unterminated string");
    token_.kind = Tok::string;
    token_.text = std::move(out);
    pos_ = i + 1;
  }

  // Digits, dots and underscores are taken greedily, then underscores are dropped ("1_000" becomes
  // "1000"). Forms like "1.2.3" are only rejected later by from_chars in parse_operand.
  void number() {
    std::size_t i = pos_;
    while (i < text_.size() && ((text_[i] >= '0' && text_[i] <= '9') || text_[i] == '.' || text_[i] == '_')) ++i;
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
    }
    token_.kind = Tok::number;
    token_.text = std::string(text_.substr(pos_, i - pos_));
    std::erase(token_.text, '_');
    pos_ = i;
  }

  // Keywords are case-sensitive, so "AND" or "true" is read as a column name.
  void word() {
    std::size_t i = pos_;
    while (i < text_.size() && name_byte(static_cast<unsigned char>(text_[i]), false)) ++i;
    token_.text = std::string(text_.substr(pos_, i - pos_));
    pos_ = i;
    const std::string& w = token_.text;
    token_.kind = w == "and"     ? Tok::kw_and
                  : w == "or"    ? Tok::kw_or
                  : w == "not"   ? Tok::kw_not
                  : w == "in"    ? Tok::kw_in
                  : w == "True"  ? Tok::kw_true
                  : w == "False" ? Tok::kw_false
                                 : Tok::name;
  }

  // Counts nesting in parse_or and parse_not and throws past MAX_FILTER_DEPTH, which bounds
  // recursion on inputs like many nested parentheses or a run of `not`s. Each parenthesis level
  // costs two (its parse_or plus the parse_not under it). The destructor releases the level on
  // return or unwinding, so sibling operands do not accumulate depth.
  struct DepthGuard {
    int& depth;
    DepthGuard(int& d, const Parser& p) : depth(d) {
      if (++depth > MAX_FILTER_DEPTH) p.syntax("nested too deeply");
    }
    ~DepthGuard() { --depth; }
  };

  // Collects every operand joined by the same separator into one n-ary node, e.g. "a | b | c"
  // becomes one any node with three children. A lone operand is returned without a wrapper.
  NodePtr group(Filter::Node::Kind kind, NodePtr first, Tok separator, NodePtr (Parser::*operand)()) {
    if (token_.kind != separator) return first;
    auto node = std::make_unique<Filter::Node>();
    node->kind = kind;
    node->children.push_back(std::move(first));
    while (token_.kind == separator) {
      next();
      node->children.push_back((this->*operand)());
    }
    return node;
  }

  NodePtr parse_or() {
    DepthGuard guard(depth_, *this);
    return group(Filter::Node::any, parse_and(), Tok::kw_or, &Parser::parse_and);
  }
  // Needs no DepthGuard of its own; every path through it reaches the guarded parse_not.
  NodePtr parse_and() { return group(Filter::Node::all, parse_not(), Tok::kw_and, &Parser::parse_not); }

  NodePtr parse_not() {
    DepthGuard guard(depth_, *this);
    if (token_.kind != Tok::kw_not) return parse_comparison();
    next();
    auto node = std::make_unique<Filter::Node>();
    node->kind = Filter::Node::negate;
    node->children.push_back(parse_not());
    return node;
  }

  // Returns a parenthesised group, a membership test, a bare truth test, or a chain of
  // comparisons.
  NodePtr parse_comparison() {
    if (token_.kind == Tok::lparen) {
      next();
      auto inner = parse_or();
      expect(Tok::rparen, ")");
      return inner;
    }
    Operand left = parse_operand();
    // With only one token of lookahead, `not` after an operand counts as membership only if the
    // raw text, skipping spaces, continues with the word `in`.
    if (token_.kind == Tok::kw_in || (token_.kind == Tok::kw_not && peek_is_in())) {
      auto node = std::make_unique<Filter::Node>();
      node->kind = Filter::Node::member;
      node->negated_member = token_.kind == Tok::kw_not;
      if (node->negated_member) next();
      next();
      node->left = std::move(left);
      node->list = parse_list();
      return node;
    }
    if (token_.kind != Tok::op) {
      auto node = std::make_unique<Filter::Node>();
      node->kind = Filter::Node::truth;
      node->left = std::move(left);
      return node;
    }
    // a < b < c means a < b and b < c
    auto chain = std::make_unique<Filter::Node>();
    chain->kind = Filter::Node::all;
    while (token_.kind == Tok::op) {
      const Op op = token_.op;
      next();
      auto node = std::make_unique<Filter::Node>();
      // `== [..]` and `!= [..]` become membership and end the chain. Anything after the list, e.g.
      // "x == [1] < 3", is left for parse() to reject.
      if (token_.kind == Tok::lbracket && (op == Op::eq || op == Op::ne)) {
        node->kind = Filter::Node::member;  // col == ["a", "b"] tests membership
        node->negated_member = op == Op::ne;
        node->left = left;
        node->list = parse_list();
        chain->children.push_back(std::move(node));
        break;
      }
      Operand right = parse_operand();
      node->kind = Filter::Node::compare;
      node->op = op;
      node->left = std::move(left);
      node->right = right;
      left = std::move(right);
      chain->children.push_back(std::move(node));
    }
    // A single comparison is returned without the all wrapper.
    if (chain->children.size() == 1) return std::move(chain->children[0]);
    return chain;
  }

  // The word must end after "in", so "x not inside" is not taken as a membership test.
  bool peek_is_in() {
    std::size_t i = pos_;
    while (i < text_.size() && text_[i] == ' ') ++i;
    return text_.substr(i, 2) == "in" &&
           (i + 2 >= text_.size() || !name_byte(static_cast<unsigned char>(text_[i + 2]), false));
  }

  void expect(Tok kind, const char* text) {
    if (token_.kind != kind) syntax(std::string("expected '") + text + "'");
    next();
  }

  // Accepts [..] or (..). Items must be literals; a trailing comma is allowed ("[1, 2,]"). An
  // empty list makes `in` always false.
  std::vector<Literal> parse_list() {
    const bool bracket = token_.kind == Tok::lbracket;
    if (!bracket && token_.kind != Tok::lparen) syntax("expected a list after 'in'");
    const Tok close = bracket ? Tok::rbracket : Tok::rparen;
    next();
    std::vector<Literal> items;
    while (token_.kind != close) {
      Operand item = parse_operand();
      if (item.column >= 0) syntax("a list holds literals only");
      items.push_back(std::move(item.literal));
      if (token_.kind == Tok::comma) {
        next();
      } else if (token_.kind != close) {
        syntax("expected ',' in a list");
      }
    }
    next();
    return items;
  }

  // Unary minus is accepted only before a number literal, so "-x" is a syntax error.
  Operand parse_operand() {
    Operand operand;
    Literal& lit = operand.literal;
    bool negative = false;
    if (token_.kind == Tok::minus) {
      negative = true;
      next();
      if (token_.kind != Tok::number) syntax("expected a number after '-'");
    }
    switch (token_.kind) {
      case Tok::number: {
        const auto [end, ec] = std::from_chars(token_.text.data(), token_.text.data() + token_.text.size(), lit.number);
        if (ec != std::errc() || end != token_.text.data() + token_.text.size())
          syntax("malformed number '" + token_.text + "'");
        if (negative) lit.number = -lit.number;
        lit.kind = CellKind::number;
        break;
      }
      case Tok::string:
        lit.kind = CellKind::text;
        lit.text = token_.text;
        lit.as_date = parse_iso_date(lit.text);
        break;
      case Tok::kw_true:
      case Tok::kw_false:
        lit.kind = CellKind::boolean;
        lit.number = token_.kind == Tok::kw_true ? 1 : 0;
        break;
      // The first column with exactly this name wins, so a duplicated header always resolves to
      // the leftmost one. An unknown name throws without a position.
      case Tok::name: {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          if (columns_[i] == token_.text) {
            operand.column = static_cast<int>(i);
            break;
          }
        }
        if (operand.column < 0) throw XlsxError("name '" + token_.text + "' is not defined");
        operand.name = token_.text;
        break;
      }
      // syntax() never returns, so these cases do not fall through.
      case Tok::end:
        syntax("unexpected end of expression");
      default:
        syntax("unexpected '" + token_.text + "'");
    }
    next();
    return operand;
  }

  std::string_view text_;
  const std::vector<std::string>& columns_;
  std::size_t pos_ = 0;
  Token token_;
  int depth_ = 0;
};

}  // namespace

// The length check runs before any lexing, which bounds the work spent on one expression.
Filter::Filter(std::string_view expression, const std::vector<std::string>& columns) {
  if (expression.size() > MAX_FILTER_LENGTH) throw XlsxError("filter expression is too long");
  root_ = Parser(expression, columns).parse();
}

Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

bool Filter::matches(const std::vector<Cell>& row) const {
  return root_->eval(row);
}

}  // namespace corvane::xlsx
