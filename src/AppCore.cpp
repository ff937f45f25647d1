#include "AppCore.h"
