/*
 * Defines one global int when targeting Windows, otherwise nothing.
 */
#ifdef _WIN32
int x;
#endif
