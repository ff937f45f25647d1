#include "MemSim.h"
