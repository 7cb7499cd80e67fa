#include "platform/linux/shell/os.h"
#include "shell/startup.h"
