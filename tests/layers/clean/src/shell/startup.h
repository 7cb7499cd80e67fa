#pragma once
#include "session/s.h"
