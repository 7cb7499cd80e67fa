/*
 * Defines one global int when targeting Linux, otherwise nothing.
 */
#ifdef __linux__
int x;
#endif
