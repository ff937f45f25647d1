#include "LanPort.h"
