#include "simulator/tipi.h"

#include <algorithm>

bool listachiavi::contains(const chiave& k) const {
  return std::find(keys_.begin(), keys_.end(), k) != keys_.end();
}

bool listachiavi::remove_first(const chiave& k) {
  // The head is at the back: the first entry from the head is the last match.
  auto it = std::find(keys_.rbegin(), keys_.rend(), k);
  if (it == keys_.rend()) return false;
  keys_.erase(std::next(it).base());
  return true;
}
