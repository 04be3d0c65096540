/*
 * Turns recipient pairs or subtrees into users, gathers them in one UserArray::Delivery and hands
 * out the key in a single Serve call, so running out of memory while gathering leaves every list
 * unchanged.
 */
#include "simulator/communication.h"

#include <cassert>
#include <new>

int Broadcast(const chiave& nuova, std::span<const sij> destinatari, UserArray& utenti,
              int32_t nutenti) {
  assert(static_cast<size_t>(nutenti) <= utenti.size());
  try {
    UserArray::Delivery delivery(utenti, nuova);
    for (const sij& p : destinatari) {
      UsersOf(
          p, nutenti, [&](int32_t u) { delivery.Add(u); },
          [&](int32_t first, int32_t last) { delivery.AddRange(first, last); });
    }
    delivery.Serve();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int Decifra(const chiave& nuova, int32_t i, int32_t j, UserArray& utenti,
            int32_t nutenti) {
  try {
    UserArray::Delivery delivery(utenti, nuova);
    // Named because RangesBelow takes its callback by non-const reference, which a temporary
    // cannot bind to.
    auto range = [&](int32_t first, int32_t last) { delivery.AddRange(first, last); };
    communication_internal::RangesBelow(i, j, nutenti, range);
    delivery.Serve();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

void EliminaChiave(const chiave& vecchia, UserArray& utenti, int32_t nutenti,
                   int32_t utenteiniziale) {
  // Here nutenti counts the users to visit, not the tree's leaves, and Withdraw takes the first
  // user before the count.
  assert(utenteiniziale >= 0 &&
         static_cast<size_t>(utenteiniziale) + nutenti <= utenti.size());
  utenti.Withdraw(vecchia, utenteiniziale, nutenti);
}
