#include "simulator/tree.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <set>
#include <span>
#include <utility>

#include "simulator/communication.h"
#include "simulator/key.h"

// What the engine reads and sets of a node beyond its public fields.
struct NodeAccess {
  static constexpr uint8_t kInner = 1, kHasPair = 2, kRoot = 4, kKeyed = 8;
  static bool Inner(const albero* n) { return (n->kind_ & kInner) != 0; }
  static bool HasPair(const albero* n) { return (n->kind_ & kHasPair) != 0; }
  static bool Root(const albero* n) { return (n->kind_ & kRoot) != 0; }
  static void Set(albero* n, bool inner, bool has_pair, bool root) {
    n->kind_ = static_cast<uint8_t>((inner ? kInner : 0) | (has_pair ? kHasPair : 0) |
                                    (root ? kRoot : 0));
  }
  static void SetHasPair(albero* n, bool has_pair) {
    n->kind_ = static_cast<uint8_t>(has_pair ? n->kind_ | kHasPair : n->kind_ & ~kHasPair);
  }
  // An inner node whose key is in its tree's key store, not its starting key.
  static bool Keyed(const albero* n) { return (n->kind_ & kKeyed) != 0; }
  static void SetKeyed(albero* n) { n->kind_ = static_cast<uint8_t>(n->kind_ | kKeyed); }
  static uint16_t& SerialHigh(albero* n) { return n->serial_high_; }
  static uint16_t SerialHigh(const albero* n) { return n->serial_high_; }
};

namespace {

constexpr size_t kTagBytes = 12;
static_assert(sizeof(kNewNodeTag) == kTagBytes + 1);
static_assert(sizeof(albero) == 16);

// Node handles.  A table of children and the index of leaves name nodes by a
// 32-bit handle instead of a pointer: 0 for none; the top bit tells the pool
// (set for inner nodes), the rest the chunk (from 1) and the place in it.
constexpr uint32_t kInnerHandle = uint32_t{1} << 31;
constexpr int kChunkBits = 13;
constexpr uint32_t kChunkNodes = uint32_t{1} << kChunkBits;
constexpr uint32_t kMostChunks = (kInnerHandle >> kChunkBits) - 1;

// Node serials have 48 bits (see MakeLeaf).
constexpr uint64_t kMostSerial = (uint64_t{1} << 48) - 1;

// A node made as a leaf: its handle, its pair, and its number among the
// nodes created in its tree (the low 32 bits here, the high 16 in the node's
// header), from which its (never changing) key follows.
struct LeafNode : albero {
  uint32_t self = 0;
  Sij pair;
  uint32_t serial_low = 0;
};
static_assert(sizeof(LeafNode) == kLeafNodeBytes);

// A node made as an inner node: its handle, summary and table size, its key
// (its serial, as a leaf's, while the key is its starting key; once the key
// changes, the key's place in the tree's key store), followed by its table of
// children (capacity handles, the first of them in `first_slot`), or by its
// pair once it became a leaf.  Most inner nodes of a tree of millions of
// users are never re-keyed: a starting key costs no more than its serial.
struct InnerNode : albero {
  uint32_t self = 0;
  TreeSummary summary;
  int32_t capacity = 0;  // maxfigli
  uint32_t serial_low = 0;  // or, when keyed, the key's place in the store
  uint32_t first_slot = 0;
};
// The table (or the pair) starts at first_slot, the last 4 bytes of the
// record: no padding follows it.
constexpr size_t kTableAt = sizeof(InnerNode) - sizeof(uint32_t);
static_assert(sizeof(InnerNode) == 48 && kTableAt == 44);

}  // namespace

size_t InnerNodeBytes(int32_t maxfigli) {
  const size_t slots = std::max<size_t>(2, static_cast<size_t>(maxfigli));
  const size_t bytes = kTableAt + slots * sizeof(uint32_t);
  return (bytes + alignof(InnerNode) - 1) / alignof(InnerNode) * alignof(InnerNode);
}

namespace {

LeafNode* AsLeaf(albero* n) { return static_cast<LeafNode*>(n); }
const LeafNode* AsLeaf(const albero* n) { return static_cast<const LeafNode*>(n); }
InnerNode* AsInner(albero* n) { return static_cast<InnerNode*>(n); }
const InnerNode* AsInner(const albero* n) { return static_cast<const InnerNode*>(n); }

// The table of an inner node, and the pair of an inner node that became a
// leaf: the bytes from kTableAt on.
uint32_t* Slots(albero* n) {
  return std::launder(reinterpret_cast<uint32_t*>(reinterpret_cast<std::byte*>(n) + kTableAt));
}
const uint32_t* Slots(const albero* n) {
  return std::launder(
      reinterpret_cast<const uint32_t*>(reinterpret_cast<const std::byte*>(n) + kTableAt));
}
Sij* InnerPair(albero* n) {
  return std::launder(reinterpret_cast<Sij*>(reinterpret_cast<std::byte*>(n) + kTableAt));
}
const Sij* InnerPair(const albero* n) {
  return std::launder(
      reinterpret_cast<const Sij*>(reinterpret_cast<const std::byte*>(n) + kTableAt));
}
// Empties the table of a new inner node.
void ClearSlots(albero* n, int32_t capacity) {
  std::byte* at = reinterpret_cast<std::byte*>(n) + kTableAt;
  for (int32_t s = 0; s < capacity; ++s) new (at + s * sizeof(uint32_t)) uint32_t(0);
}

uint32_t HandleOf(const albero* n) {
  return NodeAccess::Inner(n) ? AsInner(n)->self : AsLeaf(n)->self;
}

uint64_t SerialOf(const albero* n) {
  const uint32_t low = NodeAccess::Inner(n) ? AsInner(n)->serial_low : AsLeaf(n)->serial_low;
  return uint64_t{NodeAccess::SerialHigh(n)} << 32 | low;
}

// The starting key of the node numbered `serial` in its tree.
chiave StartingKey(uint64_t serial) {
  chiave k{};
  std::memcpy(k.data(), kNewNodeTag, kTagBytes);
  for (size_t b = k.size(); b-- > kTagBytes; serial >>= 8) {
    k[b] = static_cast<unsigned char>(serial & 0xff);
  }
  return k;
}

// Nodes of one kind, `stride` bytes each, in chunks that never move; released
// nodes are reused, linked through their parent field.  Chunks double from
// one node up to kChunkNodes, so that a small tree takes little memory.  A
// node's handle is fixed by its place: chunk c (from 1) and its place in it.
class NodePool {
 public:
  NodePool(size_t stride, uint32_t kind) : stride_(stride), kind_(kind) {}

  // The storage of a node, and its handle.  Throws std::bad_alloc.
  std::byte* Allocate(uint32_t* handle) {
    if (free_ != nullptr) {
      albero* n = free_;
      free_ = n->parent;
      *handle = HandleOf(n);
      return reinterpret_cast<std::byte*>(n);
    }
    if (used_ == size_) {
      if (chunks_.size() == kMostChunks) throw std::bad_alloc();
      const size_t size = std::min<size_t>(kChunkNodes, 2 * size_ + (size_ == 0 ? 1 : 0));
      Chunk chunk;
      chunk.bytes.reset(new std::byte[size * stride_]);
      chunk.start = chunk.bytes.get();
      chunks_.reserve(chunks_.size() + 1);
      chunks_.push_back(std::move(chunk));
      size_ = size;
      used_ = 0;
    }
    *handle = kind_ | static_cast<uint32_t>(chunks_.size()) << kChunkBits |
              static_cast<uint32_t>(used_);
    return chunks_.back().start + used_++ * stride_;
  }
  void Free(albero* n) {
    n->parent = free_;
    free_ = n;
  }
  // REQUIRES: a handle this pool gave out.
  albero* At(uint32_t handle) const {
    const uint32_t chunk = (handle & ~kInnerHandle) >> kChunkBits;
    return reinterpret_cast<albero*>(chunks_[chunk - 1].start +
                                     (handle & (kChunkNodes - 1)) * stride_);
  }
  // The start of chunk `chunk` (from 1) and the bytes of a node.
  std::byte* ChunkStart(uint32_t chunk) const { return chunks_[chunk - 1].start; }
  size_t stride() const { return stride_; }

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> bytes;
    std::byte* start = nullptr;  // of the first node
  };
  size_t stride_;
  uint32_t kind_;  // kInnerHandle or 0
  std::vector<Chunk> chunks_;
  size_t size_ = 0;  // nodes in the last chunk
  size_t used_ = 0;  // nodes handed out from it
  albero* free_ = nullptr;
};

__extension__ typedef unsigned __int128 Wide;

// The leaves by pair: an open-addressing array of leaf handles (linear
// probing, at most four fifths full), hashed by their pairs.  `node` turns a
// handle into its node.
template <typename Resolve>
class LeafIndex {
 public:
  explicit LeafIndex(Resolve node) : node_(node) {}

  size_t size() const { return size_; }

  albero* Find(const Sij& p) const {
    if (size_ == 0) return nullptr;
    for (size_t at = Home(PairKey(p));; at = Next(at)) {
      if (slots_[at] == 0) return nullptr;
      albero* leaf = node_(slots_[at]);
      if (*leaf->mysubset() == p) return leaf;
    }
  }
  // Room for `count` leaves.  Throws std::bad_alloc (unchanged).
  void Reserve(size_t count) {
    if (5 * count <= 4 * slots_.size()) return;
    const size_t room = std::max<size_t>({16, 2 * slots_.size(), count + count / 4 + 1});
    std::vector<uint32_t> bigger(room, 0);
    slots_.swap(bigger);
    for (uint32_t leaf : bigger) {
      if (leaf != 0) Place(leaf);
    }
  }
  // REQUIRES: room for one more; no leaf with the same pair present.
  void Insert(const albero* leaf) {
    assert(5 * (size_ + 1) <= 4 * slots_.size());
    Place(HandleOf(leaf));
    ++size_;
  }
  // Removes the leaf indexed under `p`, which need not carry p any more.
  // REQUIRES: present.
  void Erase(const Sij& p) {
    size_t at = Home(PairKey(p));
    while (*node_(slots_[at])->mysubset() != p) at = Next(at);
    Vacate(at);
  }
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    size_ = 0;
  }

 private:
  static uint64_t Mix(uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ull;
    return key ^ (key >> 33);
  }
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((static_cast<Wide>(Mix(key)) * slots_.size()) >> 64);
  }
  size_t Next(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }
  size_t HomeOf(uint32_t leaf) const { return Home(PairKey(*node_(leaf)->mysubset())); }
  void Place(uint32_t leaf) {
    size_t at = HomeOf(leaf);
    while (slots_[at] != 0) at = Next(at);
    slots_[at] = leaf;
  }
  // Empties slot `at`, moving up later entries of its run whose home is not
  // cyclically after the hole.
  void Vacate(size_t at) {
    for (size_t next = Next(at);; next = Next(next)) {
      const uint32_t leaf = slots_[next];
      if (leaf == 0) break;
      const size_t home = HomeOf(leaf);
      const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
      if (stays) continue;
      slots_[at] = leaf;
      at = next;
    }
    slots_[at] = 0;
    --size_;
  }

  Resolve node_;
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

struct KeyTree;

// Turns a handle of one tree into its node.
struct Resolver {
  const KeyTree* tree;
  albero* operator()(uint32_t handle) const;
};

// Everything a tree owns: its pools, its index and its root, which lives in
// a block of its own behind a pointer back to the tree, so that TreeOf finds
// the tree from the root.
struct KeyTree {
  explicit KeyTree(int32_t maxfigli)
      : capacity(maxfigli),
        pools{NodePool(sizeof(LeafNode), 0), NodePool(InnerNodeBytes(maxfigli), kInnerHandle)},
        index(Resolver{this}) {}
  KeyTree(const KeyTree&) = delete;
  KeyTree& operator=(const KeyTree&) = delete;

  albero* At(uint32_t handle) const {
    return pools[handle >> 31].At(handle);
  }
  // The node in slot s of `nodo`'s table, or null.
  albero* Son(const albero* nodo, int32_t s) const {
    const uint32_t h = Slots(nodo)[s];
    return h == 0 ? nullptr : At(h);
  }

  // The key of an inner node.
  chiave KeyOf(const albero* nodo) const {
    return NodeAccess::Keyed(nodo) ? keys[AsInner(nodo)->serial_low]
                                   : StartingKey(SerialOf(nodo));
  }
  // Room in the key store for the keys of `count` inner nodes, and for
  // freeing them.  The room is kept for every inner node of the tree (see
  // AllocateInner), so that giving a node a key never allocates: a re-keying
  // cannot run out of memory for its keys.  The store's fresh memory is
  // untouched zero pages, which take no memory until keys are written.
  // Throws std::bad_alloc.
  void KeyRoom(size_t count) {
    if (keys.capacity() >= count) return;
    if (count > UINT32_MAX) throw std::bad_alloc();
    // Grown by a quarter: the room is address space, kept small beside the
    // tree.
    const size_t room = std::max(count, keys.capacity() + keys.capacity() / 4);
    free_keys.reserve(room);
    keys.reserve(room);
  }
  // Gives an inner node the key k.
  void StoreKey(albero* nodo, const chiave& k) {
    if (NodeAccess::Keyed(nodo)) {
      keys[AsInner(nodo)->serial_low] = k;
      return;
    }
    assert(!free_keys.empty() || keys.size() < keys.capacity());
    uint32_t at;
    if (!free_keys.empty()) {
      at = free_keys.back();
      free_keys.pop_back();
      keys[at] = k;
    } else {
      at = static_cast<uint32_t>(keys.size());
      keys.push_back(k);
    }
    AsInner(nodo)->serial_low = at;
    NodeAccess::SetKeyed(nodo);
  }
  // Frees the key of an inner node being released.
  void DropKey(const albero* nodo) {
    if (NodeAccess::Keyed(nodo)) free_keys.push_back(AsInner(nodo)->serial_low);
  }

  int32_t capacity;
  uint64_t nodes_created = 0;
  NodePool pools[2];  // leaves, inner nodes: by the top bit of a handle
  NodePool& leaves = pools[0];
  NodePool& inners = pools[1];
  LeafIndex<Resolver> index;
  // The key store: the keys of the keyed inner nodes, by place, and the free
  // places; room for the keys of all inner_nodes.
  std::vector<chiave, ZeroPages<chiave>> keys;
  std::vector<uint32_t, ZeroPages<uint32_t>> free_keys;
  size_t inner_nodes = 0;  // made and not released, the root included
  std::unique_ptr<std::byte[]> root_block;
  albero* root = nullptr;
};

albero* Resolver::operator()(uint32_t handle) const { return tree->At(handle); }

// Turns the handles of a walk into nodes, remembering the last chunk of each
// pool it met: the nodes a walk meets one after another lie, as a rule, in
// one chunk (InsertUsers lays a tree out in depth-first order), so that most
// handles become nodes without a load.
class WalkResolver {
 public:
  explicit WalkResolver(const KeyTree& t) : t_(t) {}
  const albero* At(uint32_t handle) {
    const uint32_t pool = handle >> 31;
    const uint32_t chunk = (handle & ~kInnerHandle) >> kChunkBits;
    if (chunk != chunk_[pool]) [[unlikely]] {
      chunk_[pool] = chunk;
      start_[pool] = t_.pools[pool].ChunkStart(chunk);
      stride_[pool] = t_.pools[pool].stride();
    }
    return reinterpret_cast<const albero*>(start_[pool] +
                                           (handle & (kChunkNodes - 1)) * stride_[pool]);
  }

 private:
  const KeyTree& t_;
  uint32_t chunk_[2] = {0, 0};
  const std::byte* start_[2] = {nullptr, nullptr};
  size_t stride_[2] = {0, 0};
};

KeyTree& TreeOf(albero* radice) {
  assert(NodeAccess::Root(radice));
  return **std::launder(reinterpret_cast<KeyTree**>(reinterpret_cast<std::byte*>(radice) -
                                                     sizeof(KeyTree*)));
}
const KeyTree& TreeOf(const albero* radice) {
  assert(NodeAccess::Root(radice));
  return **std::launder(reinterpret_cast<KeyTree* const*>(
      reinterpret_cast<const std::byte*>(radice) - sizeof(KeyTree*)));
}

// The tree of a node linked into it, found from its root.
const KeyTree& TreeAbove(const albero* nodo) {
  while (nodo->parent != nullptr) nodo = nodo->parent;
  return TreeOf(nodo);
}
KeyTree& TreeAbove(albero* nodo) {
  while (nodo->parent != nullptr) nodo = nodo->parent;
  return TreeOf(nodo);
}

// Sets the starting key of an inner node numbered `serial`.  Throws
// std::bad_alloc past the last serial.
void SetSerial(albero* nodo, uint64_t serial) {
  if (serial > kMostSerial) throw std::bad_alloc();
  AsInner(nodo)->serial_low = static_cast<uint32_t>(serial);
  NodeAccess::SerialHigh(nodo) = static_cast<uint16_t>(serial >> 32);
}

// Reading nodes inside the engine, without the checks of the public functions.
bool IsOpen(const albero* nodo) {
  return nodo->nfigli == 0 || nodo->nfigli < AsInner(nodo)->capacity;
}
TreeSummary LeafSummary(const albero* nodo) {
  TreeSummary out;
  out.open_mark = out.leaf_mark = nodo->iscorrupted != 0 ? 1 : 0;
  return out;
}
TreeSummary SummaryOf(const albero* nodo) {
  return nodo->nfigli == 0 ? LeafSummary(nodo) : AsInner(nodo)->summary;
}
TreeSummary ComputeSummaryIn(const KeyTree& t, const albero* nodo);

// Stores the summary of an inner node from its children's (a leaf's needs no
// storing).
void StoreSummary(const KeyTree& t, albero* nodo) {
  if (nodo->nfigli > 0) AsInner(nodo)->summary = ComputeSummaryIn(t, nodo);
}

// The slot of `nodo` in its parent's table.
int32_t SlotOf(const albero* nodo) {
  const albero* padre = nodo->parent;
  const uint32_t handle = HandleOf(nodo);
  for (int32_t s = 0; s < padre->nfigli; ++s) {
    if (Slots(padre)[s] == handle) return s;
  }
  assert(false && "child missing from its parent's table");
  return -1;
}

// Number of nodes from the root of the whole tree down to `nodo`.
int32_t DepthOf(const albero* nodo) {
  int32_t depth = 0;
  for (; nodo != nullptr; nodo = nodo->parent) ++depth;
  return depth;
}

// Recomputes the summaries of `nodo` and of its ancestors, bottom-up, after a
// change at nodo.
void Refresh(const KeyTree& t, albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) StoreSummary(t, nodo);
}

// Marks `nodo` and its ancestors, leaving the summaries to a later Refresh.
void MarkPath(albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) nodo->iscorrupted = 1;
}

// Marks `nodo` alone and brings its own summary up to date.
void MarkNode(const KeyTree& t, albero* nodo) {
  nodo->iscorrupted = 1;
  StoreSummary(t, nodo);
}

// Candidate places to join, compared as BestJoin does among open nodes at one
// depth: the nearer mark, then the fewer children.  Summaries of sibling
// subtrees compare by their shallowest open nodes.
bool JoinsBetter(const TreeSummary& a, const TreeSummary& b) {
  if (a.open_level != b.open_level) return a.open_level < b.open_level;
  if (a.open_mark != b.open_mark) return a.open_mark > b.open_mark;
  return a.open_nfigli < b.open_nfigli;
}

// Deepest leaves compared as MaxLeaf does: the deeper, then the nearer mark,
// then the more siblings.
bool DeeperLeaf(const TreeSummary& a, int32_t a_siblings, const TreeSummary& b,
                int32_t b_siblings) {
  if (a.leaf_level != b.leaf_level) return a.leaf_level > b.leaf_level;
  if (a.leaf_mark != b.leaf_mark) return a.leaf_mark > b.leaf_mark;
  return a_siblings > b_siblings;
}

// The siblings of the deepest leaf of `figlio`'s subtree, as seen from its
// parent: a leaf child's are the parent's other children.
int32_t SiblingsBelow(const albero* padre, const albero* figlio, const TreeSummary& s) {
  return figlio->nfigli == 0 ? padre->nfigli - 1 : s.leaf_siblings;
}

// The open node at the shallowest level below `nodo` that BestJoin prefers.
albero* BestShallowest(const KeyTree& t, albero* nodo) {
  TreeSummary here = SummaryOf(nodo);
  while (here.open_level > 1) {
    const int32_t below = here.open_level - 1;
    albero* scelto = nullptr;
    TreeSummary scelto_summary;
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      albero* figlio = t.Son(nodo, s);
      const TreeSummary f = SummaryOf(figlio);
      if (f.open_level != below) continue;
      if (scelto == nullptr || JoinsBetter(f, scelto_summary)) {
        scelto = figlio;
        scelto_summary = f;
      }
    }
    nodo = scelto;
    here = scelto_summary;
  }
  return nodo;
}

// BestJoin below `nodo`, at any level.  Subtrees whose open nodes all lie
// elsewhere are skipped.
albero* BestJoinAt(const KeyTree& t, albero* nodo, int32_t livello) {
  const TreeSummary r = SummaryOf(nodo);
  if (livello < r.open_level || livello > r.leaf_level) return nullptr;
  if (livello == r.open_level) return BestShallowest(t, nodo);
  albero* kept = nullptr;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    albero* found = BestJoinAt(t, t.Son(nodo, s), livello - 1);
    if (found == nullptr) continue;
    if (kept == nullptr) {
      kept = found;
      continue;
    }
    const int32_t d_found = PrimoAntenatoCorrotto(found);
    const int32_t d_kept = PrimoAntenatoCorrotto(kept);
    if (d_found < d_kept || (d_found == d_kept && found->nfigli < kept->nfigli)) {
      kept = found;
    }
  }
  return kept;
}

// Replaces the leaf in slot `slot` of its parent by `sostituto` (an empty new
// inner node), which takes the leaf as its only child; returns sostituto.
albero* SetSonIn(const KeyTree& t, albero* padre, int32_t s, albero* figlio);

albero* SplitLeaf(const KeyTree& t, albero* padre, int32_t slot, albero* sostituto) {
  albero* foglia = SetSonIn(t, padre, slot, sostituto);
  Attach(sostituto, foglia);
  return sostituto;
}

// Removes the leaf in `slot` of `padre` (the last child takes its slot), marks
// the path from padre up, and lets padre absorb a lone remaining child.  The
// removed leaf's pair is already out of the index.
void RemoveLeaf(albero& radice, albero* padre, int32_t slot) {
  const KeyTree& t = TreeOf(&radice);
  const int32_t last = padre->nfigli - 1;
  albero* found =
      SetSonIn(t, padre, slot, slot != last ? SetSonIn(t, padre, last, nullptr) : nullptr);
  padre->nfigli--;
  ReleaseNode(radice, found);
  MarkPath(padre);
  // An inner node may not keep a single child: it takes the child's place,
  // keeping its own key (held by the users below) and its parent.
  if (padre->nfigli == 1 && padre->parent != nullptr) AbsorbLoneChild(radice, padre);
  Refresh(t, padre);
}

// Appends the pairs of the leaves below `nodo`, left to right.  False when a
// node without children carries no pair.  Throws std::bad_alloc.
bool CollectLeafs(const KeyTree& t, const albero* nodo, listasij& out) {
  if (nodo->nfigli == 0) {
    const Sij* pair = nodo->mysubset();
    if (pair == nullptr) return false;
    out.push_back(*pair);
    return true;
  }
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    if (!CollectLeafs(t, t.Son(nodo, s), out)) return false;
  }
  return true;
}

// SimulaRekeying below the root, keeping the visited summaries current.
int64_t CountMarked(const KeyTree& t, albero* nodo) {
  if (nodo->iscorrupted == 0) return 0;
  int64_t messaggi = nodo->nfigli;
  for (int32_t s = 0; s < nodo->nfigli; ++s) messaggi += CountMarked(t, t.Son(nodo, s));
  if (nodo->nfigli == 0) nodo->iscorrupted = 0;
  StoreSummary(t, nodo);
  return messaggi;
}

// The recipient lists of one re-keying made key by key.  The leaves below a
// node are those of its children in slot order, and the re-keying visits
// children before their parent: gathering, in visiting order, the leaves of
// every subtree it meets leaves each re-keyed node's recipients as the tail of
// one list, so every leaf is gathered once however many of its ancestors are
// re-keyed.  Room for every leaf of the tree is taken at the start, so that
// gathering never allocates (and a tail handed to Broadcast never moves).
struct Recipients {
  listasij gathered;  // the leaves of the subtrees met so far, left to right
  bool room = false;  // false when memory for the list ran out
};

// Rekeying, one key after another, of the subtree of `nodo`, whose leaves it
// appends to `recipients`; keeps the visited summaries current.
int64_t RekeyMarked(KeyTree& t, albero* nodo, UserArray& utenti, int32_t nutenti,
                    int32_t utenteiniziale, Recipients& recipients) {
  const size_t first = recipients.gathered.size();
  if (nodo->iscorrupted == 0 || nodo->nfigli == 0) {
    if (recipients.room) {
      [[maybe_unused]] const bool all = CollectLeafs(t, nodo, recipients.gathered);
      assert(all || nodo->parent == nullptr);
    }
    if (nodo->iscorrupted == 0) return 0;
    nodo->iscorrupted = 0;
    StoreSummary(t, nodo);
    return 0;
  }
  int64_t messaggi = nodo->nfigli;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    const int64_t sotto =
        RekeyMarked(t, t.Son(nodo, s), utenti, nutenti, utenteiniziale, recipients);
    if (sotto == -1) {
      StoreSummary(t, nodo);
      return -1;
    }
    messaggi += sotto;
  }
  chiave key = t.KeyOf(nodo);
  const chiave vecchia = key;
  EliminaChiave(vecchia, utenti, nutenti, utenteiniziale);
  GetNewKey(key);
  t.StoreKey(nodo, key);

  // Out of memory: this key reaches nobody; the driver's session-key check
  // reports the users who lack it.
  std::span<const sij> destinatari;
  if (recipients.room) destinatari = std::span(recipients.gathered).subspan(first);
  if (Broadcast(key, destinatari, utenti, nutenti) == 0) {
    StoreSummary(t, nodo);
    return -1;
  }
  nodo->iscorrupted = 0;
  StoreSummary(t, nodo);
  return messaggi;
}

// ---- Re-keying in one pass over the users ----

// A re-keying made as one pass over the users (UserArray::Rekey): the marked
// inner nodes, parents before children, with their renewed keys.
struct OnePass {
  std::vector<albero*> nodes;
  std::vector<chiave> fresh;
  int64_t messaggi = 0;
};

// The users of the leaves below `nodo` get the renewals of `entry` and above.
// A walk of every node below, which waits on memory: the nodes' handles are
// turned into nodes by a WalkResolver, a few children at a time before any is
// visited, so that their loads overlap.
void ReachLeaves(WalkResolver& t, const albero* nodo, int32_t entry, UserArray::Rekey& rekey,
                 int32_t nutenti) {
  if (nodo->nfigli > 0) {
    constexpr int32_t kBatch = 8;
    const uint32_t* sons = Slots(nodo);
    const albero* figli[kBatch];
    for (int32_t first = 0; first < nodo->nfigli; first += kBatch) {
      const int32_t count = std::min(kBatch, nodo->nfigli - first);
      for (int32_t k = 0; k < count; ++k) figli[k] = t.At(sons[first + k]);
      for (int32_t k = 0; k < count; ++k) {
        const albero* figlio = figli[k];
        // A node of the leaf pool is a leaf with a pair; an inner node may
        // have become one.
        const bool leaf = (sons[first + k] & kInnerHandle) == 0;
        if (!leaf && figlio->nfigli > 0) {
          ReachLeaves(t, figlio, entry, rekey, nutenti);
          continue;
        }
        const Sij* pair = leaf ? &AsLeaf(figlio)->pair : figlio->mysubset();
        assert(pair != nullptr);
        UsersOf(
            *pair, nutenti, [&rekey, entry](int32_t u) { rekey.Reach(u, entry); },
            [&rekey, entry](int32_t first_user, int32_t last_user) {
              rekey.ReachRange(first_user, last_user, entry);
            });
      }
    }
    return;
  }
  const Sij* pair = nodo->mysubset();
  assert(pair != nullptr);
  UsersOf(
      *pair, nutenti, [&](int32_t u) { rekey.Reach(u, entry); },
      [&](int32_t first, int32_t last) { rekey.ReachRange(first, last, entry); });
}

// Adds the entries of `nodo` (a marked inner node) and of the marked inner
// nodes below it; the users below every other child reach through the
// lowest marked node above them.
void PlanMarked(const KeyTree& t, albero* nodo, int32_t up, UserArray::Rekey& rekey,
                OnePass& pass, int32_t nutenti) {
  const chiave old = t.KeyOf(nodo);
  chiave fresh = old;
  GetNewKey(fresh);
  const int32_t entry = rekey.Add(old, fresh, up);
  pass.nodes.push_back(nodo);
  pass.fresh.push_back(fresh);
  pass.messaggi += nodo->nfigli;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    albero* figlio = t.Son(nodo, s);
    if (figlio->iscorrupted != 0 && figlio->nfigli > 0) {
      PlanMarked(t, figlio, entry, rekey, pass, nutenti);
    } else {
      WalkResolver walk(t);
      ReachLeaves(walk, figlio, entry, rekey, nutenti);
    }
  }
}

// Rekeying of `radice` (marked, with children) made in one pass over every
// user of `utenti`.  Nullopt, with nothing changed, when the pass cannot make
// it (see UserArray::Rekey::Ready); then the keys go one by one.
std::optional<int64_t> RekeyInOnePass(KeyTree& t, albero* radice, UserArray& utenti,
                                      int32_t nutenti) {
  OnePass pass;
  bool recipients_known = true;
  {
    UserArray::Rekey rekey(utenti);
    try {
      PlanMarked(t, radice, -1, rekey, pass, nutenti);
      if (!rekey.Ready()) return std::nullopt;
    } catch (const std::bad_alloc&) {
      recipients_known = false;
    }
    if (recipients_known) {
      for (size_t k = 0; k < pass.nodes.size(); ++k) {
        t.StoreKey(pass.nodes[k], pass.fresh[k]);
      }
      try {
        rekey.Commit();
      } catch (const std::bad_alloc&) {
        // Keys renewed, delivered to the users before the one whose list
        // could not grow; every node stays marked.
        return -1;
      }
    }
  }
  if (!recipients_known) {
    // Out of memory for working out who gets the keys: they are renewed and
    // reach nobody; the driver's session-key check reports the users who
    // lack them.
    Recipients none;
    return RekeyMarked(t, radice, utenti, nutenti, 0, none);
  }
  // Children before parents, so that each summary reads its children's new
  // ones.
  for (size_t k = pass.nodes.size(); k-- > 0;) {
    albero* nodo = pass.nodes[k];
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      albero* figlio = t.Son(nodo, s);
      if (figlio->nfigli == 0) figlio->iscorrupted = 0;
    }
    nodo->iscorrupted = 0;
    StoreSummary(t, nodo);
  }
  Refresh(t, radice->parent);
  return pass.messaggi;
}

void ClearBelow(const KeyTree& t, albero* nodo) {
  nodo->iscorrupted = 0;
  for (int32_t s = 0; s < nodo->nfigli; ++s) ClearBelow(t, t.Son(nodo, s));
  StoreSummary(t, nodo);
}

void ReindexBelow(KeyTree& t, albero* nodo) {
  LeafIndex<Resolver>& index = t.index;
  for (int32_t s = 0; s < nodo->nfigli; ++s) ReindexBelow(t, t.Son(nodo, s));
  StoreSummary(t, nodo);
  if (nodo->nfigli == 0 && nodo->mysubset() != nullptr) {
    index.Reserve(index.size() + 1);
    index.Insert(nodo);
  }
}

bool Fail(std::string* err, std::string what) {
  *err = std::move(what);
  return false;
}

std::string Name(const albero* nodo) {
  if (const Sij* pair = nodo->mysubset(); pair != nullptr) {
    return "leaf (" + std::to_string(pair->i) + "," + std::to_string(pair->j) + ")";
  }
  return nodo->parent == nullptr ? "root"
                                 : "inner node at depth " + std::to_string(DepthOf(nodo));
}

bool VerifyNode(const KeyTree& t, const albero* nodo, int32_t maxfigli,
                std::set<std::pair<int32_t, int32_t>>& pairs, std::string* err) {
  const LeafIndex<Resolver>& index = t.index;
  const bool is_root = nodo->parent == nullptr;
  const bool table = NodeAccess::Inner(nodo) && !NodeAccess::HasPair(nodo);
  const Sij* pair = nodo->mysubset();
  std::string fault;
  if (table && AsInner(nodo)->capacity != maxfigli) {
    fault = "a table of " + std::to_string(AsInner(nodo)->capacity) + " slots";
  } else if (nodo->nfigli < 0 || nodo->nfigli > maxfigli || (!table && nodo->nfigli > 0)) {
    fault = "nfigli " + std::to_string(nodo->nfigli);
  } else if (nodo->iscorrupted != 0 && nodo->iscorrupted != 1) {
    fault = "mark " + std::to_string(nodo->iscorrupted);
  } else if (nodo->iscorrupted == 1 && !is_root && nodo->parent->iscorrupted != 1) {
    fault = "marked under an unmarked parent";
  } else if (pair != nullptr && (is_root || nodo->nfigli > 0)) {
    fault = "a pair on a root or inner node";
  } else if (pair == nullptr && !is_root && nodo->nfigli == 0) {
    fault = "a leaf without pair";
  } else if (pair != nullptr && !pairs.insert({pair->i, pair->j}).second) {
    fault = "a pair carried twice";
  } else if (nodo->nfigli == 1 && !is_root) {
    fault = "one child only";
  } else if (pair != nullptr && index.Find(*pair) != nodo) {
    fault = "a pair missing from the index";
  }
  if (!fault.empty()) return Fail(err, Name(nodo) + ": " + fault);
  for (int32_t s = 0; table && s < maxfigli; ++s) {
    const albero* figlio = t.Son(nodo, s);
    if (s >= nodo->nfigli) {
      if (figlio != nullptr) return Fail(err, Name(nodo) + ": a slot past nfigli in use");
    } else if (figlio == nullptr) {
      return Fail(err, Name(nodo) + ": an empty slot below nfigli");
    } else if (figlio->parent != nodo) {
      return Fail(err, Name(figlio) + ": a wrong parent link");
    } else if (!VerifyNode(t, figlio, maxfigli, pairs, err)) {
      return false;
    }
  }
  if (!(nodo->summary() == ComputeSummaryIn(t, nodo))) {
    return Fail(err, Name(nodo) + ": a stale summary");
  }
  return true;
}

}  // namespace

// ---- Nodes ---------------------------------------------------------------------

albero* albero::son(int32_t s) const {
  assert(NodeAccess::Inner(this) && !NodeAccess::HasPair(this) && s >= 0 &&
         s < AsInner(this)->capacity);
  const uint32_t h = Slots(this)[s];
  return h == 0 ? nullptr : TreeAbove(this).At(h);
}

const Sij* albero::mysubset() const {
  if (!NodeAccess::HasPair(this)) return nullptr;
  return NodeAccess::Inner(this) ? InnerPair(this) : &AsLeaf(this)->pair;
}

chiave albero::key() const {
  if (!NodeAccess::Keyed(this)) return StartingKey(SerialOf(this));
  return TreeAbove(this).KeyOf(this);
}

TreeSummary albero::summary() const { return SummaryOf(this); }

void TreeDeleter::operator()(albero* radice) const { delete &TreeOf(radice); }

RootPtr MakeRoot(int32_t maxfigli, const chiave& key) {
  assert(maxfigli >= 2);
  try {
    auto tree = std::make_unique<KeyTree>(maxfigli);
    // The root's block: the pointer back to the tree, then the node.
    static_assert(sizeof(KeyTree*) % alignof(InnerNode) == 0);
    tree->root_block.reset(new std::byte[sizeof(KeyTree*) + InnerNodeBytes(maxfigli)]);
    new (tree->root_block.get()) KeyTree*(tree.get());
    InnerNode* root = new (tree->root_block.get() + sizeof(KeyTree*)) InnerNode();
    ClearSlots(root, maxfigli);
    NodeAccess::Set(root, true, false, true);
    root->capacity = maxfigli;
    tree->root = root;
    tree->KeyRoom(1);
    tree->inner_nodes = 1;
    tree->StoreKey(root, key);
    return RootPtr(tree.release()->root);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

uint64_t NodesCreated(const albero* radice) { return TreeOf(radice).nodes_created; }

namespace {

// A leaf of `tree` carrying `pair`, numbered `serial`.  Throws std::bad_alloc.
LeafNode* AllocateLeaf(KeyTree& tree, const Sij& pair, uint64_t serial) {
  if (serial > kMostSerial) throw std::bad_alloc();
  uint32_t handle = 0;
  LeafNode* nodo = new (tree.leaves.Allocate(&handle)) LeafNode();
  nodo->self = handle;
  NodeAccess::Set(nodo, false, true, false);
  nodo->pair = pair;
  nodo->serial_low = static_cast<uint32_t>(serial);
  NodeAccess::SerialHigh(nodo) = static_cast<uint16_t>(serial >> 32);
  return nodo;
}

// An inner node of `tree` with an empty table of `capacity` children; its key
// is the caller's to set.  Throws std::bad_alloc.
InnerNode* AllocateInner(KeyTree& tree, int32_t capacity) {
  tree.KeyRoom(tree.inner_nodes + 1);
  uint32_t handle = 0;
  InnerNode* nodo = new (tree.inners.Allocate(&handle)) InnerNode();
  ++tree.inner_nodes;
  nodo->self = handle;
  ClearSlots(nodo, capacity);
  NodeAccess::Set(nodo, true, false, false);
  nodo->capacity = capacity;
  return nodo;
}

albero* SetSonIn(const KeyTree& t, albero* padre, int32_t s, albero* figlio) {
  uint32_t& slot = Slots(padre)[s];
  albero* was = slot == 0 ? nullptr : t.At(slot);
  slot = figlio == nullptr ? 0 : HandleOf(figlio);
  if (figlio != nullptr) figlio->parent = padre;
  if (was != nullptr && was->parent == padre) was->parent = nullptr;
  return was;
}

}  // namespace

albero* MakeLeaf(albero& radice, const Sij& pair) {
  KeyTree& tree = TreeOf(&radice);
  LeafNode* nodo = AllocateLeaf(tree, pair, tree.nodes_created + 1);
  ++tree.nodes_created;
  return nodo;
}

albero* MakeInner(albero& radice) {
  KeyTree& tree = TreeOf(&radice);
  if (tree.nodes_created + 1 > kMostSerial) throw std::bad_alloc();
  InnerNode* nodo = AllocateInner(tree, tree.capacity);
  SetSerial(nodo, ++tree.nodes_created);
  return nodo;
}

void Attach(albero* padre, albero* figlio) {
  assert(padre->nfigli < AsInner(padre)->capacity);
  figlio->parent = padre;
  Slots(padre)[padre->nfigli++] = HandleOf(figlio);
}

albero* SetSon(albero* padre, int32_t s, albero* figlio) {
  if (Slots(padre)[s] == 0) {
    // Nothing to unlink: the tree need not be found.
    Slots(padre)[s] = figlio == nullptr ? 0 : HandleOf(figlio);
    if (figlio != nullptr) figlio->parent = padre;
    return nullptr;
  }
  return SetSonIn(TreeAbove(padre), padre, s, figlio);
}

void SetPair(albero* foglia, const Sij& pair) {
  assert(NodeAccess::HasPair(foglia));
  if (NodeAccess::Inner(foglia)) {
    *InnerPair(foglia) = pair;
  } else {
    AsLeaf(foglia)->pair = pair;
  }
}

void SetKey(albero* nodo, const chiave& key) {
  assert(NodeAccess::Inner(nodo));
  TreeAbove(nodo).StoreKey(nodo, key);
}

void ReleaseNode(albero& radice, albero* nodo) {
  KeyTree& tree = TreeOf(&radice);
  assert(nodo != &radice);
  if (!NodeAccess::Inner(nodo)) {
    tree.leaves.Free(nodo);
    return;
  }
  if (!NodeAccess::HasPair(nodo)) {
    const uint32_t* sons = Slots(nodo);
    for (int32_t s = 0; s < AsInner(nodo)->capacity; ++s) {
      if (sons[s] != 0) ReleaseNode(radice, tree.At(sons[s]));
    }
  }
  tree.DropKey(nodo);
  --tree.inner_nodes;
  tree.inners.Free(nodo);
}

void AbsorbLoneChild(albero& radice, albero* padre) {
  KeyTree& tree = TreeOf(&radice);
  assert(padre->nfigli == 1 && padre->parent != nullptr);
  albero* figlio = SetSonIn(tree, padre, 0, nullptr);
  if (const Sij* pair = figlio->mysubset(); pair != nullptr) {
    // padre becomes a leaf carrying the child's pair.
    const Sij taken = *pair;
    const bool indexed = tree.index.Find(taken) == figlio;
    if (indexed) tree.index.Erase(taken);
    new (InnerPair(padre)) Sij(taken);
    NodeAccess::SetHasPair(padre, true);
    padre->nfigli = 0;
    if (indexed) tree.index.Insert(padre);  // into the slot just vacated
  } else {
    // padre takes the child's children; the child's table is emptied.
    uint32_t* sons = Slots(padre);
    uint32_t* taken = Slots(figlio);
    padre->nfigli = figlio->nfigli;
    for (int32_t s = 0; s < padre->nfigli; ++s) {
      sons[s] = taken[s];
      taken[s] = 0;
      tree.At(sons[s])->parent = padre;
    }
  }
  padre->iscorrupted = figlio->iscorrupted;
  figlio->nfigli = 0;
  ReleaseNode(radice, figlio);
}

// ---- Membership -------------------------------------------------------------

namespace {

// The tree that inserting n users one by one makes when every mark is cleared
// after each insertion.  Then every open node has mark distance -1, so each
// insertion goes to the shallowest level with an open node, to the open node
// there with the fewest children, the first in depth-first order.  The root
// takes the first maxfigli users (d); then each level L >= 2, of m_L nodes
// that start as leaves, fills in d - 1 passes over its nodes in depth-first
// order: the first pass splits each leaf (the leaf goes to slot 0 of a new
// inner node, the new user to slot 1), pass s adds the new user in slot s.
// Level L+1 then holds the d * m_L children, as leaves, in the same order.
class UserTreeShape {
 public:
  UserTreeShape(int32_t primo, int32_t n, int32_t d) : primo_(primo), n_(n), d_(d) {}

  // Works out the levels.  Throws std::bad_alloc.
  void Plan() {
    const int64_t n = n_, d = d_;
    if (n <= d) return;
    // Levels from 2 down to the deepest one any insertion reached.
    int64_t m = d, t = d, splits = 0;
    for (;;) {
      levels_.push_back(Level{m, t, splits});
      const int64_t room = (d - 1) * m;
      if (n - t <= room) {
        passes_ = (n - t) / m;
        partial_ = (n - t) % m;
        break;
      }
      t += room;
      splits += m;
      m *= d;
    }
  }

  // The nodes created in all: one leaf per user and one inner node per split.
  uint64_t NodesCreated() const {
    if (levels_.empty()) return static_cast<uint64_t>(n_);
    const Level& last = levels_.back();
    return static_cast<uint64_t>(n_ + last.splits + (passes_ > 0 ? last.m : partial_));
  }

  // Builds the tree below the root.  Throws std::bad_alloc.
  void Build(KeyTree& tree) {
    const int32_t root_users = static_cast<int32_t>(std::min<int64_t>(n_, d_));
    for (int32_t x = 0; x < root_users; ++x) {
      if (levels_.empty()) {
        Attach(tree.root, Leaf(tree, x, static_cast<uint64_t>(x) + 1));
      } else {
        Attach(tree.root, Node(tree, 0, x, x, static_cast<uint64_t>(x) + 1));
      }
    }
  }

  // The user (0-based) whose node was being made when memory ran out.
  int64_t failed() const { return making_; }

 private:
  struct Level {
    int64_t m;       // nodes at this level
    int64_t t;       // insertions made before this level began
    int64_t splits;  // inner nodes created before this level began
  };

  // The leaf of user x (0-based), whose node was created with number serial.
  albero* Leaf(KeyTree& tree, int64_t x, uint64_t serial) {
    making_ = x;
    const int32_t v = static_cast<int32_t>(primo_ + x);
    LeafNode* nodo = AllocateLeaf(tree, Sij{v, v}, serial);
    tree.index.Insert(nodo);
    return nodo;
  }

  // The node at depth-first position i of level levels_[k] (level k + 2),
  // whose place user x took (with node number serial) when it was a leaf.
  albero* Node(KeyTree& tree, size_t k, int64_t i, int64_t x, uint64_t serial) {
    const bool last = k + 1 == levels_.size();
    const int64_t passes = last ? passes_ + (i < partial_ ? 1 : 0) : d_ - 1;
    if (passes == 0) return Leaf(tree, x, serial);
    const Level& level = levels_[k];
    // The insertion of the first pass at i created the new leaf, then the
    // inner node that took the old leaf's place.
    const int64_t split_at = level.t + i;
    const uint64_t inner_serial = static_cast<uint64_t>(split_at + level.splits + i + 2);
    making_ = split_at;
    InnerNode* nodo = AllocateInner(tree, d_);
    SetSerial(nodo, inner_serial);
    for (int64_t slot = 0; slot <= passes; ++slot) {
      int64_t user = x;
      uint64_t user_serial = serial;
      if (slot > 0) {
        user = level.t + (slot - 1) * level.m + i;
        const int64_t splits_before = level.splits + (slot == 1 ? i : level.m);
        user_serial = static_cast<uint64_t>(user + 1 + splits_before);
      }
      albero* figlio = last ? Leaf(tree, user, user_serial)
                            : Node(tree, k + 1, i * d_ + slot, user, user_serial);
      Attach(nodo, figlio);
    }
    StoreSummary(tree, nodo);
    return nodo;
  }

  int64_t primo_;
  int64_t n_;
  int32_t d_;
  std::vector<Level> levels_;
  int64_t passes_ = 0;   // passes made over the whole of the last level
  int64_t partial_ = 0;  // nodes of the last level the next pass reached
  int64_t making_ = 0;
};

}  // namespace

bool InsertUsers(albero* radice, int32_t primo, int32_t n, int32_t maxfigli,
                 int32_t* failed) {
  KeyTree& tree = TreeOf(radice);
  assert(radice->nfigli == 0 && tree.nodes_created == 0 && tree.capacity == maxfigli);
  UserTreeShape shape(primo, n, maxfigli);
  try {
    shape.Plan();
    tree.index.Reserve(static_cast<size_t>(n));
    tree.KeyRoom(tree.inner_nodes + (shape.NodesCreated() - static_cast<uint64_t>(n)));
    shape.Build(tree);
    tree.nodes_created = shape.NodesCreated();
  } catch (const std::bad_alloc&) {
    *failed = static_cast<int32_t>(primo + shape.failed());
    for (int32_t s = 0; s < radice->nfigli; ++s) {
      ReleaseNode(*radice, SetSonIn(tree, radice, s, nullptr));
    }
    radice->nfigli = 0;
    tree.index.Clear();
    tree.nodes_created = 0;
    StoreSummary(tree, radice);
    return false;
  }
  StoreSummary(tree, radice);
  return true;
}

int Inserisci(albero* radice, Sij insieme, [[maybe_unused]] int32_t maxfigli) {
  if (radice == nullptr) return 0;
  KeyTree& tree = TreeOf(radice);
  assert(tree.capacity == maxfigli);
  const int32_t livellojp = radice->summary().open_level;
  albero* joinpoint = BestShallowest(tree, radice);

  // Everything is allocated before the tree is touched, so that running out
  // of memory leaves the tree as it was.
  albero* nuovo = nullptr;
  albero* sostituto = nullptr;
  try {
    nuovo = MakeLeaf(*radice, insieme);
    if (livellojp != 1 && joinpoint->nfigli == 0) sostituto = MakeInner(*radice);
    tree.index.Reserve(tree.index.size() + 1);
  } catch (const std::bad_alloc&) {
    if (nuovo != nullptr) ReleaseNode(*radice, nuovo);
    if (sostituto != nullptr) ReleaseNode(*radice, sostituto);
    return 0;
  }
  assert(tree.index.Find(insieme) == nullptr && "the pair is already carried by a leaf");
  tree.index.Insert(nuovo);

  albero* padre;
  if (livellojp == 1) {
    padre = radice;
  } else if (joinpoint->nfigli > 0) {
    padre = joinpoint;
  } else {
    // The leaf's parent is full: the leaf goes one level down, under a new
    // inner node that it shares with the new leaf.  The leaf keeps its mark.
    sostituto->iscorrupted = 1;
    padre = SplitLeaf(tree, joinpoint->parent, SlotOf(joinpoint), sostituto);
  }
  nuovo->iscorrupted = 1;
  Attach(padre, nuovo);
  MarkPath(nuovo);
  Refresh(tree, nuovo);
  return 1;
}

int Delete(albero* radice, Sij dacancellare) {
  if (radice == nullptr) return 0;
  LeafIndex<Resolver>& index = TreeOf(radice).index;
  albero* foglia = index.Find(dacancellare);
  if (foglia == nullptr) return 0;
  index.Erase(dacancellare);
  RemoveLeaf(*radice, foglia->parent, SlotOf(foglia));
  return 1;
}

int Substitute(albero* radice, Sij vecchio, Sij nuovo) {
  if (radice == nullptr) return 0;
  const KeyTree& tree = TreeOf(radice);
  LeafIndex<Resolver>& index = TreeOf(radice).index;
  albero* foglia = index.Find(vecchio);
  if (foglia == nullptr) return 0;
  // The leaf leaves the index and comes back under its new pair: the count
  // is the same, so no room is needed.
  index.Erase(vecchio);
  SetPair(foglia, nuovo);
  assert(index.Find(nuovo) == nullptr && "the new pair is already carried by another leaf");
  index.Insert(foglia);
  MarkPath(foglia);
  Refresh(tree, foglia);
  return 1;
}

albero* FindLeaf(const albero* radice, const Sij& coppia) {
  return TreeOf(radice).index.Find(coppia);
}

namespace {

// LastLeaf below a node of tree t.
albero* LastLeafIn(const KeyTree& t, albero* radice, int32_t* altezzafoglia) {
  TreeSummary here = SummaryOf(radice);
  *altezzafoglia = here.open_level;
  albero* nodo = radice;
  while (!IsOpen(nodo)) {
    // Below a full node: the last leaf child, else the first child reaching
    // the shallowest open level (an open inner child reaches it at once).
    albero* scelto = nullptr;
    for (int32_t s = nodo->nfigli - 1; s >= 0 && scelto == nullptr; --s) {
      albero* figlio = t.Son(nodo, s);
      if (figlio->nfigli == 0) scelto = figlio;
    }
    for (int32_t s = 0; scelto == nullptr; ++s) {
      albero* figlio = t.Son(nodo, s);
      if (SummaryOf(figlio).open_level == here.open_level - 1) scelto = figlio;
    }
    nodo = scelto;
    here = SummaryOf(nodo);
  }
  return nodo;
}

// MaxLeaf below a node of tree t.
albero* MaxLeafIn(const KeyTree& t, albero* radice, int32_t* altezzafoglia,
                  int32_t* nfratelli);

}  // namespace

albero* LastLeaf(albero* radice, int32_t* altezzafoglia,
                 [[maybe_unused]] int32_t maxfigli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    return nullptr;
  }
  assert(!NodeAccess::Inner(radice) || AsInner(radice)->capacity == maxfigli);
  return LastLeafIn(TreeAbove(radice), radice, altezzafoglia);
}

albero* BestJoin(albero* radice, int32_t livello, [[maybe_unused]] int32_t maxfigli) {
  if (radice == nullptr) return nullptr;
  assert(!NodeAccess::Inner(radice) || AsInner(radice)->capacity == maxfigli);
  return BestJoinAt(TreeAbove(radice), radice, livello);
}

int32_t PrimoAntenatoCorrotto(const albero* nodo) {
  if (nodo == nullptr) return 0;
  for (int32_t steps = 0; nodo != nullptr; nodo = nodo->parent, ++steps) {
    if (nodo->iscorrupted != 0) return steps;
  }
  return -1;
}

void Corrompi(albero* nodo) {
  if (nodo == nullptr) return;
  MarkPath(nodo);
  Refresh(TreeAbove(nodo), nodo);
}

void ClearMarks(albero* radice) {
  if (radice == nullptr) return;
  const KeyTree& t = TreeAbove(radice);
  ClearBelow(t, radice);
  Refresh(t, radice->parent);
}

void ClearMarkedPath(albero* nodo) {
  if (nodo == nullptr) return;
  const KeyTree& t = TreeAbove(nodo);
  for (; nodo != nullptr; nodo = nodo->parent) {
    nodo->iscorrupted = 0;
    StoreSummary(t, nodo);
  }
}

int IsLeaf(const albero* nodo) { return nodo != nullptr && nodo->nfigli == 0 ? 1 : 0; }

// ---- Balancing --------------------------------------------------------------

namespace {

albero* MaxLeafIn(const KeyTree& t, albero* radice, int32_t* altezzafoglia,
                  int32_t* nfratelli) {
  *altezzafoglia = SummaryOf(radice).leaf_level;
  int32_t siblings = 0;
  albero* nodo = radice;
  while (nodo->nfigli > 0) {
    albero* scelto = nullptr;
    TreeSummary scelto_summary;
    int32_t scelto_siblings = 0;
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      albero* figlio = t.Son(nodo, s);
      const TreeSummary f = SummaryOf(figlio);
      const int32_t figlio_siblings = SiblingsBelow(nodo, figlio, f);
      if (scelto == nullptr ||
          DeeperLeaf(f, figlio_siblings, scelto_summary, scelto_siblings)) {
        scelto = figlio;
        scelto_summary = f;
        scelto_siblings = figlio_siblings;
      }
    }
    nodo = scelto;
    siblings = scelto_siblings;
  }
  *nfratelli = siblings;
  return nodo;
}

}  // namespace

albero* MaxLeaf(albero* radice, int32_t* altezzafoglia, int32_t* nfratelli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    *nfratelli = 0;
    return nullptr;
  }
  return MaxLeafIn(TreeAbove(radice), radice, altezzafoglia, nfratelli);
}

int SingleBalance(albero* radice, int32_t maxfigli) {
  assert(radice != nullptr && radice->parent == nullptr);
  const KeyTree& t = TreeOf(radice);
  assert(t.capacity == maxfigli);
  int32_t livello_minimo = 0;
  albero* minimo = LastLeafIn(t, radice, &livello_minimo);
  int32_t livello1 = 0;
  int32_t fratelli = 0;
  albero* max1 = MaxLeafIn(t, radice, &livello1, &fratelli);
  int32_t livello2 = 0;
  albero* max2 = MaxLeafIn(t, minimo, &livello2, &fratelli);
  assert(livello1 - livello_minimo >= 2);

  // Prefer a deepest leaf below minimo itself, unless it is minimo or a child
  // of minimo (whose parent could not give leaves to minimo).
  albero* massimo = max1;
  if (max2 != minimo && max2->parent != minimo && DepthOf(max2) == livello1)
    massimo = max2;
  albero* padre = massimo->parent;
  assert(padre != nullptr && padre->parent != nullptr && padre != minimo);

  if (minimo->nfigli == 0) {
    // A leaf cannot take children: it moves one level down under a new inner
    // node, which then receives the leaves.
    albero* sostituto;
    try {
      sostituto = MakeInner(*radice);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    albero* foglia = minimo;
    minimo = SplitLeaf(t, minimo->parent, SlotOf(minimo), sostituto);
    MarkNode(t, foglia);
    MarkPath(minimo);
  }

  const int32_t nfigli_padre = padre->nfigli;
  int32_t presi = 0;
  while (presi < nfigli_padre - 1 && minimo->nfigli < maxfigli) {
    albero* figlio = SetSonIn(t, padre, presi, nullptr);
    MarkNode(t, figlio);
    Attach(minimo, figlio);
    ++presi;
  }

  // The place that lost leaves: padre, or its parent when padre goes.
  albero* cedente;
  if (presi == nfigli_padre - 1) {
    // padre is left with one child: the child takes padre's place.
    albero* nonno = padre->parent;
    const int32_t slot = SlotOf(padre);
    albero* figlio = SetSonIn(t, padre, nfigli_padre - 1, nullptr);
    SetSonIn(t, nonno, slot, figlio);
    padre->nfigli = 0;
    ReleaseNode(*radice, padre);
    cedente = nonno;
  } else {
    for (int32_t s = presi; s < nfigli_padre; ++s) {
      albero* figlio = SetSonIn(t, padre, s, nullptr);
      SetSonIn(t, padre, s - presi, figlio);
      MarkNode(t, figlio);
    }
    padre->nfigli = nfigli_padre - presi;
    cedente = padre;
  }
  MarkPath(cedente);
  MarkPath(minimo);
  // Each refresh runs to the root, so the second also redoes the ancestors
  // that the two paths share, with both sides final.
  Refresh(t, cedente);
  Refresh(t, minimo);
  return 1;
}

int Balance(albero* radice, int32_t sbilanciamento, int32_t maxfigli) {
  if (radice == nullptr) return 1;
  for (;;) {
    const TreeSummary r = SummaryOf(radice);
    if (r.leaf_level - r.open_level <= sbilanciamento) return 1;
    if (SingleBalance(radice, maxfigli) == 0) return 0;
  }
}

// ---- Counting and re-keying -------------------------------------------------

int64_t SimulaRekeying(albero* radice, const UserArray& /*utenti*/, int32_t /*nutenti*/,
                       int32_t /*utenteiniziale*/) {
  if (radice == nullptr) return 0;
  const KeyTree& t = TreeAbove(radice);
  const int64_t messaggi = CountMarked(t, radice);
  Refresh(t, radice->parent);
  return messaggi;
}

int64_t Rekeying(albero* radice, UserArray& utenti, int32_t nutenti,
                 int32_t utenteiniziale) {
  if (radice == nullptr || radice->iscorrupted == 0) return 0;
  KeyTree& t = TreeAbove(radice);
  if (radice->nfigli > 0 && utenteiniziale == 0 &&
      static_cast<size_t>(nutenti) == utenti.size()) {
    const std::optional<int64_t> messaggi = RekeyInOnePass(t, radice, utenti, nutenti);
    if (messaggi) return *messaggi;
  }
  // One key after another, children before parents.
  Recipients recipients;
  try {
    recipients.gathered.reserve(t.index.size());
    recipients.room = true;
  } catch (const std::bad_alloc&) {
    recipients.gathered = listasij();
  }
  const int64_t messaggi =
      RekeyMarked(t, radice, utenti, nutenti, utenteiniziale, recipients);
  Refresh(t, radice->parent);
  return messaggi;
}

std::optional<listasij> Leafs(const albero* nodo) {
  if (nodo == nullptr) return std::nullopt;
  try {
    listasij out;
    if (!CollectLeafs(TreeAbove(nodo), nodo, out)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---- Bookkeeping and checking --------------------------------------------------

TreeSummary ComputeSummary(const albero* nodo) {
  if (nodo->nfigli == 0) return LeafSummary(nodo);
  return ComputeSummaryIn(TreeAbove(nodo), nodo);
}

namespace {

TreeSummary ComputeSummaryIn(const KeyTree& t, const albero* nodo) {
  if (nodo->nfigli == 0) return LeafSummary(nodo);
  TreeSummary out;
  const int16_t own_mark = nodo->iscorrupted != 0 ? 1 : 0;
  out.open_mark = own_mark;
  out.leaf_mark = own_mark;

  // A mark level within a child's subtree, seen from this node.
  const auto lift = [own_mark](int16_t mark) -> int16_t {
    return mark > 0 ? static_cast<int16_t>(mark + 1) : own_mark;
  };
  TreeSummary open, deep;
  bool any = false;
  int32_t deep_siblings = 0;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    const albero* figlio = t.Son(nodo, s);
    const TreeSummary f = SummaryOf(figlio);
    const int32_t siblings = SiblingsBelow(nodo, figlio, f);
    if (!any || JoinsBetter(f, open)) open = f;
    if (!any || DeeperLeaf(f, siblings, deep, deep_siblings)) {
      deep = f;
      deep_siblings = siblings;
    }
    any = true;
  }
  if (IsOpen(nodo)) {
    out.open_nfigli = nodo->nfigli;
  } else {
    out.open_level = static_cast<int16_t>(open.open_level + 1);
    out.open_mark = lift(open.open_mark);
    out.open_nfigli = open.open_nfigli;
  }
  out.leaf_level = static_cast<int16_t>(deep.leaf_level + 1);
  out.leaf_mark = lift(deep.leaf_mark);
  out.leaf_siblings = deep_siblings;
  return out;
}

}  // namespace

bool Reindex(albero* radice) {
  KeyTree& t = TreeOf(radice);
  LeafIndex<Resolver>& index = t.index;
  try {
    index.Clear();
    ReindexBelow(t, radice);
  } catch (const std::bad_alloc&) {
    index.Clear();
    return false;
  }
  return true;
}

bool VerifyTree(const albero* radice, int32_t maxfigli, std::string* err) {
  if (radice == nullptr) return Fail(err, "no root");
  if (radice->parent != nullptr) return Fail(err, "root has a parent");
  if (!NodeAccess::Root(radice)) return Fail(err, "root not made by MakeRoot");
  const KeyTree& t = TreeOf(radice);
  const LeafIndex<Resolver>& index = t.index;
  std::set<std::pair<int32_t, int32_t>> pairs;
  if (!VerifyNode(t, radice, maxfigli, pairs, err)) return false;
  if (index.size() != pairs.size()) {
    return Fail(err, "the leaf index holds " + std::to_string(index.size()) +
                         " pairs for " + std::to_string(pairs.size()) + " leaves");
  }
  return true;
}
