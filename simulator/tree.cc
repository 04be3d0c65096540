#include "simulator/tree.h"

#include <cassert>
#include <cstring>
#include <new>
#include <set>
#include <span>
#include <utility>

#include "simulator/communication.h"
#include "simulator/key.h"

namespace {

constexpr size_t kTagBytes = 12;
static_assert(sizeof(kNewNodeTag) == kTagBytes + 1);

// The table size every node of the tree was created with.
int32_t Capacity(const albero* nodo) { return static_cast<int32_t>(nodo->sons.size()); }

// A leaf, or a node with room for another child.
bool IsOpen(const albero* nodo) { return nodo->nfigli < Capacity(nodo); }

// The slot of `nodo` in its parent's table.
int32_t SlotOf(const albero* nodo) {
  const albero* padre = nodo->parent;
  for (int32_t s = 0; s < padre->nfigli; ++s) {
    if (padre->sons[s].get() == nodo) return s;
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
void Refresh(albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) nodo->summary = ComputeSummary(nodo);
}

// Marks `nodo` and its ancestors, leaving the summaries to a later Refresh.
void MarkPath(albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) nodo->iscorrupted = 1;
}

// Marks a node whose subtree is otherwise unchanged, keeping its summary
// current (its ancestors' are left to a later Refresh).
void MarkNode(albero* nodo) {
  nodo->iscorrupted = 1;
  nodo->summary = ComputeSummary(nodo);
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
int32_t SiblingsBelow(const albero* padre, const albero* figlio) {
  return figlio->nfigli == 0 ? padre->nfigli - 1 : figlio->summary.leaf_siblings;
}

// The open node at the shallowest level below `nodo` that BestJoin prefers.
albero* BestShallowest(albero* nodo) {
  while (nodo->summary.open_level > 1) {
    const int32_t below = nodo->summary.open_level - 1;
    albero* scelto = nullptr;
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      albero* figlio = nodo->sons[s].get();
      if (figlio->summary.open_level != below) continue;
      if (scelto == nullptr || JoinsBetter(figlio->summary, scelto->summary))
        scelto = figlio;
    }
    nodo = scelto;
  }
  return nodo;
}

// BestJoin below `nodo`, at any level.  Subtrees whose open nodes all lie
// elsewhere are skipped.
albero* BestJoinAt(albero* nodo, int32_t livello) {
  const TreeSummary& r = nodo->summary;
  if (livello < r.open_level || livello > r.leaf_level) return nullptr;
  if (livello == r.open_level) return BestShallowest(nodo);
  albero* kept = nullptr;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    albero* found = BestJoinAt(nodo->sons[s].get(), livello - 1);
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

// Puts `nodo` in the first free slot of `padre`.
void Attach(albero* padre, std::unique_ptr<albero> nodo) {
  nodo->parent = padre;
  padre->sons[padre->nfigli++] = std::move(nodo);
}

// Replaces the leaf in slot `slot` of its parent by `sostituto` (an empty new
// inner node), which takes the leaf as its only child; returns sostituto.
albero* SplitLeaf(albero* padre, int32_t slot, std::unique_ptr<albero> sostituto) {
  albero* nodo = sostituto.get();
  nodo->parent = padre;
  Attach(nodo, std::move(padre->sons[slot]));
  padre->sons[slot] = std::move(sostituto);
  return nodo;
}

// Removes the leaf in `slot` of `padre` (the last child takes its slot), marks
// the path from padre up, and lets padre absorb a lone remaining child.  The
// removed leaf's pair is already out of `index`.
void RemoveLeaf(albero* padre, int32_t slot, LeafIndex& index) {
  std::unique_ptr<albero> found = std::move(padre->sons[slot]);
  const int32_t last = padre->nfigli - 1;
  if (slot != last) padre->sons[slot] = std::move(padre->sons[last]);
  padre->nfigli--;
  found.reset();
  MarkPath(padre);
  if (padre->nfigli == 1 && padre->parent != nullptr) {
    // An inner node may not keep a single child: it takes the child's place,
    // keeping its own key (held by the users below) and its parent.
    std::unique_ptr<albero> figlio = std::move(padre->sons[0]);
    padre->mysubset = std::move(figlio->mysubset);
    padre->sons.swap(figlio->sons);  // padre's own, now empty, table goes with figlio
    padre->nfigli = figlio->nfigli;
    padre->iscorrupted = figlio->iscorrupted;
    for (int32_t s = 0; s < padre->nfigli; ++s) padre->sons[s]->parent = padre;
    if (padre->mysubset != nullptr) index.find(PairKey(*padre->mysubset))->second = padre;
  }
  Refresh(padre);
}

// Appends the pairs of the leaves below `nodo`, left to right.  False when a
// node without children carries no pair.  Throws std::bad_alloc.
bool CollectLeafs(const albero* nodo, listasij& out) {
  if (nodo->nfigli == 0) {
    if (nodo->mysubset == nullptr) return false;
    out.push_back(*nodo->mysubset);
    return true;
  }
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    if (!CollectLeafs(nodo->sons[s].get(), out)) return false;
  }
  return true;
}

// SimulaRekeying below the root, keeping the visited summaries current.
int64_t CountMarked(albero* nodo) {
  if (nodo->iscorrupted == 0) return 0;
  int64_t messaggi = nodo->nfigli;
  for (int32_t s = 0; s < nodo->nfigli; ++s) messaggi += CountMarked(nodo->sons[s].get());
  if (nodo->nfigli == 0) nodo->iscorrupted = 0;
  nodo->summary = ComputeSummary(nodo);
  return messaggi;
}

// The recipient lists of one re-keying.  The leaves below a node are those of
// its children in slot order, and the re-keying visits children before their
// parent: gathering, in visiting order, the leaves of every subtree it meets
// leaves each re-keyed node's recipients as the tail of one list, so every
// leaf is gathered once however many of its ancestors are re-keyed.  Room for
// every leaf of the tree is taken at the start, so that gathering never
// allocates (and a tail handed to Broadcast never moves).
struct Recipients {
  listasij gathered;  // the leaves of the subtrees met so far, left to right
  bool room = false;  // false when memory for the list ran out
};

// Rekeying of the subtree of `nodo`, whose leaves it appends to `recipients`;
// keeps the visited summaries current.
int64_t RekeyMarked(albero* nodo, UserArray& utenti, int32_t nutenti,
                    int32_t utenteiniziale, Recipients& recipients) {
  const size_t first = recipients.gathered.size();
  if (nodo->iscorrupted == 0 || nodo->nfigli == 0) {
    if (recipients.room) {
      [[maybe_unused]] const bool all = CollectLeafs(nodo, recipients.gathered);
      assert(all || nodo->parent == nullptr);
    }
    if (nodo->iscorrupted == 0) return 0;
    nodo->iscorrupted = 0;
    nodo->summary = ComputeSummary(nodo);
    return 0;
  }
  int64_t messaggi = nodo->nfigli;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    const int64_t sotto =
        RekeyMarked(nodo->sons[s].get(), utenti, nutenti, utenteiniziale, recipients);
    if (sotto == -1) {
      nodo->summary = ComputeSummary(nodo);
      return -1;
    }
    messaggi += sotto;
  }
  const chiave vecchia = nodo->key;
  EliminaChiave(vecchia, utenti, nutenti, utenteiniziale);
  GetNewKey(nodo->key);

  // Out of memory: this key reaches nobody; the driver's session-key check
  // reports the users who lack it.
  std::span<const sij> destinatari;
  if (recipients.room) destinatari = std::span(recipients.gathered).subspan(first);
  if (Broadcast(nodo->key, destinatari, utenti, nutenti) == 0) {
    nodo->summary = ComputeSummary(nodo);
    return -1;
  }
  nodo->iscorrupted = 0;
  nodo->summary = ComputeSummary(nodo);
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
void ReachLeaves(const albero* nodo, int32_t entry, UserArray::Rekey& rekey,
                 int32_t nutenti) {
  if (nodo->nfigli > 0) {
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      ReachLeaves(nodo->sons[s].get(), entry, rekey, nutenti);
    }
    return;
  }
  assert(nodo->mysubset != nullptr);
  UsersOf(
      *nodo->mysubset, nutenti, [&](int32_t u) { rekey.Reach(u, entry); },
      [&](int32_t first, int32_t last) { rekey.ReachRange(first, last, entry); });
}

// Adds the entries of `nodo` (a marked inner node) and of the marked inner
// nodes below it; the users below every other child reach through the
// lowest marked node above them.
void PlanMarked(albero* nodo, int32_t up, UserArray::Rekey& rekey, OnePass& pass,
                int32_t nutenti) {
  chiave fresh = nodo->key;
  GetNewKey(fresh);
  const int32_t entry = rekey.Add(nodo->key, fresh, up);
  pass.nodes.push_back(nodo);
  pass.fresh.push_back(fresh);
  pass.messaggi += nodo->nfigli;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    albero* figlio = nodo->sons[s].get();
    if (figlio->iscorrupted != 0 && figlio->nfigli > 0) {
      PlanMarked(figlio, entry, rekey, pass, nutenti);
    } else {
      ReachLeaves(figlio, entry, rekey, nutenti);
    }
  }
}

// Rekeying of `radice` (marked, with children) made in one pass over every
// user of `utenti`.  Nullopt, with nothing changed, when the pass cannot make
// it (see UserArray::Rekey::Ready); then the keys go one by one.
std::optional<int64_t> RekeyInOnePass(albero* radice, UserArray& utenti,
                                      int32_t nutenti) {
  OnePass pass;
  bool recipients_known = true;
  {
    UserArray::Rekey rekey(utenti);
    try {
      PlanMarked(radice, -1, rekey, pass, nutenti);
      if (!rekey.Ready()) return std::nullopt;
    } catch (const std::bad_alloc&) {
      recipients_known = false;
    }
    if (recipients_known) {
      for (size_t k = 0; k < pass.nodes.size(); ++k) pass.nodes[k]->key = pass.fresh[k];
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
    return RekeyMarked(radice, utenti, nutenti, 0, none);
  }
  // Children before parents, so that each summary reads its children's new
  // ones.
  for (size_t k = pass.nodes.size(); k-- > 0;) {
    albero* nodo = pass.nodes[k];
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      albero* figlio = nodo->sons[s].get();
      if (figlio->nfigli == 0 && figlio->iscorrupted != 0) {
        figlio->iscorrupted = 0;
        figlio->summary = ComputeSummary(figlio);
      }
    }
    nodo->iscorrupted = 0;
    nodo->summary = ComputeSummary(nodo);
  }
  Refresh(radice->parent);
  return pass.messaggi;
}

void ClearBelow(albero* nodo) {
  nodo->iscorrupted = 0;
  for (int32_t s = 0; s < nodo->nfigli; ++s) ClearBelow(nodo->sons[s].get());
  nodo->summary = ComputeSummary(nodo);
}

void ReindexBelow(albero* nodo, LeafIndex& index) {
  for (int32_t s = 0; s < nodo->nfigli; ++s) ReindexBelow(nodo->sons[s].get(), index);
  nodo->summary = ComputeSummary(nodo);
  if (nodo->nfigli == 0 && nodo->mysubset != nullptr) {
    index.emplace(PairKey(*nodo->mysubset), nodo);
  }
}

bool Fail(std::string* err, std::string what) {
  *err = std::move(what);
  return false;
}

std::string Name(const albero* nodo) {
  if (nodo->mysubset != nullptr) {
    return "leaf (" + std::to_string(nodo->mysubset->i) + "," +
           std::to_string(nodo->mysubset->j) + ")";
  }
  return nodo->parent == nullptr ? "root"
                                 : "inner node at depth " + std::to_string(DepthOf(nodo));
}

bool VerifyNode(const albero* nodo, int32_t maxfigli, const LeafIndex& index,
                std::set<std::pair<int32_t, int32_t>>& pairs, std::string* err) {
  const bool is_root = nodo->parent == nullptr;
  std::string fault;
  if (static_cast<int64_t>(nodo->sons.size()) != maxfigli) {
    fault = "a table of " + std::to_string(nodo->sons.size()) + " slots";
  } else if (nodo->nfigli < 0 || nodo->nfigli > maxfigli) {
    fault = "nfigli " + std::to_string(nodo->nfigli);
  } else if (nodo->iscorrupted != 0 && nodo->iscorrupted != 1) {
    fault = "mark " + std::to_string(nodo->iscorrupted);
  } else if (nodo->iscorrupted == 1 && !is_root && nodo->parent->iscorrupted != 1) {
    fault = "marked under an unmarked parent";
  } else if (nodo->mysubset != nullptr && (is_root || nodo->nfigli > 0)) {
    fault = "a pair on a root or inner node";
  } else if (nodo->mysubset == nullptr && !is_root && nodo->nfigli == 0) {
    fault = "a leaf without pair";
  } else if (nodo->mysubset != nullptr &&
             !pairs.insert({nodo->mysubset->i, nodo->mysubset->j}).second) {
    fault = "a pair carried twice";
  } else if (nodo->nfigli == 1 && !is_root) {
    fault = "one child only";
  } else if (nodo->mysubset != nullptr) {
    const auto it = index.find(PairKey(*nodo->mysubset));
    if (it == index.end() || it->second != nodo) fault = "a pair missing from the index";
  }
  if (!fault.empty()) return Fail(err, Name(nodo) + ": " + fault);
  for (int32_t s = 0; s < maxfigli; ++s) {
    const albero* figlio = nodo->sons[s].get();
    if (s >= nodo->nfigli) {
      if (figlio != nullptr) return Fail(err, Name(nodo) + ": a slot past nfigli in use");
    } else if (figlio == nullptr) {
      return Fail(err, Name(nodo) + ": an empty slot below nfigli");
    } else if (figlio->parent != nodo) {
      return Fail(err, Name(figlio) + ": a wrong parent link");
    } else if (!VerifyNode(figlio, maxfigli, index, pairs, err)) {
      return false;
    }
  }
  if (!(nodo->summary == ComputeSummary(nodo))) {
    return Fail(err, Name(nodo) + ": a stale summary");
  }
  return true;
}

}  // namespace

std::unique_ptr<albero> MakeRoot(int32_t maxfigli, const chiave& key) {
  assert(maxfigli >= 2);
  try {
    auto radice = std::make_unique<albero>();
    radice->sons.resize(maxfigli);
    radice->key = key;
    radice->leaf_index = std::make_unique<LeafIndex>();
    return radice;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<albero> MakeNode(albero& radice, int32_t maxfigli) {
  assert(radice.parent == nullptr);
  auto nodo = std::make_unique<albero>();
  nodo->sons.resize(maxfigli);
  uint64_t numero = ++radice.nodes_created;
  std::memcpy(nodo->key.data(), kNewNodeTag, kTagBytes);
  for (size_t b = nodo->key.size(); b-- > kTagBytes; numero >>= 8) {
    nodo->key[b] = static_cast<unsigned char>(numero & 0xff);
  }
  return nodo;
}

// ---- Membership -------------------------------------------------------------

int Inserisci(albero* radice, Sij insieme, [[maybe_unused]] int32_t maxfigli) {
  if (radice == nullptr) return 0;
  assert(radice->parent == nullptr && Capacity(radice) == maxfigli);
  const int32_t livellojp = radice->summary.open_level;
  albero* joinpoint = BestShallowest(radice);

  // Everything is allocated before the tree is touched, so that running out
  // of memory leaves the tree as it was.
  LeafIndex& index = *radice->leaf_index;
  std::unique_ptr<albero> nuovo;
  std::unique_ptr<albero> sostituto;
  try {
    nuovo = MakeNode(*radice, Capacity(radice));
    nuovo->mysubset = std::make_unique<Sij>(insieme);
    if (livellojp != 1 && joinpoint->nfigli == 0) {
      sostituto = MakeNode(*radice, Capacity(radice));
    }
    [[maybe_unused]] const bool added =
        index.emplace(PairKey(insieme), nuovo.get()).second;
    assert(added && "the pair is already carried by a leaf");
  } catch (const std::bad_alloc&) {
    return 0;
  }

  albero* padre;
  if (livellojp == 1) {
    padre = radice;
  } else if (joinpoint->nfigli > 0) {
    padre = joinpoint;
  } else {
    // The leaf's parent is full: the leaf goes one level down, under a new
    // inner node that it shares with the new leaf.  The leaf keeps its mark.
    sostituto->iscorrupted = 1;
    padre = SplitLeaf(joinpoint->parent, SlotOf(joinpoint), std::move(sostituto));
  }
  nuovo->iscorrupted = 1;
  albero* foglia = nuovo.get();
  Attach(padre, std::move(nuovo));
  Corrompi(foglia);
  return 1;
}

int Delete(albero* radice, Sij dacancellare) {
  if (radice == nullptr) return 0;
  assert(radice->parent == nullptr);
  LeafIndex& index = *radice->leaf_index;
  const auto it = index.find(PairKey(dacancellare));
  if (it == index.end()) return 0;
  albero* foglia = it->second;
  index.erase(it);
  RemoveLeaf(foglia->parent, SlotOf(foglia), index);
  return 1;
}

int Substitute(albero* radice, Sij vecchio, Sij nuovo) {
  if (radice == nullptr) return 0;
  assert(radice->parent == nullptr);
  LeafIndex& index = *radice->leaf_index;
  // The entry is moved to its new key without allocating.
  LeafIndex::node_type entry = index.extract(PairKey(vecchio));
  if (entry.empty()) return 0;
  albero* foglia = entry.mapped();
  entry.key() = PairKey(nuovo);
  [[maybe_unused]] const bool moved = index.insert(std::move(entry)).inserted;
  assert(moved && "the new pair is already carried by another leaf");
  *foglia->mysubset = nuovo;
  Corrompi(foglia);
  return 1;
}

albero* FindLeaf(const albero* radice, const Sij& coppia) {
  assert(radice->parent == nullptr);
  const LeafIndex& index = *radice->leaf_index;
  const auto it = index.find(PairKey(coppia));
  return it == index.end() ? nullptr : it->second;
}

albero* LastLeaf(albero* radice, int32_t* altezzafoglia,
                 [[maybe_unused]] int32_t maxfigli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    return nullptr;
  }
  assert(Capacity(radice) == maxfigli);
  *altezzafoglia = radice->summary.open_level;
  albero* nodo = radice;
  while (!IsOpen(nodo)) {
    // Below a full node: the last leaf child, else the first child reaching
    // the shallowest open level (an open inner child reaches it at once).
    albero* scelto = nullptr;
    for (int32_t s = nodo->nfigli - 1; s >= 0 && scelto == nullptr; --s) {
      if (nodo->sons[s]->nfigli == 0) scelto = nodo->sons[s].get();
    }
    for (int32_t s = 0; scelto == nullptr; ++s) {
      if (nodo->sons[s]->summary.open_level == nodo->summary.open_level - 1) {
        scelto = nodo->sons[s].get();
      }
    }
    nodo = scelto;
  }
  return nodo;
}

albero* BestJoin(albero* radice, int32_t livello, [[maybe_unused]] int32_t maxfigli) {
  if (radice == nullptr) return nullptr;
  assert(Capacity(radice) == maxfigli);
  return BestJoinAt(radice, livello);
}

int32_t PrimoAntenatoCorrotto(const albero* nodo) {
  if (nodo == nullptr) return 0;
  for (int32_t steps = 0; nodo != nullptr; nodo = nodo->parent, ++steps) {
    if (nodo->iscorrupted != 0) return steps;
  }
  return -1;
}

void Corrompi(albero* nodo) {
  MarkPath(nodo);
  Refresh(nodo);
}

void ClearMarks(albero* radice) {
  if (radice == nullptr) return;
  ClearBelow(radice);
  Refresh(radice->parent);
}

void ClearMarkedPath(albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) {
    nodo->iscorrupted = 0;
    nodo->summary = ComputeSummary(nodo);
  }
}

int IsLeaf(const albero* nodo) { return nodo != nullptr && nodo->nfigli == 0 ? 1 : 0; }

// ---- Balancing --------------------------------------------------------------

albero* MaxLeaf(albero* radice, int32_t* altezzafoglia, int32_t* nfratelli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    *nfratelli = 0;
    return nullptr;
  }
  *altezzafoglia = radice->summary.leaf_level;
  int32_t siblings = 0;
  albero* nodo = radice;
  while (nodo->nfigli > 0) {
    albero* scelto = nullptr;
    int32_t scelto_siblings = 0;
    for (int32_t s = 0; s < nodo->nfigli; ++s) {
      albero* figlio = nodo->sons[s].get();
      const int32_t figlio_siblings = SiblingsBelow(nodo, figlio);
      if (scelto == nullptr || DeeperLeaf(figlio->summary, figlio_siblings,
                                          scelto->summary, scelto_siblings)) {
        scelto = figlio;
        scelto_siblings = figlio_siblings;
      }
    }
    nodo = scelto;
    siblings = scelto_siblings;
  }
  *nfratelli = siblings;
  return nodo;
}

int SingleBalance(albero* radice, int32_t maxfigli) {
  assert(radice != nullptr && radice->parent == nullptr);
  int32_t livello_minimo = 0;
  albero* minimo = LastLeaf(radice, &livello_minimo, maxfigli);
  int32_t livello1 = 0;
  int32_t fratelli = 0;
  albero* max1 = MaxLeaf(radice, &livello1, &fratelli);
  int32_t livello2 = 0;
  albero* max2 = MaxLeaf(minimo, &livello2, &fratelli);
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
    std::unique_ptr<albero> sostituto;
    try {
      sostituto = MakeNode(*radice, maxfigli);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    albero* foglia = minimo;
    minimo = SplitLeaf(minimo->parent, SlotOf(minimo), std::move(sostituto));
    MarkNode(foglia);
    MarkPath(minimo);
  }

  const int32_t nfigli_padre = padre->nfigli;
  int32_t presi = 0;
  while (presi < nfigli_padre - 1 && minimo->nfigli < maxfigli) {
    std::unique_ptr<albero> figlio = std::move(padre->sons[presi]);
    MarkNode(figlio.get());
    Attach(minimo, std::move(figlio));
    ++presi;
  }

  // The place that lost leaves: padre, or its parent when padre goes.
  albero* cedente;
  if (presi == nfigli_padre - 1) {
    // padre is left with one child: the child takes padre's place.
    albero* nonno = padre->parent;
    const int32_t slot = SlotOf(padre);
    std::unique_ptr<albero> figlio = std::move(padre->sons[nfigli_padre - 1]);
    figlio->parent = nonno;
    std::unique_ptr<albero> rilasciato = std::move(nonno->sons[slot]);
    nonno->sons[slot] = std::move(figlio);
    rilasciato.reset();
    cedente = nonno;
  } else {
    for (int32_t s = presi; s < nfigli_padre; ++s) {
      padre->sons[s - presi] = std::move(padre->sons[s]);
      MarkNode(padre->sons[s - presi].get());
    }
    padre->nfigli = nfigli_padre - presi;
    cedente = padre;
  }
  MarkPath(cedente);
  MarkPath(minimo);
  // Each refresh runs to the root, so the second also redoes the ancestors
  // that the two paths share, with both sides final.
  Refresh(cedente);
  Refresh(minimo);
  return 1;
}

int Balance(albero* radice, int32_t sbilanciamento, int32_t maxfigli) {
  if (radice == nullptr) return 1;
  for (;;) {
    const TreeSummary& r = radice->summary;
    if (r.leaf_level - r.open_level <= sbilanciamento) return 1;
    if (SingleBalance(radice, maxfigli) == 0) return 0;
  }
}

// ---- Counting and re-keying -------------------------------------------------

int64_t SimulaRekeying(albero* radice, const UserArray& /*utenti*/, int32_t /*nutenti*/,
                       int32_t /*utenteiniziale*/) {
  if (radice == nullptr) return 0;
  const int64_t messaggi = CountMarked(radice);
  Refresh(radice->parent);
  return messaggi;
}

int64_t Rekeying(albero* radice, UserArray& utenti, int32_t nutenti,
                 int32_t utenteiniziale) {
  if (radice == nullptr || radice->iscorrupted == 0) return 0;
  if (radice->nfigli > 0 && utenteiniziale == 0 &&
      static_cast<size_t>(nutenti) == utenti.size()) {
    const std::optional<int64_t> messaggi = RekeyInOnePass(radice, utenti, nutenti);
    if (messaggi) return *messaggi;
  }
  // One key after another, children before parents.
  const albero* top = radice;
  while (top->parent != nullptr) top = top->parent;
  Recipients recipients;
  try {
    recipients.gathered.reserve(top->leaf_index->size());
    recipients.room = true;
  } catch (const std::bad_alloc&) {
    recipients.gathered = listasij();
  }
  const int64_t messaggi =
      RekeyMarked(radice, utenti, nutenti, utenteiniziale, recipients);
  Refresh(radice->parent);
  return messaggi;
}

std::optional<listasij> Leafs(const albero* nodo) {
  if (nodo == nullptr) return std::nullopt;
  try {
    listasij out;
    if (!CollectLeafs(nodo, out)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---- Bookkeeping and checking --------------------------------------------------

TreeSummary ComputeSummary(const albero* nodo) {
  TreeSummary out;
  const int32_t own_mark = nodo->iscorrupted != 0 ? 1 : 0;
  out.open_mark = own_mark;
  out.leaf_mark = own_mark;
  if (nodo->nfigli == 0) return out;

  // A mark level within a child's subtree, seen from this node.
  const auto lift = [own_mark](int32_t mark) { return mark > 0 ? mark + 1 : own_mark; };
  const albero* open = nullptr;
  const albero* deep = nullptr;
  int32_t deep_siblings = 0;
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    const albero* figlio = nodo->sons[s].get();
    if (open == nullptr || JoinsBetter(figlio->summary, open->summary)) open = figlio;
    const int32_t siblings = SiblingsBelow(nodo, figlio);
    if (deep == nullptr ||
        DeeperLeaf(figlio->summary, siblings, deep->summary, deep_siblings)) {
      deep = figlio;
      deep_siblings = siblings;
    }
  }
  if (IsOpen(nodo)) {
    out.open_nfigli = nodo->nfigli;
  } else {
    out.open_level = open->summary.open_level + 1;
    out.open_mark = lift(open->summary.open_mark);
    out.open_nfigli = open->summary.open_nfigli;
  }
  out.leaf_level = deep->summary.leaf_level + 1;
  out.leaf_mark = lift(deep->summary.leaf_mark);
  out.leaf_siblings = deep_siblings;
  return out;
}

bool Reindex(albero* radice) {
  assert(radice->parent == nullptr);
  try {
    if (radice->leaf_index == nullptr) radice->leaf_index = std::make_unique<LeafIndex>();
    radice->leaf_index->clear();
    ReindexBelow(radice, *radice->leaf_index);
  } catch (const std::bad_alloc&) {
    if (radice->leaf_index != nullptr) radice->leaf_index->clear();
    return false;
  }
  return true;
}

bool VerifyTree(const albero* radice, int32_t maxfigli, std::string* err) {
  if (radice == nullptr) return Fail(err, "no root");
  if (radice->parent != nullptr) return Fail(err, "root has a parent");
  if (radice->leaf_index == nullptr) return Fail(err, "root without leaf index");
  std::set<std::pair<int32_t, int32_t>> pairs;
  if (!VerifyNode(radice, maxfigli, *radice->leaf_index, pairs, err)) return false;
  if (radice->leaf_index->size() != pairs.size()) {
    return Fail(err, "the leaf index holds " +
                         std::to_string(radice->leaf_index->size()) + " pairs for " +
                         std::to_string(pairs.size()) + " leaves");
  }
  return true;
}
