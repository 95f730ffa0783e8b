/* A stand-in for an optional device library: one entry point, so a test can
   tell it is loaded and call into it. */
int ZkFakeEntry(void)
{
    return 4711;
}
