#include "Connect.h"
