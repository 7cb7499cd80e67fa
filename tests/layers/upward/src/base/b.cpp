#include <corvane/build_config.h>
