// A shared module that no test program links: the stack-trace tests load it while the symbols of
// the process are being read.

extern "C" __attribute__((visibility("default"))) int orvLoadableModuleValue()
{
    return 7;
}
