#include "platform/linux/os.h"
