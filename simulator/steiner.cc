#include "simulator/steiner.h"

// ---- Steiner tree ----------------------------------------------------------
