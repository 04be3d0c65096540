// Test support for key trees: builds a tree from a compact text and writes a
// tree back in the same text, so that tests state shapes, slot orders and
// marks at a glance.
//
//   tree  := ['*'] '(' node* ')'             the root; '*' marks a node
//   node  := ['*'] ( '(' node* ')' | leaf )  an inner node or a leaf
//   leaf  := 'A'..'Z'                        the pair (k, k), k = letter - 'A'
//          | '[' i ',' j ']'                 the pair (i, j)
//
// Children are listed in slot order, separated by blanks.  "*((A C))" is a
// marked root whose only child, unmarked, holds leaves (0,0) and (2,2).  The
// tree comes with its summaries and leaf index built.
#ifndef SIMULATOR_TREE_TESTUTIL_H_
#define SIMULATOR_TREE_TESTUTIL_H_

#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "simulator/allocation_failure.h"
#include "simulator/tree.h"

namespace tree_testutil {

class TreeParser {
 public:
  TreeParser(const std::string& text, int32_t maxfigli)
      : text_(text), maxfigli_(maxfigli) {}

  RootPtr Parse(const chiave& root_key) {
    RootPtr radice = MakeRoot(maxfigli_, root_key);
    const bool marked = Accept('*');
    Expect('(');
    radice->iscorrupted = marked ? 1 : 0;
    ParseChildren(*radice, radice.get());
    Skip();
    if (pos_ != text_.size()) Error("trailing text");
    Reindex(radice.get());
    return radice;
  }

 private:
  void ParseChildren(albero& radice, albero* padre) {
    while (!Accept(')')) {
      if (padre->nfigli == maxfigli_) Error("too many children");
      Attach(padre, ParseNode(radice));
    }
  }

  albero* ParseNode(albero& radice) {
    const uint8_t mark = Accept('*') ? 1 : 0;
    albero* nodo;
    if (Accept('(')) {
      nodo = MakeInner(radice);
      ParseChildren(radice, nodo);
    } else if (Accept('[')) {
      const int32_t i = Number();
      Expect(',');
      const int32_t j = Number();
      Expect(']');
      nodo = MakeLeaf(radice, Sij{i, j});
    } else if (pos_ < text_.size() &&
               std::isupper(static_cast<unsigned char>(text_[pos_]))) {
      const int32_t k = text_[pos_++] - 'A';
      nodo = MakeLeaf(radice, Sij{k, k});
    } else {
      Error("node expected");
    }
    nodo->iscorrupted = mark;
    return nodo;
  }

  int32_t Number() {
    Skip();
    size_t used = 0;
    const int32_t value = std::stoi(text_.substr(pos_), &used);
    pos_ += used;
    return value;
  }

  void Skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool Accept(char c) {
    Skip();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Accept(c)) Error(std::string("'") + c + "' expected");
  }
  [[noreturn]] void Error(const std::string& what) {
    throw std::invalid_argument("tree text \"" + text_ + "\" at " + std::to_string(pos_) +
                                ": " + what);
  }

  const std::string text_;
  const int32_t maxfigli_;
  size_t pos_ = 0;
};

// Builds the tree that `text` describes, with the Classic LKH root key; every
// other node gets a fresh starting key from MakeLeaf or MakeInner.
inline RootPtr BuildTree(const std::string& text, int32_t maxfigli) {
  return TreeParser(text, maxfigli).Parse(kClassicLkhRootKey);
}

// Uses up the node memory the tree of `radice` has in hand, so that its next
// new leaf and its next new inner node each need fresh memory: nodes come
// from pools that grow a chunk at a time.  The nodes made meanwhile stay
// unlinked in the tree until it is released.
inline void ExhaustNodeMemory(albero& radice) {
  FailingAllocations none(0);
  try {
    for (;;) MakeLeaf(radice, Sij{-1, -1});
  } catch (const std::bad_alloc&) {
  }
  try {
    for (;;) MakeInner(radice);
  } catch (const std::bad_alloc&) {
  }
}

// The text of the tree below `nodo`, in the syntax above.
inline std::string Describe(const albero* nodo) {
  std::string out = nodo->iscorrupted ? "*" : "";
  if (nodo->nfigli == 0 && nodo->mysubset() != nullptr) {
    const Sij& p = *nodo->mysubset();
    if (p.i == p.j && p.i >= 0 && p.i < 26) return out + static_cast<char>('A' + p.i);
    return out + "[" + std::to_string(p.i) + "," + std::to_string(p.j) + "]";
  }
  out += "(";
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    if (s > 0) out += " ";
    out += Describe(nodo->son(s));
  }
  return out + ")";
}

}  // namespace tree_testutil

#endif  // SIMULATOR_TREE_TESTUTIL_H_
