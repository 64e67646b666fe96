#include "core/parser/alias.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/unicode.h"

namespace vorel {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

bool is_name(std::string_view s) {
  return !s.empty() && is_name_start(s.front()) && std::all_of(s.begin(), s.end(), is_name_char);
}

std::string lookup_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  return unicode::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::unexpected<FactorError> error(std::string message) {
  return fail(FactorError::parse(0, std::move(message)));
}

// Code points of `text` before byte `end`.
uint32_t code_point_index(std::string_view text, size_t end) {
  uint32_t count = 0;
  for (size_t i = 0; i < end; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  return count;
}

// One past the quote that closes the literal opening at `start`, or npos. A backslash protects
// the next character; a backslash at the very end protects nothing and leaves it open.
size_t literal_end(std::string_view text, size_t start) {
  const char quote = text[start];
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) break;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The bounds of `s` without white space at either end. ASCII ends are stripped directly; the
// full Unicode check (which decodes the whole text) runs only when an end is not ASCII.
std::pair<size_t, size_t> trimmed_bounds(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0, end = s.size();
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  if (begin < end && (static_cast<unsigned char>(s[begin]) >= 0x80 ||
                      static_cast<unsigned char>(s[end - 1]) >= 0x80)) {
    const std::string_view inner = s.substr(begin, end - begin);
    const std::string_view trimmed = unicode::trim_white_space(inner);
    begin += static_cast<size_t>(trimmed.data() - inner.data());
    end = begin + trimmed.size();
  }
  return {begin, end};
}

bool is_lone_literal(std::string_view arg) {
  return !arg.empty() && (arg.front() == '"' || arg.front() == '\'') &&
         literal_end(arg, 0) == arg.size();
}

// Expanded text with, for each of its bytes, the byte of the user's formula it came from: a
// template body's bytes come from its call, argument bytes from where they were written.
struct Traced {
  std::string text;
  std::vector<uint32_t> from;

  void push(char c, uint32_t origin) {
    text.push_back(c);
    from.push_back(origin);
  }
  void append(const Traced& other) {
    text += other.text;
    from.insert(from.end(), other.from.begin(), other.from.end());
  }
  void clear() {
    text.clear();
    from.clear();
  }
  // Trims white space from both ends, keeping the origins in step.
  void trim() {
    const auto [begin, end] = trimmed_bounds(text);
    text.erase(end);
    text.erase(0, begin);
    from.erase(from.begin() + static_cast<std::ptrdiff_t>(end), from.end());
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(begin));
  }
};

// A text being expanded and where its bytes came from: the formula itself (byte i came from
// base + i), or a template body (every byte came from its call at base).
struct Source {
  std::string_view text;
  uint32_t base = 0;
  bool body = false;
  uint32_t origin(size_t i) const { return body ? base : base + static_cast<uint32_t>(i); }
};

// One past a number that starts at `i` (a digit, or a '.' before a digit), read as the
// tokenizer reads numbers, so that an exponent is never taken for a name.
size_t number_end(std::string_view text, size_t i) {
  const size_t n = text.size();
  auto digit = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
  while (digit(i)) ++i;
  if (i < n && text[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
    if (digit(k)) {
      i = k;
      while (digit(i)) ++i;
    }
  }
  return i;
}

// Expansion in one pass per text: calls are kept on an explicit stack (nesting of parentheses
// costs no native stack), and only a template body recurses, at most kMaxAliasDepth deep.
class Expander {
 public:
  Expander(const TemplateSet& templates, std::string_view formula)
      : templates_(templates), formula_(formula) {}

  // `tmpl` and `args`: the template whose body `src` is, and the arguments that replace its
  // parameters (already expanded).
  Result<void> expand_into(const Source& src, int depth, const AliasTemplate* tmpl,
                           const std::vector<Traced>* args, Traced& out) {
    if (depth >= kMaxAliasDepth)
      return error("alias template expansion exceeded max depth; check recursive aliases");
    const std::string_view text = src.text;
    if (!charge(text.size())) return too_large();
    std::vector<Call> calls;
    // The tokenizer's parenthesis depth at this point: line feeds separate statements only at
    // depth 0, and a body ends up inside parentheses.
    int64_t parens = tmpl ? 1 : 0;
    auto sink = [&]() -> Traced& { return calls.empty() ? out : calls.back().current; };
    auto copy = [&](size_t from, size_t to) {
      Traced& t = sink();
      t.text.append(text, from, to - from);
      for (size_t k = from; k < to; ++k) t.from.push_back(src.origin(k));
    };
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        const size_t end = literal_end(text, i);
        if (end == std::string_view::npos) {
          if (!calls.empty()) return unmatched(src, calls.front().open);
          return error("unterminated string literal in alias expansion");
        }
        copy(i, end);
        i = end;
      } else if ((c >= '0' && c <= '9') ||
                 (c == '.' && i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '9')) {
        const size_t end = number_end(text, i);
        copy(i, end);
        i = end;
      } else if (c == '$') {
        // A field name is never a parameter: `$close` stays the field even in a template with
        // a parameter named `close`. (A call written after `$` is still expanded.)
        size_t end = i + 1;
        if (end < n && text[end] == '$') ++end;
        size_t name_end = end;
        while (name_end < n && is_name_char(text[name_end])) ++name_end;
        const std::string_view name = text.substr(end, name_end - end);
        if (tmpl && !name.empty() &&
            std::find(tmpl->params.begin(), tmpl->params.end(), name) != tmpl->params.end()) {
          copy(i, name_end);
          i = name_end;
        } else {
          copy(i, end);
          i = end;
        }
      } else if (is_name_start(c)) {
        size_t end = i + 1;
        while (end < n && is_name_char(text[end])) ++end;
        const std::string_view ident = text.substr(i, end - i);
        if (tmpl) {
          auto p = std::find(tmpl->params.begin(), tmpl->params.end(), ident);
          if (p != tmpl->params.end()) {
            const Traced& arg = (*args)[static_cast<size_t>(p - tmpl->params.begin())];
            if (!charge(arg.text.size() + 2)) return too_large();
            // A string argument must stay a lone literal to be read as one.
            if (is_lone_literal(arg.text)) {
              sink().append(arg);
            } else {
              const uint32_t at = arg.from.empty() ? src.origin(i) : arg.from.front();
              sink().push('(', at);
              sink().append(arg);
              sink().push(')', arg.from.empty() ? at : arg.from.back());
            }
            i = end;
            continue;
          }
        }
        size_t next = end;
        while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\f' ||
                            text[next] == '\r' || (text[next] == '\n' && parens != 0)))
          ++next;
        if (next < n && text[next] == '(') {
          calls.push_back(Call{ident, src.origin(i), src.body ? 0u : 1u, next, {}, {}, 0, {}, 0});
          ++parens;
          i = next + 1;
        } else {
          copy(i, next);
          i = next;
        }
      } else if (c == '(') {
        ++parens;
        if (!calls.empty()) ++calls.back().nesting;
        copy(i, i + 1);
        ++i;
      } else if (c == ')') {
        --parens;
        if (!calls.empty() && calls.back().nesting == 0) {
          Call call = std::move(calls.back());
          calls.pop_back();
          call.args.push_back(std::move(call.current));
          call.close = src.origin(i);
          ++i;
          if (auto done = finish(call, depth, sink()); !done) return done;
        } else {
          if (!calls.empty()) --calls.back().nesting;
          copy(i, i + 1);
          ++i;
        }
      } else if (c == ',' && !calls.empty() && calls.back().nesting == 0) {
        calls.back().args.push_back(std::move(calls.back().current));
        calls.back().current.clear();
        calls.back().commas.push_back(src.origin(i));
        ++i;
      } else {
        copy(i, i + 1);
        ++i;
      }
    }
    if (!calls.empty()) return unmatched(src, calls.front().open);
    return {};
  }

 private:
  struct Call {
    std::string_view name;
    uint32_t at;    // origin of its name
    uint32_t step;  // 1 when its name's bytes have origins of their own, 0 inside a body
    size_t open;  // byte offset of its '(' in the text being expanded
    std::vector<Traced> args;
    Traced current;
    int64_t nesting = 0;  // plain parentheses open inside the current argument
    std::vector<uint32_t> commas;  // origins of the separating commas
    uint32_t close = 0;            // origin of its ')'
  };

  // A template call becomes its expanded body in parentheses, as its arguments are, so that
  // `Dbl(x)` = `x + x` doubles whatever surrounds it; any other call is rebuilt.
  Result<void> finish(Call& call, int depth, Traced& out) {
    std::vector<Traced>& args = call.args;
    for (Traced& a : args) a.trim();
    if (args.size() == 1 && args[0].text.empty()) args.clear();
    auto found = templates_.find({lookup_name(call.name), args.size()});
    if (found != templates_.end()) {
      Traced body;
      const Source src{found->second.body, call.at, true};
      if (auto done = expand_into(src, depth + 1, &found->second, &args, body); !done)
        return done;
      if (!charge(body.text.size() + 2)) return too_large();
      out.push('(', call.at);
      out.append(body);
      out.push(')', call.close);
      return {};
    }
    size_t size = call.name.size() + 2;
    for (const Traced& a : args) size += a.text.size() + 2;
    if (!charge(size)) return too_large();
    for (size_t k = 0; k < call.name.size(); ++k)
      out.push(call.name[k], call.at + call.step * static_cast<uint32_t>(k));
    out.push('(', call.at);
    for (size_t k = 0; k < args.size(); ++k) {
      if (k > 0) {
        const uint32_t comma = k - 1 < call.commas.size() ? call.commas[k - 1] : call.at;
        out.push(',', comma);
        out.push(' ', comma);
      }
      out.append(args[k]);
    }
    out.push(')', call.close);
    return {};
  }

  bool charge(size_t bytes) {
    work_ += bytes;
    return work_ <= kMaxAliasExpansionBytes;
  }
  static std::unexpected<FactorError> too_large() {
    return error(fmt::format(
        "alias template expansion exceeded the limit of {} bytes; check nested aliases",
        kMaxAliasExpansionBytes));
  }
  // Positioned in the user's formula: at the '(' itself, or at the call whose template body
  // holds it.
  std::unexpected<FactorError> unmatched(const Source& src, size_t open) const {
    return fail(FactorError::parse(code_point_index(formula_, src.origin(open)),
                                   "unmatched '(' in expression"));
  }

  const TemplateSet& templates_;
  std::string_view formula_;
  size_t work_ = 0;
};

// Whether a template body holds more than one statement or binds a local name (a ';' or a
// single '=' outside parentheses and string literals): the body is spliced into the middle of
// an expression, where statements cannot stand.
bool has_statements(std::string_view body) {
  int64_t depth = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"' || c == '\'') {
      const size_t end = literal_end(body, i);
      if (end == std::string_view::npos) return false;
      i = end - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c == ';') {
      return true;
    } else if (depth == 0 && c == '=') {
      const char before = i > 0 ? body[i - 1] : ' ';
      const char after = i + 1 < body.size() ? body[i + 1] : ' ';
      if (after != '=' && before != '=' && before != '<' && before != '>' && before != '!')
        return true;
    }
  }
  return false;
}

}  // namespace

Result<TemplateSet> parse_templates(const AliasTable& table) {
  TemplateSet set;
  for (const auto& [raw_signature, raw_body] : table) {
    const std::string_view signature = unicode::trim_white_space(raw_signature);
    const std::string_view body = unicode::trim_white_space(raw_body);
    if (signature.empty()) return error("alias template signature cannot be empty");
    if (body.empty()) return error(fmt::format("alias template '{}' body cannot be empty", signature));
    const size_t open = signature.find('(');
    if (signature.back() != ')' || open == std::string_view::npos || open == 0 ||
        open == signature.size() - 1)
      return error(fmt::format("invalid alias template signature: {}", signature));
    const std::string_view name = unicode::trim_white_space(signature.substr(0, open));
    if (!is_name(name)) return error(fmt::format("invalid alias template name: {}", name));

    if (has_statements(body))
      return error(fmt::format(
          "alias template '{}' body must be one expression: it is spliced into the formula "
          "where it is called, so it cannot hold statements or local names such as 'm = ...'; "
          "write the local's expression where it is used, or make it a template of its own",
          signature));
    AliasTemplate tmpl;
    tmpl.body = std::string(body);
    const std::string_view list = signature.substr(open + 1, signature.size() - open - 2);
    if (!unicode::trim_white_space(list).empty()) {
      size_t start = 0;
      while (true) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view param = unicode::trim_white_space(list.substr(start, comma - start));
        if (param.empty())
          return error(fmt::format("alias template '{}' has an empty parameter", signature));
        if (!is_name(param))
          return error(
              fmt::format("alias template '{}' has invalid parameter '{}'", signature, param));
        if (std::find(tmpl.params.begin(), tmpl.params.end(), param) != tmpl.params.end())
          return error(
              fmt::format("alias template '{}' has duplicate parameter '{}'", signature, param));
        tmpl.params.emplace_back(param);
        if (comma == list.size()) break;
        start = comma + 1;
      }
    }
    std::pair<std::string, size_t> key{lookup_name(name), tmpl.params.size()};
    if (set.contains(key))
      return error(fmt::format("duplicate alias template '{}' with arity {}", key.first, key.second));
    set.emplace(std::move(key), std::move(tmpl));
  }
  return set;
}

namespace {

Result<AliasExpansion> expand_traced(std::string_view text, const TemplateSet& templates,
                                     int depth, std::string_view formula, uint32_t offset) {
  Traced out;
  out.text.reserve(text.size());
  out.from.reserve(text.size());
  Expander expander(templates, formula);
  const Source src{text, offset, false};
  if (auto done = expander.expand_into(src, depth, nullptr, nullptr, out); !done)
    return fail(std::move(done.error()));
  return AliasExpansion{std::move(out.text), std::move(out.from)};
}

}  // namespace

Result<std::string> expand(std::string_view text, const TemplateSet& templates, int depth) {
  auto out = expand_traced(text, templates, depth, text, 0);
  if (!out) return fail(std::move(out.error()));
  return std::move(out->text);
}

Result<AliasExpansion> expand_aliases_traced(std::string_view formula, const AliasTable& table) {
  if (table.empty()) return error("alias templates cannot be empty");
  auto templates = parse_templates(table);
  if (!templates) return fail(std::move(templates.error()));
  const std::string_view trimmed = unicode::trim_white_space(formula);
  if (trimmed.empty()) return error("expression cannot be empty");
  return expand_traced(trimmed, *templates, 0, formula,
                       static_cast<uint32_t>(trimmed.data() - formula.data()));
}

Result<std::string> expand_aliases(std::string_view formula, const AliasTable& table) {
  auto out = expand_aliases_traced(formula, table);
  if (!out) return fail(std::move(out.error()));
  return std::move(out->text);
}

uint32_t AliasExpansion::formula_position(std::string_view formula, uint32_t position) const {
  size_t byte = 0;
  for (uint32_t seen = 0; byte < text.size(); ++byte) {
    if ((static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) continue;
    if (seen++ == position) break;
  }
  const size_t origin = byte < from.size() ? from[byte] : formula.size();
  return code_point_index(formula, std::min(origin, formula.size()));
}

}  // namespace vorel
