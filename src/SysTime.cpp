#include "SysTime.h"
