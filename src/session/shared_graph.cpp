/*
 * Merges compiled formulas into one node arena, so that structurally equal sub-expressions share a
 * node. Each node gets a byte key built from its full description, and nodes whose keys match
 * become one. build_shared_graph takes formulas in order, and each formula's nodes children first,
 * so a node's children already hold merged indices when its key is made. Once the arena is
 * complete, a backward reachability sweep per formula fills `evaluated` and `readers`, and a
 * read-count pass marks the inline steps. describe_shared_graph only reads the finished graph to
 * print it.
 */
#include "session/shared_graph.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <unordered_map>

#include "core/frequency.h"
#include "core/node/elementwise.h"
#include "core/operator/builtins.h"
#include "core/operator/custom_operator.h"
#include "core/parser/parser.h"

namespace vorel {

namespace {

// CS and CSScale are applied by date after the per-instrument pass, so a formula rooted in one
// evaluates only that root's first child per instrument.
bool is_cross_section(const ExprNode& n) {
  return n.kind == NodeKind::CS || n.kind == NodeKind::CSScale;
}

void append_bytes(std::string& key, const void* data, size_t size) {
  key.append(static_cast<const char*>(data), size);
}

template <class T>
void append_value(std::string& key, const T& value) {
  append_bytes(key, &value, sizeof(value));
}

// The text is length-prefixed so adjacent texts cannot run together: "ab" then "c" and "a" then
// "bc" give different keys.
void append_text(std::string& key, const std::string& text) {
  append_value(key, text.size());
  key += text;
}

// Everything that decides what a node computes, its children by their merged indices. Nodes
// with the same key give the same values bit for bit. A resample node carries a bucket
// description of its own and is never merged.
std::string node_key(const ExprNode& n, size_t unique) {
  std::string key;
  append_value(key, n.kind);
  append_value(key, n.op);
  append_value(key, n.child_count);
  // Children are merged indices at this point, so two parents match only when their children were
  // already merged into the same nodes.
  for (int i = 0; i < n.child_count; ++i) append_value(key, n.children[i]);
  // The number enters the key by its bits, so 0.0 and -0.0 stay apart.
  append_value(key, std::bit_cast<uint64_t>(n.number));
  append_value(key, n.window);
  append_value(key, n.boolean);
  append_text(key, n.text);
  // `unique` is the arena's size at the time of the call, which differs on every call, so a
  // resample node's key never matches an earlier one.
  if (n.kind == NodeKind::TResample) append_value(key, unique);
  if (n.custom) {
    append_text(key, n.custom->name);
    append_value(key, n.custom->args.size());
    for (NodeIndex a : n.custom->args) append_value(key, a);
    for (const auto& [position, text] : n.custom->strings) {
      append_value(key, position);
      append_text(key, text);
    }
  }
  return key;
}

// The element-wise steps read once, by another such step, and asked for by nothing else: not a
// formula's value, nor the input of a root cross-section.
std::vector<uint8_t> inline_steps(const CompiledExpr& merged, std::span<const NodeIndex> roots) {
  const NodeArena& nodes = merged.nodes;
  std::vector<uint32_t> reads(nodes.size(), 0);
  std::vector<NodeIndex> reader(nodes.size(), 0);
  for (size_t k = 0; k < nodes.size(); ++k) {
    for (NodeIndex c : node_children(nodes[k])) {
      // `reads` counts every read of a node and `reader` keeps the last node that read it;
      // `reader` is only consulted where the count is exactly one.
      ++reads[c];
      reader[c] = static_cast<NodeIndex>(k);
    }
    // A resample bucket's input counts as two reads, so it is never inlined into its reader.
    if (nodes[k].resample) reads[nodes[k].resample->child] += 2;
  }
  for (NodeIndex root : roots) {
    // Two extra reads keep a formula's value, and a root cross-section's input column,
    // materialised rather than inlined.
    reads[root] += 2;
    if (is_cross_section(nodes[root])) reads[nodes[root].children[0]] += 2;
  }
  std::vector<uint8_t> out(nodes.size(), 0);
  // Example: in (a+b)*c, + is read once, by *, and is marked when both kinds are chain steps; * is
  // a root, so its count is at least two and it is not marked.
  for (size_t k = 0; k < nodes.size(); ++k)
    out[k] = reads[k] == 1 && node::is_chain_step(nodes[k].kind) &&
             node::is_chain_step(nodes[reader[k]].kind);
  return out;
}

}  // namespace

// The search compares pointers, so a formula compiled apart from the plan is found only when the
// compile cache handed out the same compiled form.
int64_t SharedGraph::formula_of(const CompiledExpr* expr) const {
  for (size_t f = 0; f < sources.size(); ++f)
    if (sources[f] == expr) return static_cast<int64_t>(f);
  return -1;
}

std::shared_ptr<const SharedGraph> build_shared_graph(
    std::span<const std::shared_ptr<const CompiledExpr>> formulas) {
  auto graph = std::make_shared<SharedGraph>();
  auto merged = std::make_shared<CompiledExpr>();
  std::unordered_map<std::string, NodeIndex> index_of;
  for (const auto& expr : formulas) {
    graph->sources.push_back(expr.get());
    std::vector<NodeIndex> remap(expr->nodes.size());
    for (size_t k = 0; k < expr->nodes.size(); ++k) {
      // The node is copied, so the source formula's arena, which the compile cache shares, stays
      // unchanged.
      ExprNode n = expr->nodes[k];
      // Children precede parents, so every child's entry in `remap` is already set.
      for (int i = 0; i < n.child_count; ++i) n.children[i] = remap[n.children[i]];
      if (n.custom) {
        // The custom call and resample specs are copied rather than edited, because their indices
        // must become merged ones while the source formula keeps its own.
        auto call = std::make_shared<CustomCallSpec>();
        call->name = n.custom->name;
        for (NodeIndex a : n.custom->args) call->args.push_back(remap[a]);
        call->strings = n.custom->strings;
        call->op = n.custom->op;
        n.custom = std::move(call);
      }
      if (n.resample) {
        auto bucket = std::make_shared<ResampleSpec>(*n.resample);
        bucket->child = remap[bucket->child];
        n.resample = std::move(bucket);
      }
      const std::string key = node_key(n, merged->nodes.size());
      // The proposed index is the slot the node would take; when the key exists, the earlier
      // node's index is kept and this copy is dropped.
      auto [it, inserted] = index_of.try_emplace(key, static_cast<NodeIndex>(merged->nodes.size()));
      if (inserted) merged->nodes.push_back(std::move(n));
      remap[k] = it->second;
    }
    // Two formulas with the same structure end at the same root.
    graph->roots.push_back(remap[expr->root]);
  }
  merged->formula = "<plan>";

  graph->readers.assign(merged->nodes.size(), 0);
  for (NodeIndex root : graph->roots) {
    // The sweep runs from the root down to 0, marking children; this works because children always
    // have lower indices than their parents. A root cross-section is left out and only its input
    // is marked, since it is applied by date.
    std::vector<bool> reached(merged->nodes.size(), false);
    const ExprNode& r = merged->nodes[root];
    reached[is_cross_section(r) ? r.children[0] : root] = true;
    for (size_t k = root + 1; k-- > 0;)
      if (reached[k])
        for (NodeIndex c : node_children(merged->nodes[k])) reached[c] = true;
    std::vector<NodeIndex> own;
    for (size_t k = 0; k <= root; ++k)
      if (reached[k]) {
        own.push_back(static_cast<NodeIndex>(k));
        // `readers` counts formulas, not parent nodes: a node reached along several paths within
        // one formula adds one.
        ++graph->readers[k];
      }
    graph->evaluated.push_back(std::move(own));
  }
  graph->inline_steps = inline_steps(*merged, graph->roots);
  graph->merged = std::move(merged);
  return graph;
}

namespace {

constexpr const char* kCsNames[] = {"CSRank", "CSMean", "CSStd", "CSSkew",
                                    "CSKurt", "CSMedian", "CSZscore"};
constexpr const char* kArith[] = {"+", "-", "*", "/", "**", "Greater", "Less"};
constexpr const char* kCompare[] = {">", ">=", "<", "<=", "==", "!="};

// Operator codes past the name tables fall back to a generic word rather than indexing beyond
// them.
std::string node_label(const ExprNode& n) {
  switch (n.kind) {
    case NodeKind::Number: return fmt::format("{}", n.number);
    case NodeKind::Bool: return n.boolean ? "true" : "false";
    case NodeKind::Field: return n.text;
    case NodeKind::Arith: return n.op < 7 ? kArith[n.op] : "arith";
    case NodeKind::Compare: return n.op < 6 ? kCompare[n.op] : "compare";
    case NodeKind::Logic: return n.op == 0 ? "And" : "Or";
    case NodeKind::CS: return n.op < 7 ? kCsNames[n.op] : "CS";
    case NodeKind::CSScale: return fmt::format("CSScale target {}", n.number);
    case NodeKind::CustomCall: return n.custom ? n.custom->name : "call";
    case NodeKind::ChangeInstrument: return fmt::format("ChangeInstrument {}", n.text);
    case NodeKind::Mask: return fmt::format("Mask {}", n.text);
    default: break;
  }
  // Other kinds print their kind name, followed by the window when one is set.
  std::string label = node_kind_name(n);
  if (n.window != 0) label += fmt::format(" {}", n.window);
  return label;
}

}  // namespace

std::string describe_shared_graph(const SharedGraph& graph, std::span<const std::string> names) {
  const NodeArena& nodes = graph.merged->nodes;
  std::string out;
  size_t shared = 0;
  // `written` sums each formula's evaluated nodes, so a node that three formulas read counts three
  // times there but only once in `used`.
  for (uint32_t r : graph.readers) shared += r > 1;
  size_t written = 0;
  for (const auto& e : graph.evaluated) written += e.size();
  size_t used = 0;
  for (uint32_t r : graph.readers) used += r > 0;
  out += fmt::format("{} formulas, {} nodes as written, {} after merging, {} shared\n",
                     graph.roots.size(), written, used, shared);
  std::vector<bool> root(nodes.size(), false);
  for (NodeIndex r : graph.roots) root[r] = true;
  for (size_t k = 0; k < nodes.size(); ++k) {
    // Nodes no formula evaluates are skipped, except roots: a root cross-section has no readers
    // because it runs by date.
    if (graph.readers[k] == 0 && !root[k]) continue;
    std::string children;
    for (NodeIndex c : node_children(nodes[k]))
      children += fmt::format("{}#{}", children.empty() ? "" : ", ", c);
    const std::string what =
        children.empty() ? node_label(nodes[k]) : node_label(nodes[k]) + " (" + children + ")";
    std::string note;
    if (graph.readers[k] > 1) note = fmt::format("shared by {} formulas", graph.readers[k]);
    else if (graph.readers[k] == 0) note = "by date, after every instrument";
    out += fmt::format("#{:<5} {:<32} {}\n", k, what, note);
  }
  for (size_t f = 0; f < graph.roots.size(); ++f) {
    // Formulas beyond the given names are labelled by their position.
    out += fmt::format("{} = #{}\n", f < names.size() ? names[f] : std::to_string(f),
                       graph.roots[f]);
  }
  return out;
}

}  // namespace vorel
