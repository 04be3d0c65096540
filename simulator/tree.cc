#include "simulator/tree.h"

#include <cassert>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "simulator/communication.h"
#include "simulator/key.h"
#include "simulator/lkhutil.h"

namespace {

constexpr size_t kTagBytes = 12;
static_assert(sizeof(kNewNodeTag) == kTagBytes + 1);

// A leaf, or a node with room for another child.
bool IsOpen(const albero* nodo, int32_t maxfigli) { return nodo->nfigli < maxfigli; }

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
// the path from padre up, and lets padre absorb a lone remaining child.
void RemoveLeaf(albero* padre, int32_t slot) {
  std::unique_ptr<albero> found = std::move(padre->sons[slot]);
  const int32_t last = padre->nfigli - 1;
  if (slot != last) padre->sons[slot] = std::move(padre->sons[last]);
  padre->nfigli--;
  found.reset();
  Corrompi(padre);
  if (padre->nfigli != 1 || padre->parent == nullptr) return;
  // An inner node may not keep a single child: it takes the child's place,
  // keeping its own key (held by the users below) and its parent.
  std::unique_ptr<albero> figlio = std::move(padre->sons[0]);
  padre->mysubset = std::move(figlio->mysubset);
  padre->sons.swap(figlio->sons);  // padre's own, now empty, table goes with figlio
  padre->nfigli = figlio->nfigli;
  padre->iscorrupted = figlio->iscorrupted;
  for (int32_t s = 0; s < padre->nfigli; ++s) padre->sons[s]->parent = padre;
}

// Deletes below an inner node; see Delete.
int DeleteBelow(albero* nodo, const Sij& dacancellare) {
  for (int32_t s = 0; s < nodo->nfigli; ++s) {
    albero* figlio = nodo->sons[s].get();
    if (figlio->nfigli > 0) {
      if (DeleteBelow(figlio, dacancellare) == 1) return 1;
    } else if (figlio->mysubset != nullptr && *figlio->mysubset == dacancellare) {
      RemoveLeaf(nodo, s);
      return 1;
    }
  }
  return 0;
}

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

bool VerifyNode(const albero* nodo, int32_t maxfigli,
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
    } else if (!VerifyNode(figlio, maxfigli, pairs, err)) {
      return false;
    }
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

int Inserisci(albero* radice, Sij insieme, int32_t maxfigli) {
  if (radice == nullptr) return 0;
  assert(radice->parent == nullptr);
  int32_t livellojp = 0;
  LastLeaf(radice, &livellojp, maxfigli);
  albero* joinpoint = BestJoin(radice, livellojp, maxfigli);
  assert(joinpoint != nullptr);

  // Everything is allocated before the tree is touched, so that running out
  // of memory leaves the tree as it was.
  std::unique_ptr<albero> nuovo;
  std::unique_ptr<albero> sostituto;
  try {
    nuovo = MakeNode(*radice, maxfigli);
    nuovo->mysubset = std::make_unique<Sij>(insieme);
    if (livellojp != 1 && joinpoint->nfigli == 0) sostituto = MakeNode(*radice, maxfigli);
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
  if (radice->nfigli == 0) return 0;  // the root never carries a pair
  return DeleteBelow(radice, dacancellare);
}

int Substitute(albero* radice, Sij vecchio, Sij nuovo) {
  if (radice == nullptr) return 0;
  if (radice->nfigli > 0) {
    for (int32_t s = 0; s < radice->nfigli; ++s) {
      if (Substitute(radice->sons[s].get(), vecchio, nuovo) == 1) return 1;
    }
    return 0;
  }
  if (radice->mysubset == nullptr || !(*radice->mysubset == vecchio)) return 0;
  *radice->mysubset = nuovo;
  Corrompi(radice);
  return 1;
}

albero* LastLeaf(albero* radice, int32_t* altezzafoglia, int32_t maxfigli) {
  if (radice == nullptr) {
    *altezzafoglia = 0;
    return nullptr;
  }
  if (IsOpen(radice, maxfigli)) {
    *altezzafoglia = 1;
    return radice;
  }
  albero* kept = nullptr;
  int32_t kept_level = 0;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    albero* figlio = radice->sons[s].get();
    int32_t level = 0;
    albero* found = LastLeaf(figlio, &level, maxfigli);
    if (s == 0 || level < kept_level || (level == kept_level && IsLeaf(figlio))) {
      kept = found;
      kept_level = level;
    }
  }
  *altezzafoglia = kept_level + 1;
  return kept;
}

albero* BestJoin(albero* radice, int32_t livello, int32_t maxfigli) {
  if (radice == nullptr) return nullptr;
  if (radice->nfigli == 0) return livello == 1 ? radice : nullptr;
  if (livello == 1) return radice->nfigli < maxfigli ? radice : nullptr;
  albero* kept = nullptr;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    albero* found = BestJoin(radice->sons[s].get(), livello - 1, maxfigli);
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

int32_t PrimoAntenatoCorrotto(const albero* nodo) {
  if (nodo == nullptr) return 0;
  for (int32_t steps = 0; nodo != nullptr; nodo = nodo->parent, ++steps) {
    if (nodo->iscorrupted != 0) return steps;
  }
  return -1;
}

void Corrompi(albero* nodo) {
  for (; nodo != nullptr; nodo = nodo->parent) nodo->iscorrupted = 1;
}

int IsLeaf(const albero* nodo) { return nodo != nullptr && nodo->nfigli == 0 ? 1 : 0; }

// ---- Balancing --------------------------------------------------------------

albero* MaxLeaf(albero* radice, int32_t* altezzafoglia, int32_t* nfratelli) {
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
    albero* found = MaxLeaf(radice->sons[s].get(), &level, &siblings);
    if (level == 1) siblings = radice->nfigli - 1;
    const int32_t distance = PrimoAntenatoCorrotto(found);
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
    foglia->iscorrupted = 1;
    Corrompi(minimo);
  }

  const int32_t nfigli_padre = padre->nfigli;
  int32_t presi = 0;
  while (presi < nfigli_padre - 1 && minimo->nfigli < maxfigli) {
    std::unique_ptr<albero> figlio = std::move(padre->sons[presi]);
    figlio->iscorrupted = 1;
    Attach(minimo, std::move(figlio));
    ++presi;
  }

  if (presi == nfigli_padre - 1) {
    // padre is left with one child: the child takes padre's place.
    albero* nonno = padre->parent;
    const int32_t slot = SlotOf(padre);
    std::unique_ptr<albero> figlio = std::move(padre->sons[nfigli_padre - 1]);
    figlio->parent = nonno;
    std::unique_ptr<albero> rilasciato = std::move(nonno->sons[slot]);
    nonno->sons[slot] = std::move(figlio);
    rilasciato.reset();
    Corrompi(nonno);
  } else {
    for (int32_t s = presi; s < nfigli_padre; ++s) {
      padre->sons[s - presi] = std::move(padre->sons[s]);
      padre->sons[s - presi]->iscorrupted = 1;
    }
    padre->nfigli = nfigli_padre - presi;
    Corrompi(padre);
  }
  Corrompi(minimo);
  return 1;
}

int Balance(albero* radice, int32_t sbilanciamento, int32_t maxfigli) {
  for (;;) {
    int32_t minimo = 0;
    int32_t massimo = 0;
    int32_t fratelli = 0;
    LastLeaf(radice, &minimo, maxfigli);
    MaxLeaf(radice, &massimo, &fratelli);
    if (massimo - minimo <= sbilanciamento) return 1;
    if (SingleBalance(radice, maxfigli) == 0) return 0;
  }
}

// ---- Counting and re-keying -------------------------------------------------

int64_t SimulaRekeying(albero* radice, const UserArray& utenti, int32_t nutenti,
                       int32_t utenteiniziale) {
  if (radice == nullptr || radice->iscorrupted == 0) return 0;
  if (radice->nfigli == 0) {
    radice->iscorrupted = 0;
    return 0;
  }
  int64_t messaggi = radice->nfigli;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    messaggi += SimulaRekeying(radice->sons[s].get(), utenti, nutenti, utenteiniziale);
  }
  return messaggi;
}

int64_t Rekeying(albero* radice, UserArray& utenti, int32_t nutenti,
                 int32_t utenteiniziale) {
  if (radice == nullptr || radice->iscorrupted == 0) return 0;
  if (radice->nfigli == 0) {
    radice->iscorrupted = 0;
    return 0;
  }
  int64_t messaggi = radice->nfigli;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    const int64_t sotto =
        Rekeying(radice->sons[s].get(), utenti, nutenti, utenteiniziale);
    if (sotto == -1) return -1;
    messaggi += sotto;
  }
  const chiave vecchia = radice->key;
  EliminaChiave(vecchia, utenti, nutenti, utenteiniziale);
  GetNewKey(radice->key);

  listasij destinatari;
  for (int32_t s = 0; s < radice->nfigli; ++s) {
    std::optional<listasij> foglie = Leafs(radice->sons[s].get());
    if (!foglie) {
      // Out of memory: this key reaches nobody; the driver's session-key
      // check reports the users who lack it.
      destinatari.clear();
      break;
    }
    ListCat(destinatari, *foglie);
  }
  if (Broadcast(radice->key, destinatari, utenti, nutenti) == 0) return -1;
  radice->iscorrupted = 0;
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

// ---- Checking ---------------------------------------------------------------

bool VerifyTree(const albero* radice, int32_t maxfigli, std::string* err) {
  if (radice == nullptr) return Fail(err, "no root");
  if (radice->parent != nullptr) return Fail(err, "root has a parent");
  std::set<std::pair<int32_t, int32_t>> pairs;
  return VerifyNode(radice, maxfigli, pairs, err);
}
