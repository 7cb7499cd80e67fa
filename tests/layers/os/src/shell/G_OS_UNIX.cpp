/*
 * Defines one global int only if G_OS_UNIX is already defined.
 */
#ifdef G_OS_UNIX
int x;
#endif
