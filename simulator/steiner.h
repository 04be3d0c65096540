// The users of a run as the leaves of the SD tree: building it, drawing the
// users revoked in each round, admitting excluded leaves on a join, and the
// Steiner tree of the revoked leaves from which the cover is built.
#ifndef SIMULATOR_STEINER_H_
#define SIMULATOR_STEINER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "simulator/casuale.h"
#include "simulator/tipi.h"

struct enviroment;

// ---- Users, revocation and joins -------------------------------------------

// Builds the user array (numerofoglie entries, all enabled, empty key lists)
// and puts the excluded leaves prossimo..numerofoglie-1 in the revoked list, in
// ascending order; both batch marks then equal the number of excluded leaves.
// REQUIRES: numerofoglie and prossimo set; lista_revocati.revocati has room
// for numerofoglie entries.
void initsd(sdtree& alberosd, l_revocati& lista_revocati);

// Records in alberosd.enabled_users the users whose revoked mark is 0, after
// marks were changed directly.
void RebuildEnabledUsers(sdtree& alberosd);

// Draws this round's users: min(lotto_hsd, lotto_lkh) of them, fewer when the
// target `finale` is reached first or no leaf is left to draw; marks them
// revoked, appends them to the revoked list and writes one line to
// revocati.dat.  Returns the list's entry count.  Throws FatalError when the
// random source fails or revocati.dat cannot be written.
int32_t revoca(const enviroment& ambiente, l_revocati& lista_revocati,
               RandomSource& source);

// The node id of an enabled leaf chosen uniformly at random (the a-th enabled
// user in ascending order, a = draw mod enabled count).  Changes nothing.
// O(log numerofoglie).
// REQUIRES: at least one enabled leaf; alberosd.enabled_users up to date.
int32_t fornisci_utente_revocato(const sdtree& alberosd, RandomSource& source);

// Draws how many excluded leaves join (between min and max, never past the
// last leaf) and enables users ultimo.. in `albero`.  Returns that number.
// The caller records the admitted users in the tree's enabled_users.
int32_t inserisci(UserArray& albero, int32_t min, int32_t max, int32_t ultimo,
                  int32_t numeroutenti, RandomSource& source);

// Replaces the contents of l_abilitati by the user numbers of the enabled
// leaves among the first `numero`, ascending; returns their count.
int32_t abilitati(std::vector<int32_t>& l_abilitati, const UserArray& albero,
                  int32_t numero);

// ---- Steiner tree ----------------------------------------------------------

// The Steiner tree of the revoked leaves: every node on a path from a revoked
// leaf up to the root, the root included, as node ids in strictly ascending
// order (the Steiner list).  The tree has `numero` leaves; the first `tot_rev`
// entries of `revocati` are the revoked node ids, in any order, repeats
// allowed.  Returns an empty list when `tot_rev` is 0.  The cover is built
// from this list (creasij.h).
// Throws FatalError "Errore nella calloc in stainer_tree\n" when memory runs
// out.
// REQUIRES: numero a power of two, 1 <= numero <= 2^30;
//           0 <= tot_rev <= revocati.size(); each id read in 0..2*numero-2.
std::vector<int32_t> stainer_tree(int32_t numero, std::span<const int32_t> revocati,
                                  int32_t tot_rev);

#endif  // SIMULATOR_STEINER_H_
