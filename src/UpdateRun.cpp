#include "UpdateRun.h"
