// The template language of host style texts: a small engine of our own, shaped like the
// double-brace templates hosts already know.
//
//   {{.Field}}             a field of the prompt data: Products, ProductList, RuleName,
//                          DurationMin, Tone
//   {{range .ProductList}}…{{else}}…{{end}}
//                          the body once per product, with the product as dot; the optional
//                          else part when there are none
//   {{.ID}} {{.Title}} {{.SellingPoints}} {{.Price}} {{.Notes}} {{.Image}}
//                          fields of the product inside range
//   {{.}}                  dot itself; {{$}} and {{$.Field}} reach the prompt data from anywhere
//   {{if .X}}…{{else if .Y}}…{{else}}…{{end}}
//                          true for a non-empty text or list, a non-zero number, any record
//   {{/* comment */}}      nothing
//   {{- and -}}            trim the ASCII white space (space, TAB, CR, LF) before or after the
//                          action; the "-" must be followed (or preceded) by white space
//
// Printing: texts as they are, numbers in decimal, a product as "{ID Title SellingPoints Price
// Notes Image}" (the six fields separated by one space), the product list as those forms
// separated by one space in square brackets ("[{…} {…}]"), the prompt data as "{Products
// ProductList RuleName DurationMin Tone}".
//
// Fields are checked while parsing, against the record dot has at that place, so a misspelt field
// fails even in a branch that would not run. Nothing can be called: an identifier that is neither
// a keyword nor a field, an argument, a pipe, a variable, a literal or a keyword this engine does
// not know (with, define, template, block, break, continue) is an error, as are an unclosed action
// or comment, an {{else}} or {{end}} without a block and a block left open at the end.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "script/writer.h"

namespace script {

namespace {

constexpr std::string_view kTemplateName = "script";

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimAsciiLeft(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trimAsciiRight(std::string_view s) {
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What a field reference points at, resolved while parsing.
enum class Ref {
  Data,  // the prompt data itself
  Products,
  ProductList,
  RuleName,
  DurationMin,
  Tone,
  Item,  // the product of the current range step
  ID,
  Title,
  SellingPoints,
  Price,
  Notes,
  Image,
};

// The record dot holds at a place of the template.
enum class Scope { Data, Item };

struct Node {
  enum class Kind { Text, Print, If, Range } kind = Kind::Text;
  std::string text;  // Text
  Ref ref = Ref::Data;  // Print, If, Range
  std::vector<Node> body;
  std::vector<Node> alt;  // the else part
};

struct Action {
  std::string_view inner;  // between the delimiters and trim markers
  std::size_t offset = 0;  // of the opening delimiter, for messages
  bool comment = false;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  base::Result<std::vector<Node>> parse() {
    std::vector<Node> root;
    std::size_t pos = 0;
    bool trimNext = false;  // the previous action ended with "-}}"
    while (pos <= src_.size()) {
      const std::size_t open = src_.find("{{", pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trimNext) text = trimAsciiLeft(text);
      trimNext = false;
      if (open == std::string_view::npos) {
        emitText(root, text);
        break;
      }
      std::size_t start = open + 2;
      if (start + 1 < src_.size() && src_[start] == '-' && asciiSpace(src_[start + 1])) {
        text = trimAsciiRight(text);
        start += 2;
      }
      emitText(root, text);

      Action act;
      act.offset = open;
      std::size_t next = 0;
      if (src_.substr(start).starts_with("/*")) {
        const std::size_t endComment = src_.find("*/", start + 2);
        if (endComment == std::string_view::npos) return fail(open, "unclosed comment");
        std::size_t after = endComment + 2;
        if (src_.substr(after).starts_with("}}")) {
          next = after + 2;
        } else if (after < src_.size() && asciiSpace(src_[after]) && src_.substr(after + 1).starts_with("-}}")) {
          next = after + 4;
          trimNext = true;
        } else {
          return fail(open, "comment ends before closing delimiter");
        }
        act.comment = true;
      } else {
        const std::size_t close = src_.find("}}", start);
        if (close == std::string_view::npos) return fail(open, "unclosed action");
        std::string_view inner = src_.substr(start, close - start);
        if (inner.size() >= 2 && inner.back() == '-' && asciiSpace(inner[inner.size() - 2])) {
          inner.remove_suffix(1);
          trimNext = true;
        }
        act.inner = inner;
        next = close + 2;
      }
      if (base::Error err = apply(root, act)) return err;
      pos = next;
    }
    if (!open_.empty()) return fail(src_.size(), "unexpected EOF: {{" + open_.back().keyword + "}} has no {{end}}");
    return root;
  }

 private:
  struct Open {
    Node* node;
    std::string keyword;  // "if" or "range"
    bool inAlt = false;
    bool chained = false;  // an "else if" that ends with its first block's end
    Scope outer;           // dot around the block
  };

  std::vector<Node>& current(std::vector<Node>& root) {
    if (open_.empty()) return root;
    Open& o = open_.back();
    return o.inAlt ? o.node->alt : o.node->body;
  }

  Scope scope() const {
    if (open_.empty()) return Scope::Data;
    const Open& o = open_.back();
    if (o.node->kind == Node::Kind::Range && !o.inAlt) return Scope::Item;
    return o.outer;
  }

  void emitText(std::vector<Node>& root, std::string_view text) {
    if (text.empty()) return;
    Node n;
    n.kind = Node::Kind::Text;
    n.text = std::string(text);
    current(root).push_back(std::move(n));
  }

  base::Error fail(std::size_t offset, const std::string& msg) const {
    int line = 1;
    for (std::size_t i = 0; i < offset && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line;
    return base::errorf("template: {}:{}: {}", kTemplateName, line, msg);
  }

  static std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && asciiSpace(s[i])) ++i;
      std::size_t j = i;
      while (j < s.size() && !asciiSpace(s[j])) ++j;
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }

  static bool identifier(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      const bool digit = c >= '0' && c <= '9';
      if (!letter && !(digit && i > 0)) return false;
    }
    return true;
  }

  // A field reference ("." ".Name" "$" "$.Name") resolved against the dot of this place.
  base::Result<Ref> field(std::size_t offset, std::string_view word) const {
    Scope sc = scope();
    std::string_view path = word;
    if (path.starts_with("$")) {
      sc = Scope::Data;
      path.remove_prefix(1);
      if (path.empty()) return Ref::Data;
    }
    if (!path.starts_with(".")) {
      if (word.starts_with("$")) return fail(offset, fmt::format("variables are not supported: {}", word));
      if (identifier(word)) return fail(offset, fmt::format("function \"{}\" not defined", word));
      return fail(offset, fmt::format("unexpected \"{}\" in action", word));
    }
    if (path == ".") return sc == Scope::Data ? Ref::Data : Ref::Item;
    path.remove_prefix(1);
    const std::size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (!identifier(name)) return fail(offset, fmt::format("bad field \"{}\"", word));
    struct Entry {
      std::string_view name;
      Ref ref;
    };
    static constexpr Entry kDataFields[] = {{"Products", Ref::Products},   {"ProductList", Ref::ProductList},
                                           {"RuleName", Ref::RuleName},   {"DurationMin", Ref::DurationMin},
                                           {"Tone", Ref::Tone}};
    static constexpr Entry kItemFields[] = {{"ID", Ref::ID},       {"Title", Ref::Title},
                                           {"SellingPoints", Ref::SellingPoints},
                                           {"Price", Ref::Price}, {"Notes", Ref::Notes},
                                           {"Image", Ref::Image}};
    const bool onData = sc == Scope::Data;
    for (const Entry& e : onData ? std::span<const Entry>(kDataFields) : std::span<const Entry>(kItemFields)) {
      if (e.name != name) continue;
      if (dot != std::string_view::npos)
        return fail(offset, fmt::format("can't evaluate field {} of {}", path.substr(dot + 1), name));
      return e.ref;
    }
    return fail(offset, fmt::format("can't evaluate field {} in type {}", name, onData ? "promptData" : "Product"));
  }

  // The one field reference an if or range takes.
  base::Result<Ref> argument(const Action& act, const std::vector<std::string_view>& w) const {
    if (w.size() < 2) return fail(act.offset, fmt::format("missing value for {}", w[0]));
    if (w.size() > 2) return fail(act.offset, fmt::format("{} takes one field, got \"{}\"", w[0], act.inner));
    return field(act.offset, w[1]);
  }

  base::Error apply(std::vector<Node>& root, const Action& act) {
    if (act.comment) return {};
    const std::vector<std::string_view> w = words(act.inner);
    if (w.empty()) return fail(act.offset, "missing value for command");
    const std::string_view kw = w[0];

    if (kw == "if" || kw == "range") {
      auto ref = argument(act, w);
      if (!ref) return ref.error();
      if (kw == "range" && *ref != Ref::ProductList)
        return fail(act.offset, fmt::format("range can't iterate over {}", w[1]));
      Node n;
      n.kind = kw == "if" ? Node::Kind::If : Node::Kind::Range;
      n.ref = *ref;
      const Scope outer = scope();
      std::vector<Node>& into = current(root);
      into.push_back(std::move(n));
      open_.push_back(Open{&into.back(), std::string(kw), false, false, outer});
      return {};
    }
    if (kw == "else") {
      if (open_.empty() || open_.back().inAlt) return fail(act.offset, "unexpected {{else}}");
      Open& o = open_.back();
      if (w.size() == 1) {
        o.inAlt = true;
        return {};
      }
      if (w[1] != "if" || o.node->kind != Node::Kind::If)
        return fail(act.offset, fmt::format("unexpected \"{}\" after else", w[1]));
      std::vector<std::string_view> rest(w.begin() + 1, w.end());
      o.inAlt = true;
      auto ref = argument(act, rest);
      if (!ref) return ref.error();
      Node n;
      n.kind = Node::Kind::If;
      n.ref = *ref;
      const Scope outer = scope();
      o.node->alt.push_back(std::move(n));
      open_.push_back(Open{&o.node->alt.back(), "if", false, true, outer});
      return {};
    }
    if (kw == "end") {
      if (w.size() > 1) return fail(act.offset, "unexpected words after end");
      if (open_.empty()) return fail(act.offset, "unexpected {{end}}");
      while (open_.back().chained) open_.pop_back();
      open_.pop_back();
      return {};
    }
    static constexpr std::string_view kUnsupported[] = {"with", "define", "template", "block", "break",
                                                       "continue", "nil", "true", "false"};
    for (std::string_view u : kUnsupported)
      if (kw == u) return fail(act.offset, fmt::format("unsupported keyword \"{}\"", kw));
    if (w.size() > 1) return fail(act.offset, fmt::format("can't give argument to non-function {}", kw));
    auto ref = field(act.offset, kw);
    if (!ref) return ref.error();
    Node n;
    n.kind = Node::Kind::Print;
    n.ref = *ref;
    current(root).push_back(std::move(n));
    return {};
  }

  std::string_view src_;
  std::vector<Open> open_;
};

std::string productForm(const types::Product& p) {
  return "{" + p.ID + " " + p.Title + " " + p.SellingPoints + " " + p.Price + " " + p.Notes + " " + p.Image + "}";
}

std::string listForm(const std::vector<types::Product>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += productForm(list[i]);
  }
  return out + "]";
}

class Executor {
 public:
  explicit Executor(const promptData& data) : data_(data) {}

  void run(const std::vector<Node>& nodes, const types::Product* item, std::string& out) const {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          out += n.text;
          break;
        case Node::Kind::Print:
          out += print(n.ref, item);
          break;
        case Node::Kind::If:
          run(truth(n.ref, item) ? n.body : n.alt, item, out);
          break;
        case Node::Kind::Range:
          if (data_.ProductList.empty()) {
            run(n.alt, item, out);
          } else {
            for (const types::Product& p : data_.ProductList) run(n.body, &p, out);
          }
          break;
      }
    }
  }

 private:
  // The parser only lets item fields through where a range supplies the item.
  static const types::Product& itemOf(const types::Product* item) {
    static const types::Product none;
    return item ? *item : none;
  }

  std::string print(Ref ref, const types::Product* item) const {
    const types::Product& p = itemOf(item);
    switch (ref) {
      case Ref::Data:
        return "{" + data_.Products + " " + listForm(data_.ProductList) + " " + data_.RuleName + " " +
               std::to_string(data_.DurationMin) + " " + data_.Tone + "}";
      case Ref::Products: return data_.Products;
      case Ref::ProductList: return listForm(data_.ProductList);
      case Ref::RuleName: return data_.RuleName;
      case Ref::DurationMin: return std::to_string(data_.DurationMin);
      case Ref::Tone: return data_.Tone;
      case Ref::Item: return productForm(p);
      case Ref::ID: return p.ID;
      case Ref::Title: return p.Title;
      case Ref::SellingPoints: return p.SellingPoints;
      case Ref::Price: return p.Price;
      case Ref::Notes: return p.Notes;
      case Ref::Image: return p.Image;
    }
    return {};
  }

  bool truth(Ref ref, const types::Product* item) const {
    switch (ref) {
      case Ref::Data:
      case Ref::Item: return true;
      case Ref::ProductList: return !data_.ProductList.empty();
      case Ref::DurationMin: return data_.DurationMin != 0;
      default: return !print(ref, item).empty();
    }
  }

  const promptData& data_;
};

}  // namespace

base::Result<std::string> render(std::string_view text, const promptData& data) {
  auto tree = Parser(text).parse();
  if (!tree) return tree.error();
  std::string out;
  Executor(data).run(*tree, nullptr, out);
  return out;
}

}  // namespace script
