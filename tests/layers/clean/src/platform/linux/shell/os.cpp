#include "platform/linux/shell/os.h"

#include <gtk/gtk.h>
#include <unistd.h>
