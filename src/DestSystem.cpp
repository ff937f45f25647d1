#include "DestSystem.h"
