// ZorvKelmService: the wrapper that keeps ZorvKelm running headless. Until
// the service control layer lands it only reports what it is.
#include <cstdio>

int main()
{
    std::puts("ZorvKelmService: the service wrapper is not installed on this build yet.");
    return 0;
}
