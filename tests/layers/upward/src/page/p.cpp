#include "session/s.h"
