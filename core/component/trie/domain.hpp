// The domain trie: domain patterns, each with a value, looked up by name.
//
// Labels are stored lower-case from the right ("com", then "example", ...).
// Two labels are special: "*" stands for exactly one label, and the empty
// label (a pattern's leading dot) for one or more labels. A leading "+" label
// is expanded on insertion into the name itself and its leading-dot form.
//
// A trie is filled on one task, then only read (searched from any number of
// tasks at once) or compiled into a DomainSet. Search does not allocate.
#pragma once

#include "common/error.hpp"
#include "common/result.hpp"
#include "component/trie/domain_set.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krav::component::trie {

// "invalid domain": the only error of the trie.
const Error& ErrInvalidDomain();

// The value of a trie that only stores patterns.
struct NoValue {
  friend bool operator==(NoValue, NoValue) = default;
};

// Lower-cases the text and splits it at every "."; the flag is false for the
// empty text, a trailing ".", white space at either end, or an empty label
// other than the first (a leading dot is allowed).
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

namespace detail {
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Lower-case copy of a query kept on the stack for usual lengths.
class LowerText {
 public:
  explicit LowerText(std::string_view in);
  LowerText(const LowerText&) = delete;
  LowerText& operator=(const LowerText&) = delete;
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char inline_[256];
  std::string heap_;
  const char* data_;
  size_t size_;
};

// The check that Search applies before walking: a valid domain whose labels
// are all non-empty.
bool ValidQuery(std::string_view lowered) noexcept;
}  // namespace detail

template <class T>
struct Node {
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::LabelHash, std::equal_to<>>;

  // All children once there are two or more; absent otherwise.
  std::unique_ptr<ChildMap> childMap;
  // The only child, kept inline while there is just one.
  std::unique_ptr<Node> childNode;
  std::string childStr;
  // A pattern ends here.
  bool inited = false;
  T data{};

  const Node* getChild(std::string_view label) const noexcept {
    if (childMap) {
      auto it = childMap->find(label);
      return it == childMap->end() ? nullptr : it->second.get();
    }
    if (childNode && childStr == label) return childNode.get();
    return nullptr;
  }

  bool hasChild() const noexcept { return childNode != nullptr || (childMap && !childMap->empty()); }

  Node* getOrNewChild(std::string_view label) {
    if (childMap) {
      auto it = childMap->find(label);
      if (it != childMap->end()) return it->second.get();
      auto child = std::make_unique<Node>();
      Node* raw = child.get();
      childMap->emplace(std::string(label), std::move(child));
      return raw;
    }
    if (childNode) {
      if (childStr == label) return childNode.get();
      // A second child: both go into a map.
      childMap = std::make_unique<ChildMap>();
      childMap->emplace(std::move(childStr), std::move(childNode));
      childStr.clear();
      childNode.reset();
      auto child = std::make_unique<Node>();
      Node* raw = child.get();
      childMap->emplace(std::string(label), std::move(child));
      return raw;
    }
    childStr.assign(label);
    childNode = std::make_unique<Node>();
    return childNode.get();
  }

  // Calls f(label, child) for every child.
  template <class F>
  void forEachChild(F&& f) const {
    if (childMap) {
      for (const auto& [label, child] : *childMap) f(std::string_view(label), child.get());
    } else if (childNode) {
      f(std::string_view(childStr), childNode.get());
    }
  }
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() : root(std::make_unique<Node<T>>()) {}
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&& other) noexcept {
    if (this != &other) {
      teardown();
      root = std::move(other.root);
    }
    return *this;
  }
  DomainTrie(const DomainTrie&) = delete;
  DomainTrie& operator=(const DomainTrie&) = delete;
  ~DomainTrie() { teardown(); }

  // Stores the pattern, replacing the value of an equal pattern.
  Status Insert(std::string_view domain, T data = T{}) {
    auto [labels, ok] = ValidAndSplitDomain(domain);
    if (!ok) return ErrInvalidDomain();
    if (labels.front() == "+") {
      labels.erase(labels.begin());
      insert(labels, data);
      labels.insert(labels.begin(), std::string());
      insert(labels, std::move(data));
    } else {
      insert(labels, std::move(data));
    }
    return {};
  }

  // The node of the best pattern for the domain, or none; read its data.
  const Node<T>* Search(std::string_view domain) const {
    detail::LowerText lower(domain);
    std::string_view q = lower.view();
    if (!detail::ValidQuery(q)) return nullptr;
    return search(root.get(), q, static_cast<ptrdiff_t>(q.size()));
  }

  // Compacts the trie once loading is over.
  void Optimize() {
    std::vector<Node<T>*> stack{root.get()};
    while (!stack.empty()) {
      Node<T>* n = stack.back();
      stack.pop_back();
      optimizeNode(n);
      n->forEachChild([&stack](std::string_view, const Node<T>* c) { stack.push_back(const_cast<Node<T>*>(c)); });
    }
  }

  bool IsEmpty() const noexcept { return !root || !root->hasChild(); }

  // Calls f(pattern text, value) for every stored pattern until f answers
  // false. A leading-dot pattern comes out as "+.name".
  void Foreach(const std::function<bool(std::string_view, const T&)>& f) const {
    struct Item {
      const Node<T>* node;
      std::string_view label;
      size_t depth;
    };
    std::vector<Item> stack{{root.get(), {}, 0}};
    std::vector<std::string_view> path;  // path[0] is the top-level label
    std::string text;
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      path.resize(it.depth == 0 ? 0 : it.depth - 1);
      if (it.depth > 0) path.push_back(it.label);
      if (it.node->inited) {
        text.clear();
        for (size_t i = path.size(); i-- > 0;) {
          if (i + 1 != path.size()) text.push_back('.');
          if (i + 1 == path.size() && path[i].empty()) {
            text.push_back('+');
          } else {
            text.append(path[i]);
          }
        }
        if (!f(text, it.node->data)) return;
      }
      size_t depth = it.depth + 1;
      it.node->forEachChild([&stack, depth](std::string_view label, const Node<T>* c) {
        stack.push_back(Item{c, label, depth});
      });
    }
  }

  // The succinct set of the stored patterns; none when the trie is empty.
  std::unique_ptr<DomainSet> NewDomainSet() const
    requires std::is_same_v<T, NoValue>
  {
    std::vector<std::string> patterns;
    Foreach([&patterns](std::string_view d, const NoValue&) {
      patterns.emplace_back(d);
      return true;
    });
    return BuildDomainSet(std::move(patterns));
  }

  std::unique_ptr<Node<T>> root;

 private:
  void insert(const std::vector<std::string>& labels, T data) {
    Node<T>* n = root.get();
    for (size_t i = labels.size(); i-- > 0;) n = n->getOrNewChild(labels[i]);
    n->inited = true;
    n->data = std::move(data);
  }

  // The remaining labels are q[0, end); end < 0 means none are left.
  static const Node<T>* search(const Node<T>* n, std::string_view q, ptrdiff_t end) {
    if (end < 0) return n;
    std::string_view rest = q.substr(0, static_cast<size_t>(end));
    size_t dot = rest.rfind('.');
    std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    ptrdiff_t next = dot == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(dot);
    if (const Node<T>* c = n->getChild(label)) {
      if (const Node<T>* r = search(c, q, next); r && r->inited) return r;
    }
    if (const Node<T>* c = n->getChild("*")) {
      if (const Node<T>* r = search(c, q, next); r && r->inited) return r;
    }
    return n->getChild("");
  }

  static void optimizeNode(Node<T>* n) {
    n->childStr.shrink_to_fit();
    while (n->childMap) {
      if (n->childMap->empty()) {
        n->childMap.reset();
      } else if (n->childMap->size() == 1) {
        auto node = n->childMap->extract(n->childMap->begin());
        n->childStr = std::move(node.key());
        n->childStr.shrink_to_fit();
        n->childNode = std::move(node.mapped());
        n->childMap.reset();
      } else {
        n->childMap->rehash(0);
        break;
      }
    }
  }

  // Frees the nodes without recursion, so deep patterns cannot exhaust the
  // stack.
  void teardown() noexcept {
    if (!root) return;
    std::vector<std::unique_ptr<Node<T>>> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
      std::unique_ptr<Node<T>> n = std::move(stack.back());
      stack.pop_back();
      if (n->childNode) stack.push_back(std::move(n->childNode));
      if (n->childMap) {
        for (auto& [label, child] : *n->childMap) stack.push_back(std::move(child));
      }
    }
  }
};

}  // namespace krav::component::trie
