#include "WebView2.h"
