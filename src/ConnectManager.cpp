#include "ConnectManager.h"
