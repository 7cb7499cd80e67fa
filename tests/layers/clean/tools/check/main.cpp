#include "server/service/http.h"
#include "service/envelope.h"
