#include "platform/fake/fake.h"
#include "session/s.h"
