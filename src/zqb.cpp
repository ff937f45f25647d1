#include "zqb.h"
