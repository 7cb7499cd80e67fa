#pragma once
#include "seam/os.h"
