// The key tree engine written the plain way, walking the whole tree for every
// search, as a model for tests: the engine of simulator/tree.h must give the
// same results, shapes, marks and keys on the same operations.  It keeps no
// summaries and no leaf index (those of its trees go stale and are never
// read); node storage (MakeRoot, MakeLeaf, MakeInner, SetSon, ReleaseNode,
// AbsorbLoneChild), renewal and delivery of keys are shared with the engine.
#ifndef TESTS_TREE_REFERENCE_H_
#define TESTS_TREE_REFERENCE_H_

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "simulator/communication.h"
#include "simulator/key.h"
#include "simulator/tipi.h"
#include "simulator/tree.h"

namespace tree_reference {

// Counts parent steps from the node itself, so a marked node gives 0, its unmarked child 1. The
// result is -1 when nothing up to the root is marked, which sorts below every real distance in the
// comparisons of BestJoin and MaxLeaf.
inline int32_t PrimoAntenatoCorrotto(const albero* nodo) {
  if (nodo == nullptr) return 0;
  for (int32_t steps = 0; nodo != nullptr; nodo = nodo->parent, ++steps) {
    if (nodo->iscorrupted != 0) return steps;
  }
  return -1;
}

// Marks run all the way to the root because Rekeying and SimulaRekeying turn back at the first
// unmarked node: a mark under an unmarked ancestor would never be reached.
inline void Corrompi(albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) nodo->iscorrupted = 1;
}

inline int IsLeaf(const albero* nodo) {
  return nodo != nullptr && nodo->nfigli == 0 ? 1 : 0;
}

// Needs a node with a parent; the root has no slot to find.
inline int32_t SlotOf(const albero* nodo) {
  const albero* padre = nodo->parent;
  for (int32_t s = 0; s < padre->nfigli; ++s) {
    if (padre->son(s) == nodo) return s;
  }
  assert(false && "child missing from its parent's table");
  return -1;
}

// The root has depth 1, the same scale as the levels LastLeaf and MaxLeaf report when they start
// at the root. SingleBalance compares the two directly.
inline int32_t DepthOf(const albero* nodo) {
  int32_t depth = 0;
  for (; nodo != nullptr; nodo = nodo->parent) ++depth;
  return depth;
}

// SetSon hands back the leaf it displaces, and that leaf becomes the first child of the new inner
// node. The parent's child count does not change.
inline albero* SplitLeaf(albero* padre, int32_t slot, albero* sostituto) {
  ::Attach(sostituto, SetSon(padre, slot, sostituto));
  return sostituto;
}

// Finds the shallowest node with room for a child, which may be a leaf or a partly filled inner
// node. Levels count from 1 at the node where the search starts.
inline albero* LastLeaf(albero* radice, int32_t* altezzafoglia, int32_t maxfigli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    return nullptr;
  }
  if (radice->nfigli < maxfigli) {
    *altezzafoglia = 1;
    return radice;
  }
  albero* kept = nullptr;
  int32_t kept_level = 0;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    albero* figlio = radice->son(s);
    int32_t level = 0;
    albero* found = tree_reference::LastLeaf(figlio, &level, maxfigli);
    // On equal levels the earlier child wins, unless the later one is itself a leaf. With children
    // giving levels 2, 1 (inner with room) and 1 (leaf), the third is kept. The test on s is
    // needed because kept_level starts at 0, below any real level.
    if (s == 0 || level < kept_level ||
        (level == kept_level && tree_reference::IsLeaf(figlio))) {
      kept = found;
      kept_level = level;
    }
  }
  *altezzafoglia = kept_level + 1;
  return kept;
}

// Considers only nodes exactly livello levels down, counting this one as 1, that can still take a
// child. A leaf met too early, or a full node at the right level, yields null.
inline albero* BestJoin(albero* radice, int32_t livello, int32_t maxfigli) {
  if (radice == nullptr) return nullptr;
  if (radice->nfigli == 0) return livello == 1 ? radice : nullptr;
  if (livello == 1) return radice->nfigli < maxfigli ? radice : nullptr;
  albero* kept = nullptr;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    albero* found = tree_reference::BestJoin(radice->son(s), livello - 1, maxfigli);
    if (found == nullptr) continue;
    if (kept == nullptr) {
      kept = found;
      continue;
    }
    const int32_t d_found = tree_reference::PrimoAntenatoCorrotto(found);
    const int32_t d_kept = tree_reference::PrimoAntenatoCorrotto(kept);
    // The nearest marked ancestor decides first, since a join there adds fewer new marks. Then
    // fewer children wins, so a leaf (0) beats an inner node with 2. A full tie keeps the earlier
    // slot.
    if (d_found < d_kept || (d_found == d_kept && found->nfigli < kept->nfigli)) {
      kept = found;
    }
  }
  return kept;
}

inline int Inserisci(albero* radice, Sij insieme, int32_t maxfigli) {
  if (radice == nullptr) return 0;
  int32_t livellojp = 0;
  // Only the level matters here; the node LastLeaf found is dropped and BestJoin picks among all
  // candidates at that level.
  tree_reference::LastLeaf(radice, &livellojp, maxfigli);
  albero* joinpoint = tree_reference::BestJoin(radice, livellojp, maxfigli);
  albero* nuovo = nullptr;
  albero* sostituto = nullptr;
  // Both nodes are allocated before the tree is touched, so running out of memory leaves its shape
  // and marks as they were.
  try {
    nuovo = MakeLeaf(*radice, insieme);
    if (livellojp != 1 && joinpoint->nfigli == 0) sostituto = MakeInner(*radice);
  } catch (const std::bad_alloc&) {
    if (nuovo != nullptr) ReleaseNode(*radice, nuovo);
    return 0;
  }
  albero* padre;
  // Level 1 means the root itself has room. It takes the leaf directly even when it has no
  // children, so the root is never split.
  if (livellojp == 1) {
    padre = radice;
  } else if (joinpoint->nfigli > 0) {
    padre = joinpoint;
  } else {
    sostituto->iscorrupted = 1;
    padre = tree_reference::SplitLeaf(joinpoint->parent, tree_reference::SlotOf(joinpoint),
                                      sostituto);
  }
  nuovo->iscorrupted = 1;
  ::Attach(padre, nuovo);
  tree_reference::Corrompi(nuovo);
  return 1;
}

inline void RemoveLeaf(albero& radice, albero* padre, int32_t slot) {
  const int32_t last = padre->nfigli - 1;
  // The last child fills the hole, keeping slots 0 to nfigli-1 dense at the cost of sibling order.
  // Removing slot 1 of 4 moves the child of slot 3 there.
  albero* moved = slot != last ? SetSon(padre, last, nullptr) : nullptr;
  ReleaseNode(radice, SetSon(padre, slot, moved));
  padre->nfigli--;
  // Marking comes before the merge, while padre is still the start of the path to the root.
  tree_reference::Corrompi(padre);
  // The root may keep a single child or none; any other node left with one is merged away.
  if (padre->nfigli != 1 || padre->parent == nullptr) return;
  AbsorbLoneChild(radice, padre);
}

inline int DeleteBelow(albero& radice, albero* nodo, const Sij& dacancellare) {
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    albero* figlio = nodo->son(s);
    if (figlio->nfigli > 0) {
      // The walk must stop at once after a removal: slots have moved and a node on the path may
      // have been merged.
      if (tree_reference::DeleteBelow(radice, figlio, dacancellare) == 1) return 1;
    } else if (figlio->mysubset() != nullptr && *figlio->mysubset() == dacancellare) {
      tree_reference::RemoveLeaf(radice, nodo, s);
      return 1;
    }
  }
  return 0;
}

// The root is never compared with the pair, as DeleteBelow looks only at children.
inline int Delete(albero* radice, Sij dacancellare) {
  if (radice == nullptr || radice->nfigli == 0) return 0;
  return tree_reference::DeleteBelow(*radice, radice, dacancellare);
}

inline int Substitute(albero* radice, Sij vecchio, Sij nuovo) {
  if (radice == nullptr) return 0;
  if (radice->nfigli > 0) {
    for (int32_t s = 0; s < radice->nfigli; ++s) {
      if (tree_reference::Substitute(radice->son(s), vecchio, nuovo) == 1) return 1;
    }
    return 0;
  }
  if (radice->mysubset() == nullptr || !(*radice->mysubset() == vecchio)) return 0;
  // The leaf stays in its slot and only its pair changes, so the shape is kept while the whole
  // path is marked for renewal.
  SetPair(radice, nuovo);
  tree_reference::Corrompi(radice);
  return 1;
}

// Finds the deepest childless node, whereas LastLeaf stops at any node with room.
inline albero* MaxLeaf(albero* radice, int32_t* altezzafoglia, int32_t* nfratelli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    *nfratelli = 0;
    return nullptr;
  }
  if (radice->nfigli == 0) {
    *altezzafoglia = 1;
    *nfratelli = 0;
    return radice;
  }
  albero* kept = nullptr;
  int32_t kept_level = 0;
  int32_t kept_siblings = 0;
  int32_t kept_distance = 0;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    int32_t level = 0;
    int32_t siblings = 0;
    albero* found = tree_reference::MaxLeaf(radice->son(s), &level, &siblings);
    // A leaf cannot know its siblings from below, so its parent fills in the count; higher levels
    // pass it on unchanged.
    if (level == 1) siblings = radice->nfigli - 1;
    const int32_t distance = tree_reference::PrimoAntenatoCorrotto(found);
    // Depth decides first, then the shorter distance to a marked node, then more siblings, then
    // the earlier slot.
    if (s == 0 || level > kept_level ||
        (level == kept_level &&
         (distance < kept_distance ||
          (distance == kept_distance && siblings > kept_siblings)))) {
      kept = found;
      kept_level = level;
      kept_siblings = siblings;
      kept_distance = distance;
    }
  }
  *altezzafoglia = kept_level + 1;
  *nfratelli = kept_siblings;
  return kept;
}

// Moves children of a deepest leaf's parent up to the shallowest node with room. Needs a level gap
// of at least 2: with a gap of 1 that parent could be the receiving node itself.
inline int SingleBalance(albero* radice, int32_t maxfigli) {
  int32_t livello_minimo = 0;
  albero* minimo = tree_reference::LastLeaf(radice, &livello_minimo, maxfigli);
  int32_t livello1 = 0;
  int32_t fratelli = 0;
  albero* max1 = tree_reference::MaxLeaf(radice, &livello1, &fratelli);
  int32_t livello2 = 0;
  albero* max2 = tree_reference::MaxLeaf(minimo, &livello2, &fratelli);
  albero* massimo = max1;
  // A leaf below minimo is preferred if it is as deep as any in the tree. It is refused when it
  // hangs directly from minimo, where moving it would change nothing. The depth test assumes
  // radice is the real root.
  if (max2 != minimo && max2->parent != minimo &&
      tree_reference::DepthOf(max2) == livello1)
    massimo = max2;
  albero* padre = massimo->parent;
  // A leaf cannot receive children, so an inner node takes its slot with the leaf as first child.
  if (minimo->nfigli == 0) {
    albero* sostituto;
    try {
      sostituto = MakeInner(*radice);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    albero* foglia = minimo;
    minimo = tree_reference::SplitLeaf(minimo->parent, tree_reference::SlotOf(minimo),
                                       sostituto);
    foglia->iscorrupted = 1;
    tree_reference::Corrompi(minimo);
  }
  const int32_t nfigli_padre = padre->nfigli;
  int32_t presi = 0;
  // Takes children from slot 0 up, leaving at least one. With maxfigli 4, a receiver holding 2 and
  // a parent of 4, two move and two stay.
  while (presi < nfigli_padre - 1 && minimo->nfigli < maxfigli) {
    albero* figlio = SetSon(padre, presi, nullptr);
    figlio->iscorrupted = 1;
    ::Attach(minimo, figlio);
    ++presi;
  }
  // A lone remaining child takes its parent's slot in the grandparent, and the emptied parent is
  // released. The level gap guarantees that a grandparent exists.
  if (presi == nfigli_padre - 1) {
    albero* nonno = padre->parent;
    const int32_t slot = tree_reference::SlotOf(padre);
    albero* figlio = SetSon(padre, nfigli_padre - 1, nullptr);
    ReleaseNode(*radice, SetSon(nonno, slot, figlio));
    tree_reference::Corrompi(nonno);
  } else {
    // Ascending order matters: each target slot was emptied by an earlier step before the
    // remaining child slides into it.
    for (int32_t s = presi; s < nfigli_padre; ++s) {
      albero* figlio = SetSon(padre, s, nullptr);
      SetSon(padre, s - presi, figlio);
      figlio->iscorrupted = 1;
    }
    padre->nfigli = nfigli_padre - presi;
    tree_reference::Corrompi(padre);
  }
  tree_reference::Corrompi(minimo);
  return 1;
}

inline int Balance(albero* radice, int32_t sbilanciamento, int32_t maxfigli) {
  for (;;) {
    int32_t minimo = 0;
    int32_t massimo = 0;
    int32_t fratelli = 0;
    tree_reference::LastLeaf(radice, &minimo, maxfigli);
    tree_reference::MaxLeaf(radice, &massimo, &fratelli);
    if (massimo - minimo <= sbilanciamento) return 1;
    // Both levels are searched afresh after each move. If memory runs out, the moves already made
    // stay in place.
    if (tree_reference::SingleBalance(radice, maxfigli) == 0) return 0;
  }
}

// Adds up the children of every marked inner node reached. A marked root with 3 children, one a
// marked node with 2 leaves, gives 5.
inline int64_t SimulaRekeying(albero* radice) {
  if (radice == nullptr || radice->iscorrupted == 0) return 0;
  if (radice->nfigli == 0) {
    // Leaf marks are cleared even by this count, while inner marks stay for Rekeying. Later
    // distances to a marked node can therefore change.
    radice->iscorrupted = 0;
    return 0;
  }
  int64_t messaggi = radice->nfigli;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    messaggi += tree_reference::SimulaRekeying(radice->son(s));
  }
  return messaggi;
}

inline bool CollectLeafs(const albero* nodo, listasij& out) {
  if (nodo->nfigli == 0) {
    if (nodo->mysubset() == nullptr) return false;
    out.push_back(*nodo->mysubset());
    return true;
  }
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    if (!tree_reference::CollectLeafs(nodo->son(s), out)) return false;
  }
  return true;
}

// A childless node without a pair anywhere below voids the whole list, so an empty root gives no
// list, not an empty one.
inline std::optional<listasij> Leafs(const albero* nodo) {
  if (nodo == nullptr) return std::nullopt;
  listasij out;
  if (!tree_reference::CollectLeafs(nodo, out)) return std::nullopt;
  return out;
}

inline int64_t Rekeying(albero* radice, UserArray& utenti, int32_t nutenti,
                        int32_t utenteiniziale) {
  if (radice == nullptr || radice->iscorrupted == 0) return 0;
  if (radice->nfigli == 0) {
    radice->iscorrupted = 0;
    return 0;
  }
  int64_t messaggi = radice->nfigli;
  // Children are renewed before their parent. A failure returns -1 at once, leaving this node and
  // its ancestors marked while finished subtrees are already cleared.
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    const int64_t sotto =
        tree_reference::Rekeying(radice->son(s), utenti, nutenti, utenteiniziale);
    if (sotto == -1) return -1;
    messaggi += sotto;
  }
  const chiave vecchia = radice->key();
  chiave nuova = vecchia;
  GetNewKey(nuova);
  EliminaChiave(vecchia, utenti, nutenti, utenteiniziale);
  SetKey(radice, nuova);
  listasij destinatari;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    std::optional<listasij> foglie = tree_reference::Leafs(radice->son(s));
    if (!foglie) {
      // One child without a list empties the recipients gathered so far, and Broadcast is still
      // called with none.
      destinatari.clear();
      break;
    }
    destinatari.insert(destinatari.end(), foglie->begin(), foglie->end());
  }
  if (Broadcast(nuova, destinatari, utenti, nutenti) == 0) return -1;
  // The mark goes only after a successful broadcast, though the new key is already set; a repeat
  // after failure draws yet another key.
  radice->iscorrupted = 0;
  return messaggi;
}

inline void Ripristina(albero* radice) {
  if (radice == nullptr) return;
  radice->iscorrupted = 0;
  // Visits every node, not just marked ones, and leaves the marks of ancestors above the starting
  // node alone.
  for (int32_t k = 0; k < radice->nfigli; ++k)
    tree_reference::Ripristina(radice->son(k));
}

// The Classic LKH tree of the users with node ids primo..primo+n-1, built as
// InitClassicLkh builds it: one insertion after another, each followed by
// clearing every mark of the tree.
inline RootPtr ClassicTree(int32_t primo, int32_t n, int32_t maxfigli) {
  RootPtr radice = MakeRoot(maxfigli, kClassicLkhRootKey);
  for (int32_t v = primo; v < primo + n; ++v) {
    tree_reference::Inserisci(radice.get(), Sij{v, v}, maxfigli);
    // With no marks left every distance is -1, so BestJoin decides by child count and slot alone.
    // With maxfigli 2, the third user splits the leaf in slot 0.
    tree_reference::Ripristina(radice.get());
  }
  return radice;
}

}  // namespace tree_reference

#endif  // TESTS_TREE_REFERENCE_H_
