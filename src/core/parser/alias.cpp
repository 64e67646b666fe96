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

// Trims white space in place. ASCII ends are stripped directly; the full Unicode check (which
// decodes the whole text) runs only when an end is not ASCII.
void trim(std::string& s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0, end = s.size();
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  if (begin < end && (static_cast<unsigned char>(s[begin]) >= 0x80 ||
                      static_cast<unsigned char>(s[end - 1]) >= 0x80)) {
    const std::string_view inner(s.data() + begin, end - begin);
    const std::string_view trimmed = unicode::trim_white_space(inner);
    begin += static_cast<size_t>(trimmed.data() - inner.data());
    end = begin + trimmed.size();
  }
  s.erase(end);
  s.erase(0, begin);
}

bool is_lone_literal(std::string_view arg) {
  return !arg.empty() && (arg.front() == '"' || arg.front() == '\'') &&
         literal_end(arg, 0) == arg.size();
}

// Expansion in one pass per text: calls are kept on an explicit stack (nesting of parentheses
// costs no native stack), and only a template body recurses, at most kMaxAliasDepth deep.
class Expander {
 public:
  explicit Expander(const TemplateSet& templates) : templates_(templates) {}

  // `tmpl` and `args`: the template whose body `text` is, and the arguments that replace its
  // parameters (already expanded).
  Result<void> expand_into(std::string_view text, int depth, const AliasTemplate* tmpl,
                           const std::vector<std::string>* args, std::string& out) {
    if (depth >= kMaxAliasDepth)
      return error("alias template expansion exceeded max depth; check recursive aliases");
    if (!charge(text.size())) return too_large();
    std::vector<Call> calls;
    // The tokenizer's parenthesis depth at this point: line feeds separate statements only at
    // depth 0, and a body ends up inside parentheses.
    int64_t parens = tmpl ? 1 : 0;
    auto sink = [&]() -> std::string& { return calls.empty() ? out : calls.back().current; };
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        const size_t end = literal_end(text, i);
        if (end == std::string_view::npos) {
          if (!calls.empty()) return unmatched(text, calls.front().open);
          return error("unterminated string literal in alias expansion");
        }
        sink().append(text, i, end - i);
        i = end;
      } else if (is_name_start(c)) {
        size_t end = i + 1;
        while (end < n && is_name_char(text[end])) ++end;
        const std::string_view ident = text.substr(i, end - i);
        if (tmpl) {
          auto p = std::find(tmpl->params.begin(), tmpl->params.end(), ident);
          if (p != tmpl->params.end()) {
            const std::string& arg = (*args)[static_cast<size_t>(p - tmpl->params.begin())];
            if (!charge(arg.size() + 2)) return too_large();
            // A string argument must stay a lone literal to be read as one.
            if (is_lone_literal(arg)) {
              sink() += arg;
            } else {
              sink().push_back('(');
              sink() += arg;
              sink().push_back(')');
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
          calls.push_back(Call{ident, next, {}, {}, 0});
          ++parens;
          i = next + 1;
        } else {
          sink().append(text, i, next - i);
          i = next;
        }
      } else if (c == '(') {
        ++parens;
        if (!calls.empty()) ++calls.back().nesting;
        sink().push_back(c);
        ++i;
      } else if (c == ')') {
        --parens;
        ++i;
        if (!calls.empty() && calls.back().nesting == 0) {
          Call call = std::move(calls.back());
          calls.pop_back();
          call.args.push_back(std::move(call.current));
          if (auto done = finish(call, depth, sink()); !done) return done;
        } else {
          if (!calls.empty()) --calls.back().nesting;
          sink().push_back(c);
        }
      } else if (c == ',' && !calls.empty() && calls.back().nesting == 0) {
        calls.back().args.push_back(std::move(calls.back().current));
        calls.back().current.clear();
        ++i;
      } else {
        sink().push_back(c);
        ++i;
      }
    }
    if (!calls.empty()) return unmatched(text, calls.front().open);
    return {};
  }

 private:
  struct Call {
    std::string_view name;
    size_t open;  // byte offset of its '('
    std::vector<std::string> args;
    std::string current;
    int64_t nesting = 0;  // plain parentheses open inside the current argument
  };

  // A template call becomes its expanded body in parentheses, as its arguments are, so that
  // `Dbl(x)` = `x + x` doubles whatever surrounds it; any other call is rebuilt.
  Result<void> finish(Call& call, int depth, std::string& out) {
    std::vector<std::string>& args = call.args;
    for (std::string& a : args) trim(a);
    if (args.size() == 1 && args[0].empty()) args.clear();
    auto found = templates_.find({lookup_name(call.name), args.size()});
    if (found != templates_.end()) {
      std::string body;
      if (auto done = expand_into(found->second.body, depth + 1, &found->second, &args, body);
          !done)
        return done;
      if (!charge(body.size() + 2)) return too_large();
      out.push_back('(');
      out += body;
      out.push_back(')');
      return {};
    }
    size_t size = call.name.size() + 2;
    for (const std::string& a : args) size += a.size() + 2;
    if (!charge(size)) return too_large();
    out += call.name;
    out.push_back('(');
    for (size_t k = 0; k < args.size(); ++k) {
      if (k > 0) out += ", ";
      out += args[k];
    }
    out.push_back(')');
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
  static std::unexpected<FactorError> unmatched(std::string_view text, size_t open) {
    return fail(FactorError::parse(code_point_index(text, open), "unmatched '(' in expression"));
  }

  const TemplateSet& templates_;
  size_t work_ = 0;
};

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

Result<std::string> expand(std::string_view text, const TemplateSet& templates, int depth) {
  std::string out;
  out.reserve(text.size());
  Expander expander(templates);
  if (auto done = expander.expand_into(text, depth, nullptr, nullptr, out); !done)
    return fail(std::move(done.error()));
  return out;
}

Result<std::string> expand_aliases(std::string_view formula, const AliasTable& table) {
  if (table.empty()) return error("alias templates cannot be empty");
  auto templates = parse_templates(table);
  if (!templates) return fail(std::move(templates.error()));
  const std::string_view trimmed = unicode::trim_white_space(formula);
  if (trimmed.empty()) return error("expression cannot be empty");
  return expand(trimmed, *templates, 0);
}

}  // namespace vorel
