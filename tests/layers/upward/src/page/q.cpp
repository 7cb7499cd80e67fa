#include <session/s.h>
