// WebView2.h includes "EventToken.h"; Debian's mingw-w64 ships that header as eventtoken.h.
#include <eventtoken.h>
