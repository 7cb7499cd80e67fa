#pragma once
#include <sys/socket.h>

#include "base/a.h"
#include "service/envelope.h"
