// The key tree engine shared by both schemes: a logical key hierarchy with at
// most `maxfigli` children per node, whose leaves carry a pair (i, j) of SD
// tree node ids (a cover subset S(i,j) for HSD, (v, v) for the Classic LKH user
// whose leaf is node v).  The engine changes membership (Inserisci, Delete,
// Substitute), keeps the tree within an admitted imbalance (Balance), counts
// the re-keying messages (SimulaRekeying) and re-keys (Rekeying), delivering
// the new keys into the users' key lists.  It prints nothing.
//
// Marks.  `iscorrupted` is 1 on an inner node whose key must be renewed at the
// next re-keying (one message per child).  On a leaf it only records that the
// leaf was added, substituted or moved since the marks were last cleared: a
// leaf's key is never renewed, but its mark breaks ties between candidate
// places (mark distances, PrimoAntenatoCorrotto).  Membership changes and
// balancing set marks; SimulaRekeying clears those of leaves, Rekeying all.
//
// Levels count nodes from the node an operation starts at (level 1) down; the
// depth of a node is its level counted from the root.  An open node is a leaf
// or a node with fewer than `maxfigli` children: a new leaf can go there.
//
// Invariants (kept by every operation below, for maxfigli >= 2 and an
// admitted imbalance >= 1):
//  1. every child's `parent` is the node whose table holds it; slots
//     0..nfigli-1 are in use, the others empty; nfigli <= maxfigli;
//  2. every node other than the root that has no children carries a pair; no
//     node with children carries one; the root never carries one;
//  3. every inner node other than the root has at least 2 children;
//  4. every marked node has all its ancestors marked;
//  5. no two leaves carry equal pairs (callers never insert a present pair).
//
// Ownership.  The scheme owns the root (MakeRoot) for the whole run, and the
// root owns every node of its tree.  Every call on one tree must pass the
// same `maxfigli`, since the children tables are sized with it.
//
// Bookkeeping.  So that no operation has to walk the whole tree, every inner
// node keeps a summary of its subtree (TreeSummary: where the shallowest open
// nodes and the deepest leaves are, and how near their marks are), and the
// tree keeps an index from each pair to the leaf carrying it.  Every
// operation below brings both up to date along the paths it changes:
//  6. every node's summary() is what ComputeSummary gives from its own fields
//     and its children's summaries;
//  7. the index maps exactly the pairs carried by leaves, each to its leaf.
// Code that links nodes by hand (tests) calls Reindex before the operations.
//
// Storage.  The nodes of a tree live in pools owned by its root, so that a
// node costs no allocation of its own and a tree of many millions of users
// stays compact.  A node made as a leaf (MakeLeaf) holds its pair and no key
// of its own: its key is its starting key, which a leaf never changes (so a
// tree makes at most 2^48 nodes: MakeLeaf and MakeInner run out of memory
// after that).  A node made as an inner node (MakeInner, MakeRoot) holds a
// key, a summary and, in the node itself, a table of maxfigli children; its
// key is written to a store of the tree only once it is no longer its
// starting key (re-keyed, or set by MakeRoot or SetKey), so that the many
// inner nodes never re-keyed cost no more than their number.  The store takes
// its room for every inner node's key when the node is made, as untouched
// pages, so that giving a key never runs out of memory.  A leaf never gains
// children (a leaf that must is split, under a new inner node); an inner node
// left with one child may absorb it and become a leaf, keeping its key.  The
// tables and the index name nodes by 32-bit handles into the pools, which
// the functions below turn into pointers: a function given a node that is
// not the root finds its tree through the parent links, so that node must be
// linked into the tree (or, for son() and SetSon, have nothing in the slots
// it reads).  Nodes do not move: pointers to them stay valid until they are
// released.
//
// Keys of new nodes.  Every node the engine creates starts with the key
// kNewNodeTag (12 bytes) followed by the number of nodes created so far in its
// tree (counting this one) as an 8-byte big-endian integer; the count is kept
// in the root.  The two roots' keys begin with other 12 bytes, so no two nodes
// of a tree ever start with equal keys.  An inner node's first key delivered to
// users is the SHA-1 digest of its starting key.
#ifndef SIMULATOR_TREE_H_
#define SIMULATOR_TREE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/tipi.h"

// The index key of a pair.
constexpr uint64_t PairKey(const Sij& p) {
  return uint64_t{static_cast<uint32_t>(p.i)} << 32 | static_cast<uint32_t>(p.j);
}

// What the searches for a place to join (LastLeaf, BestJoin) and for the
// deepest leaf (MaxLeaf) need to know of a subtree, so that they descend
// straight to their answer.  Levels count from the subtree's top node (level
// 1).  A "mark level" is the level, within the subtree, of the deepest marked
// node on the path from the top down to a node (that node included), or 0 when
// that path holds no mark: since marks close upwards (invariant 4), the
// greater it is, the smaller the node's mark distance among nodes at one depth.
// Levels stay far below 2^15: a tree grows only where it has an open node at
// its shallowest open level.
struct TreeSummary {
  // The shallowest level with an open node; among the open nodes there, the
  // greatest mark level, then among those the fewest children.
  int16_t open_level = 1;
  int16_t open_mark = 0;
  // The deepest level of a leaf; among the leaves there, the greatest mark
  // level, then among those the most siblings (0 for the top node itself).
  int16_t leaf_level = 1;
  int16_t leaf_mark = 0;
  int32_t open_nfigli = 0;
  int32_t leaf_siblings = 0;
  friend bool operator==(const TreeSummary&, const TreeSummary&) = default;
};

// One node of a key tree.  The fields are the node's own; what depends on how
// the node was made is read through the member functions.
struct albero {
  albero() = default;
  albero(const albero&) = delete;
  albero& operator=(const albero&) = delete;

  albero* parent = nullptr;  // none for the root
  int32_t nfigli = 0;        // children in use, son(0..nfigli-1); 0 for a leaf
  uint8_t iscorrupted = 0;   // the re-keying mark: 0 or 1

  // The child in slot s, or null for an empty slot.
  // REQUIRES: a node with a table of children (an inner node or the root,
  // not one that became a leaf); 0 <= s < maxfigli.
  albero* son(int32_t s) const;
  // The leaf's pair; null on inner nodes and on the root.
  const Sij* mysubset() const;
  // The node's key.
  chiave key() const;
  // The summary of the subtree below this node (see invariant 6).
  TreeSummary summary() const;

 protected:
  friend struct NodeAccess;
  // How the node was made, and whether it carries a pair (see NodeAccess).
  uint8_t kind_ = 0;
  // A leaf's: the high bits of its number among the nodes created.
  uint16_t serial_high_ = 0;
};
using alberolkh = albero;

// Owns a tree: releasing the root releases every node of the tree.
struct TreeDeleter {
  void operator()(albero* radice) const;
};
using RootPtr = std::unique_ptr<albero, TreeDeleter>;

// The bytes of one node made as a leaf, of one made as an inner node with its
// table of maxfigli children, and of one slot of the index of leaves, for
// estimating the memory of a tree of many users.
inline constexpr size_t kLeafNodeBytes = 32;
size_t InnerNodeBytes(int32_t maxfigli);
inline constexpr size_t kLeafIndexSlotBytes = 4;

// First 12 bytes of the starting key of every node the engine creates.
inline constexpr char kNewNodeTag[] = "nodo albero:";

// A key made of the bytes of `text` followed by zero bytes.
// REQUIRES: text has at most 20 bytes.
constexpr chiave PaddedKey(std::string_view text) {
  chiave k{};
  for (size_t n = 0; n < text.size(); ++n) k[n] = static_cast<unsigned char>(text[n]);
  return k;
}

// The roots' starting keys.
inline constexpr chiave kClassicLkhRootKey = PaddedKey("chiaveradice");
inline constexpr chiave kHsdRootKey = PaddedKey("radicehsd");

// A new root: no parent, no children, no pair, mark 0, room for maxfigli
// children, the given key, an empty index.  Returns null when memory ran out.
// The caller owns the tree.  REQUIRES: maxfigli >= 2.
RootPtr MakeRoot(int32_t maxfigli, const chiave& key);

// The number of nodes created in the tree of `radice` (the root not counted).
// REQUIRES: radice is the root.
uint64_t NodesCreated(const albero* radice);

// ---- Building and changing trees by hand --------------------------------------
// The engine's own steps, for tests that build trees from a description and
// for the straightforward engine they are compared against.  None of them
// updates summaries or the index (see Reindex) or marks anything.

// A new node of the tree of `radice`, not yet linked into it: no parent, mark
// 0, the next starting key of that tree.  A leaf carries `pair`; an inner node
// has no children yet and room for maxfigli.  The node belongs to the tree.
// Throws std::bad_alloc when memory runs out.  REQUIRES: radice is the root.
albero* MakeLeaf(albero& radice, const Sij& pair);
albero* MakeInner(albero& radice);

// Puts `figlio` in the first free slot of `padre` (slot nfigli, which grows by
// one) and makes padre its parent.  REQUIRES: padre has a table with room.
void Attach(albero* padre, albero* figlio);
// Puts `figlio` (or nothing, for null) in slot s of `padre`, making padre its
// parent; nfigli stays.  Returns the node the slot held, now unlinked.
// REQUIRES: padre has a table; 0 <= s < maxfigli.
albero* SetSon(albero* padre, int32_t s, albero* figlio);
// Makes a leaf carry `pair` instead of its own.  REQUIRES: foglia carries a
// pair.
void SetPair(albero* foglia, const Sij& pair);
// Gives an inner node (or the root) a new key.
// REQUIRES: nodo made by MakeInner or MakeRoot, linked into its tree.
void SetKey(albero* nodo, const chiave& key);
// Releases `nodo` and every node still linked below it.
// REQUIRES: nodo is a node of the tree of `radice`, not its root, no longer
// linked into the tree.
void ReleaseNode(albero& radice, albero* nodo);
// The last step of deleting a leaf: `padre` (not the root), left with one
// child, takes that child's place -- its pair or its children, and its mark --
// keeping its own key and parent; the child is released.  A pair that moves
// is moved in the index too.
// REQUIRES: padre is an inner node of the tree of `radice` with nfigli 1.
void AbsorbLoneChild(albero& radice, albero* padre);

// ---- Membership -------------------------------------------------------------

// Gives the empty tree of `radice` leaves (v, v) for v = primo..primo+n-1:
// the tree that inserting them one by one with Inserisci, clearing every mark
// after each, makes -- the same shape, slots, node keys and count of nodes
// created -- built in one pass, with its nodes laid out in depth-first order
// (so that walking the tree walks memory in order).  Unmarked.  Returns false
// when memory ran out, after writing to *failed the node id of the user whose
// leaf (or the inner node its insertion splits off) could not be made; the
// tree is then empty again, with no node created.
// REQUIRES: radice is the root of a tree that never had a node; n >= 0.
bool InsertUsers(albero* radice, int32_t primo, int32_t n, int32_t maxfigli,
                 int32_t* failed);

// Adds a leaf carrying `insieme` at the shallowest level that has an open
// node, choosing the place by BestJoin; a leaf chosen there is pushed one level
// down under a new inner node shared with the new leaf.  Marks the path from
// the new leaf to the root.  Returns 1, or 0 when memory ran out (the tree is
// then unchanged) or radice is null.  Costs a few root-to-leaf paths.
// REQUIRES: radice is the root; no leaf carries `insieme`.
int Inserisci(albero* radice, Sij insieme, int32_t maxfigli);

// Removes the first leaf (depth-first over the slots) carrying `dacancellare`:
// its parent's last child takes its slot, and the path from the parent up is
// marked.  A parent (not the root) left with one child absorbs it, keeping its
// own key and parent and taking the child's pair or children and mark.
// Returns 1, or 0 (nothing marked) when no leaf carries the pair.  The leaf
// is found through the index.
// REQUIRES: radice is null or the root.
int Delete(albero* radice, Sij dacancellare);

// Makes the leaf carrying `vecchio` carry `nuovo` in the same place and marks
// the path from it to the root.  Returns 1, or 0 (nothing marked) when no leaf
// carries `vecchio`.
// REQUIRES: radice is null or the root; no leaf carries `nuovo` unless it is
// the one carrying `vecchio`.
int Substitute(albero* radice, Sij vecchio, Sij nuovo);

// The leaf of the tree of `radice` that carries `coppia`, or null.
// REQUIRES: radice is the root.
albero* FindLeaf(const albero* radice, const Sij& coppia);

// The shallowest open node below `radice`: `radice` itself when open; below a
// full node, the last leaf child if any, else the first open inner child, else
// the first child subtree reaching an open node at the smallest level.  Its
// level (counted from radice) goes to *altezzafoglia; null radice gives null
// and level 0.  Descends one path, led by the summaries.
albero* LastLeaf(albero* radice, int32_t* altezzafoglia, int32_t maxfigli);

// Among the open nodes at level `livello` below `radice`: the one with the
// smallest mark distance, then the fewest children, then the first in
// depth-first order.  Null when there is none.  At the shallowest level with
// an open node (where Inserisci asks) it descends one path; deeper levels
// visit the subtrees that can hold an open node at that level.
albero* BestJoin(albero* radice, int32_t livello, int32_t maxfigli);

// The mark distance: steps from `nodo` up to the first marked node (0 when
// nodo is marked), or -1 when no node up to the root is marked; 0 for null.
int32_t PrimoAntenatoCorrotto(const albero* nodo);

// Marks `nodo` and every ancestor.  Null does nothing.
void Corrompi(albero* nodo);

// Clears the marks of `radice` and of every node below it.
void ClearMarks(albero* radice);

// Clears the marks of `nodo` and its ancestors.  When they are the only
// marked nodes (as after one insertion into an unmarked tree) this leaves the
// whole tree unmarked, at the cost of one path.
// REQUIRES: no other node below those ancestors is marked.
void ClearMarkedPath(albero* nodo);

// 1 when `nodo` is present and has no children, else 0.
int IsLeaf(const albero* nodo);

// ---- Balancing --------------------------------------------------------------

// The deepest leaf below `radice`; among equally deep ones the one with the
// smallest mark distance, then the most siblings, then the first in
// depth-first order.  Its level goes to *altezzafoglia, its number of
// siblings to *nfratelli; null radice gives null, 0, 0.  Descends one path,
// led by the summaries.
albero* MaxLeaf(albero* radice, int32_t* altezzafoglia, int32_t* nfratelli);

// One balancing step: moves leaves of the parent of the deepest leaf (chosen by
// MaxLeaf) into the shallowest open node (chosen by LastLeaf), splitting that
// node first when it is a leaf; every moved or split node and the paths above
// the changed places are marked.  Returns 1, or 0 when memory ran out (the
// tree is then unchanged).
// REQUIRES: radice is the root; the tree's imbalance (see Balance) is >= 2.
int SingleBalance(albero* radice, int32_t maxfigli);

// Repeats SingleBalance until D - L <= sbilanciamento, where D is the depth of
// the deepest leaf and L the smallest level with an open node.  Returns 1, or
// 0 when a step ran out of memory (earlier steps stay).  A tree already within
// the bound is left untouched; D and L are read from the root's summary.
// REQUIRES: sbilanciamento >= 1, maxfigli >= 2.
int Balance(albero* radice, int32_t sbilanciamento, int32_t maxfigli);

// ---- Counting and re-keying -------------------------------------------------

// The messages the next re-keying would send: the sum of nfigli over the
// marked inner nodes.  Clears the marks of the marked leaves it reaches and
// changes nothing else.  Only `radice` is used.
int64_t SimulaRekeying(albero* radice, const UserArray& utenti, int32_t nutenti,
                       int32_t utenteiniziale);

// Re-keys every marked inner node, children before parents: withdraws one copy
// of its old key from users utenteiniziale..utenteiniziale+nutenti-1, renews
// the key (SHA-1) and delivers it to the users of the leaves below it, then
// clears the mark.  Marked leaves are only unmarked.  Returns the messages
// sent (the same count SimulaRekeying gives), or -1 when a delivery ran out of
// memory: that node and those not yet re-keyed stay marked.
// REQUIRES: utenti has the SD tree's nutenti users (see Broadcast).
int64_t Rekeying(albero* radice, UserArray& utenti, int32_t nutenti,
                 int32_t utenteiniziale);

// The pairs of the leaves below `nodo`, left to right.  Nullopt when nodo is
// null, when memory ran out, or when a node without children carries no pair
// (the root of an empty tree).
std::optional<listasij> Leafs(const albero* nodo);

// ---- Bookkeeping and checking --------------------------------------------------

// The summary of `nodo`'s subtree, from its own fields and its children's
// summaries (taken as correct).
TreeSummary ComputeSummary(const albero* nodo);

// Recomputes every summary and the leaf index of the tree of `radice` from the
// nodes' fields.  Returns false when memory ran out (the index is then empty).
// Costs a walk of the whole tree.
// REQUIRES: radice is the root; invariants 1 to 5 hold.
bool Reindex(albero* radice);

// Checks the invariants above on the tree of `radice`, and that every table has
// room for exactly maxfigli children and every mark is 0 or 1.  Returns true, or false with
// a description of the first fault in *err.
bool VerifyTree(const albero* radice, int32_t maxfigli, std::string* err);

#endif  // SIMULATOR_TREE_H_
